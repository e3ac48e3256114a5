// ErrorReport: building the chain, capturing its backtrace and rendering it.
#include "tidewire/server/daemon/error_report.hpp"

#include <cxxabi.h>
#include <execinfo.h>

#include <cstdlib>
#include <memory>
#include <string_view>

#include <fmt/format.h>

namespace tidewire {
namespace {

constexpr std::string_view bright_red = "\x1b[91m";
constexpr std::string_view reset = "\x1b[0m";
constexpr std::size_t max_frames = 128;

// "./server(_ZN8tidewire3fooEv+0x1a) [0x55d0]": the mangled name sits between
// the parenthesis and the offset; without one the line is kept as it is.
std::string describe_frame(std::string_view symbol) {
    const auto open = symbol.find('(');
    const auto plus = symbol.find('+', open == std::string_view::npos ? 0 : open);
    const auto close = symbol.find(')', open == std::string_view::npos ? 0 : open);
    if (open == std::string_view::npos || plus == std::string_view::npos || close == std::string_view::npos ||
        plus == open + 1 || plus > close)
        return std::string(symbol);

    const std::string mangled(symbol.substr(open + 1, plus - open - 1));
    int status = 0;
    const std::unique_ptr<char, decltype(&std::free)> demangled(
        abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status), &std::free);
    const std::string_view name = status == 0 && demangled ? std::string_view(demangled.get()) : mangled;
    return fmt::format("{}{}\n      at {}{}", name, symbol.substr(plus, close - plus), symbol.substr(0, open),
                       symbol.substr(close + 1));
}

void append_backtrace_section(std::string& out, const std::vector<void*>& frames) {
    out += "  ━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━ BACKTRACE ━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━\n";
    if (frames.empty()) {
        out += "      <no frames captured>\n";
        return;
    }
    const std::unique_ptr<char*, decltype(&std::free)> symbols(
        ::backtrace_symbols(frames.data(), static_cast<int>(frames.size())), &std::free);
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const std::string text = symbols ? describe_frame(symbols.get()[i]) : fmt::format("{}", frames[i]);
        fmt::format_to(std::back_inserter(out), "{:>4}: {}\n", i, text);
    }
}

}  // namespace

namespace detail {

[[gnu::noinline]] std::optional<std::vector<void*>> capture_backtrace() {
    if (std::getenv(backtrace_setting) == nullptr) return std::nullopt;
    std::vector<void*> frames(max_frames);
    const int depth = ::backtrace(frames.data(), static_cast<int>(frames.size()));
    frames.resize(depth > 0 ? static_cast<std::size_t>(depth) : 0);
    // The first frame is this function, which says nothing about the failure.
    if (!frames.empty()) frames.erase(frames.begin());
    return frames;
}

std::string render_footer(const std::optional<std::vector<void*>>& backtrace) {
    std::string out;
    if (backtrace) {
        append_backtrace_section(out, *backtrace);
        out += "\nFrame filtering is off: every frame from where the error arose is shown.\n";
    } else {
        fmt::format_to(std::back_inserter(out),
                       "Backtrace omitted. Run with {}=1 environment variable to display it.\n", backtrace_setting);
    }
    fmt::format_to(std::back_inserter(out), "Run with {}=full to include source snippets.", backtrace_setting);
    return out;
}

}  // namespace detail

ErrorReport ErrorReport::msg(std::string message) {
    std::vector<std::string> chain;
    chain.push_back(std::move(message));
    return ErrorReport(std::move(chain), detail::capture_backtrace());
}

ErrorReport ErrorReport::wrap(std::string context, ErrorReport cause) {
    std::vector<std::string> chain;
    chain.reserve(cause.chain_.size() + 1);
    chain.push_back(std::move(context));
    for (auto& message : cause.chain_) chain.push_back(std::move(message));
    // The innermost report knows best where things went wrong.
    auto backtrace = cause.backtrace_ ? std::move(cause.backtrace_) : detail::capture_backtrace();
    return ErrorReport(std::move(chain), std::move(backtrace));
}

ErrorReport ErrorReport::wrap(std::string context, std::string cause) {
    std::vector<std::string> chain;
    chain.push_back(std::move(context));
    chain.push_back(std::move(cause));
    return ErrorReport(std::move(chain), detail::capture_backtrace());
}

std::string ErrorReport::render() const {
    std::string out;
    for (std::size_t i = 0; i < chain_.size(); ++i) {
        fmt::format_to(std::back_inserter(out), "\n{:>4}: ", i);
        // Continuation lines line up under the message and carry their own
        // colour, so a terminal that resets at a line break still shows it.
        std::string_view rest = chain_[i];
        for (bool first = true;; first = false) {
            const auto end = rest.find('\n');
            if (!first) out += "\n      ";
            out += bright_red;
            out += rest.substr(0, end);
            out += reset;
            if (end == std::string_view::npos) break;
            rest.remove_prefix(end + 1);
        }
    }
    out += "\n\n";
    out += detail::render_footer(backtrace_);
    return out;
}

}  // namespace tidewire
