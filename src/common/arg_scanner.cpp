// ArgScanner: clusters of short options, long options with attached or separate values, "--".
#include "tidewire/common/arg_scanner.hpp"

#include <utility>

#include "tidewire/common/utf8.hpp"

namespace tidewire {
namespace {

bool looks_like_option(std::string_view arg) noexcept { return arg.size() > 1 && arg.front() == '-'; }

}  // namespace

ScanItem ArgScanner::next() {
    if (!cluster_.empty()) return short_options();
    while (next_ < args_.size()) {
        const std::string_view arg = args_[next_++];
        if (!options_ended_ && arg == "--") {
            options_ended_ = true;
            continue;
        }
        if (!options_ended_ && arg.starts_with("--")) return long_option(arg);
        if (!options_ended_ && looks_like_option(arg)) {
            if (rules_.require_utf8 && !utf8::is_valid(arg)) return InvalidUtf8{};
            cluster_ = arg.substr(1);
            return short_options();
        }
        if (rules_.require_utf8 && !utf8::is_valid(arg)) return InvalidUtf8{};
        if (!rules_.options_after_positionals) options_ended_ = true;
        return ScannedPositional{arg};
    }
    return ScanEnd{};
}

ScanItem ArgScanner::long_option(std::string_view arg) {
    if (rules_.require_utf8 && !utf8::is_valid(arg)) return InvalidUtf8{};
    const std::string_view body = arg.substr(2);
    const auto equals = body.find('=');
    const std::string_view name = body.substr(0, equals);
    for (const OptionSpec& option : options_) {
        if (option.long_name.empty() || name != option.long_name) continue;
        if (!option.takes_value) {
            if (equals != std::string_view::npos) return UnexpectedValue{&option, body.substr(equals + 1)};
            return ScannedOption{&option, std::nullopt};
        }
        if (equals != std::string_view::npos) return ScannedOption{&option, body.substr(equals + 1)};
        if (auto value = separate_value()) return ScannedOption{&option, value};
        return MissingValue{&option};
    }
    return UnknownOption{std::string(arg.substr(0, 2 + name.size())), arg};
}

// A cluster such as -nu VALUE, -uVALUE or -l=3: flags until an option that
// takes the rest of the cluster, or the next argument, as its value.
ScanItem ArgScanner::short_options() {
    const std::string_view arg = args_[next_ - 1];
    const char c = cluster_.front();
    for (const OptionSpec& option : options_) {
        if (option.short_name == 0 || c != option.short_name) continue;
        std::string_view rest = cluster_.substr(1);
        cluster_ = {};
        if (!option.takes_value) {
            cluster_ = rest;
            return ScannedOption{&option, std::nullopt};
        }
        if (rest.starts_with('=')) return ScannedOption{&option, rest.substr(1)};
        if (!rest.empty()) return ScannedOption{&option, rest};
        if (auto value = separate_value()) return ScannedOption{&option, value};
        return MissingValue{&option};
    }
    // Name the whole character, however many octets it takes.
    const std::size_t at = static_cast<std::size_t>(cluster_.data() - arg.data());
    std::size_t length = 1;
    while (at + length < arg.size() && (static_cast<unsigned char>(arg[at + length]) & 0xc0) == 0x80) ++length;
    cluster_ = {};
    // Appended, not "-" + string: GCC 12 warns wrongly (-Wrestrict) at -O2.
    std::string name(1, '-');
    name.append(arg.substr(at, length));
    return UnknownOption{std::move(name), arg};
}

std::optional<std::string_view> ArgScanner::separate_value() {
    if (next_ >= args_.size()) return std::nullopt;
    const std::string_view candidate = args_[next_];
    if (!rules_.value_may_look_like_option && looks_like_option(candidate)) return std::nullopt;
    ++next_;
    return candidate;
}

}  // namespace tidewire
