// The event log: installation, line formatting and the single locked write per line.
#include "tidewire/server/daemon/log.hpp"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>

#include <fmt/format.h>

#include "tidewire/common/fd.hpp"
#include "tidewire/common/text.hpp"
#include "tidewire/common/utf8.hpp"

namespace tidewire::log {
namespace {

using Buffer = fmt::memory_buffer;

// Largest line buffer a thread keeps between lines.
constexpr std::size_t retained_buffer = 64 * 1024;

constexpr std::string_view reset = "\x1b[0m";
constexpr std::string_view dim = "\x1b[2m";
constexpr std::string_view italic = "\x1b[3m";

// Written by install() before any task starts, only read afterwards; atomics
// keep tests that reinstall between runs free of races.
std::atomic<bool> colour_on{true};
std::atomic<int> output_fd{1};
std::mutex output_lock;

struct LevelStyle {
    std::string_view name;  // already right-aligned in five columns
    std::string_view colour;
};

constexpr std::array<LevelStyle, 5> level_styles{{
    {"ERROR", "\x1b[31m"},
    {" WARN", "\x1b[33m"},
    {" INFO", "\x1b[32m"},
    {"DEBUG", "\x1b[34m"},
    {"TRACE", "\x1b[35m"},
}};

void append(Buffer& out, std::string_view text) { out.append(text.data(), text.data() + text.size()); }

void append_styled(Buffer& out, std::string_view style, std::string_view text, bool colour) {
    if (colour) append(out, style);
    append(out, text);
    if (colour) append(out, reset);
}

void append_timestamp(Buffer& out, bool colour) {
    const auto now = std::chrono::system_clock::now();
    const auto since_epoch = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch());
    const auto seconds = std::chrono::floor<std::chrono::seconds>(since_epoch);
    const std::time_t t = static_cast<std::time_t>(seconds.count());
    std::tm utc{};
    std::array<char, 40> text{};
    std::size_t length = 0;
    if (::gmtime_r(&t, &utc) != nullptr) {
        const auto micros = (since_epoch - seconds).count();
        const auto end =
            fmt::format_to_n(text.data(), text.size(), "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", utc.tm_year + 1900,
                             utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, micros);
        // A year beyond four digits would not fit the layout.
        if (end.size <= text.size() && utc.tm_year + 1900 >= 0 && utc.tm_year + 1900 <= 9999) length = end.size;
    }
    append_styled(out, dim, length > 0 ? std::string_view(text.data(), length) : "<unknown time>", colour);
}

void append_quoted(Buffer& out, std::string_view value) { append(out, text::quoted(value, text::Escape::controls)); }

void append_value(Buffer& out, const Field& field) {
    switch (field.kind) {
        case Field::Kind::number: fmt::format_to(std::back_inserter(out), "{}", field.number); return;
        case Field::Kind::signed_number: fmt::format_to(std::back_inserter(out), "{}", field.signed_number); return;
        case Field::Kind::text: append_quoted(out, field.str); return;
        case Field::Kind::display:
        case Field::Kind::debug: append(out, field.str); return;
    }
    // Only a value cast from outside the enum gets here; show that it is broken.
    append(out, "<invalid field>");
}

void format_into(Buffer& out, Level level, std::string_view message, std::initializer_list<Field> fields, bool colour) {
    append_timestamp(out, colour);
    out.push_back(' ');
    const auto index = static_cast<std::size_t>(level);
    const LevelStyle& style = level_styles[index < level_styles.size() ? index : level_styles.size() - 1];
    append_styled(out, style.colour, style.name, colour);
    out.push_back(' ');
    append(out, message);
    for (const Field& field : fields) {
        out.push_back(' ');
        append_styled(out, italic, field.name, colour);
        append_styled(out, dim, "=", colour);
        append_value(out, field);
    }
    out.push_back('\n');
}

}  // namespace

Level level_from_number(std::uint8_t log_level) noexcept {
    return log_level >= 4 ? Level::trace : static_cast<Level>(log_level);
}

void install(std::uint8_t log_level) {
    const char* no_color = std::getenv("NO_COLOR");
    const bool colour = no_color == nullptr || *no_color == '\0' || !utf8::is_valid(no_color);
    install(Settings{level_from_number(log_level), colour, 1});
}

void install(const Settings& settings) {
    colour_on.store(settings.colour, std::memory_order_relaxed);
    output_fd.store(settings.fd, std::memory_order_relaxed);
    detail::max_level.store(static_cast<std::uint8_t>(settings.max_level), std::memory_order_relaxed);
}

void write_event(Level level, std::string_view message, std::initializer_list<Field> fields) {
    thread_local Buffer buffer;
    buffer.clear();
    format_into(buffer, level, message, fields, colour_on.load(std::memory_order_relaxed));
    {
        const std::lock_guard lock(output_lock);
        // The line is lost if the write fails: the log has nowhere to report that.
        (void)write_all(output_fd.load(std::memory_order_relaxed), std::string_view(buffer.data(), buffer.size()));
    }
    // One huge line (a peer's megabytes quoted in a report) must not stay
    // resident in every worker that wrote one.
    if (buffer.capacity() > retained_buffer) buffer = Buffer();
}

std::string format_line(Level level, std::string_view message, std::initializer_list<Field> fields, bool colour) {
    Buffer buffer;
    format_into(buffer, level, message, fields, colour);
    return fmt::to_string(buffer);
}

}  // namespace tidewire::log
