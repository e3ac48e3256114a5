// The event log: level filter, line layout and colours, one write per line.
#pragma once

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <string_view>

namespace tidewire::log {

enum class Level : std::uint8_t { error = 0, warn = 1, info = 2, debug = 3, trace = 4 };

namespace detail {
inline std::atomic<std::uint8_t> max_level{static_cast<std::uint8_t>(Level::info)};
}

// One comparison: events above the installed level are never formatted.
[[nodiscard]] inline bool enabled(Level level) noexcept {
    return static_cast<std::uint8_t>(level) <= detail::max_level.load(std::memory_order_relaxed);
}

// A named value of an event and how it is rendered.
struct Field {
    enum class Kind : std::uint8_t { number, signed_number, text, display, debug };
    std::string_view name;
    Kind kind;
    std::uint64_t number = 0;
    std::int64_t signed_number = 0;
    std::string_view str;
};

namespace field {
[[nodiscard]] inline Field num(std::string_view name, std::uint64_t value) noexcept {
    return {name, Field::Kind::number, value, 0, {}};
}
[[nodiscard]] inline Field snum(std::string_view name, std::int64_t value) noexcept {
    return {name, Field::Kind::signed_number, 0, value, {}};
}
// Written in double quotes with string-literal escapes.
[[nodiscard]] inline Field text(std::string_view name, std::string_view value) noexcept {
    return {name, Field::Kind::text, 0, 0, value};
}
// Written unchanged.
[[nodiscard]] inline Field display(std::string_view name, std::string_view value) noexcept {
    return {name, Field::Kind::display, 0, 0, value};
}
// A value already rendered in its debug form, written unchanged.
[[nodiscard]] inline Field debug(std::string_view name, std::string_view value) noexcept {
    return {name, Field::Kind::debug, 0, 0, value};
}
}  // namespace field

struct Settings {
    Level max_level = Level::info;
    bool colour = true;
    int fd = 1;  // where lines go
};

// Maps a command-line log level (0..255) to the maximum level: 4 and up is TRACE.
[[nodiscard]] Level level_from_number(std::uint8_t log_level) noexcept;

// Installs the process-wide logger from the command-line level; colour is on
// unless NO_COLOR holds a non-empty valid UTF-8 text.
void install(std::uint8_t log_level);
// Installs explicit settings (tests point `fd` at a pipe or file).
void install(const Settings& settings);

// Formats the line into a per-thread buffer and writes it with one write under
// the output lock. Call through TW_LOG so the level test comes first.
void write_event(Level level, std::string_view message, std::initializer_list<Field> fields);

// Formats one line without writing it (for tests of the layout).
[[nodiscard]] std::string format_line(Level level, std::string_view message, std::initializer_list<Field> fields,
                                      bool colour);

}  // namespace tidewire::log

// The message and fields are evaluated only when the level is enabled.
#define TW_LOG(level, message, ...)                                                                       \
    do {                                                                                                  \
        if (::tidewire::log::enabled(level)) ::tidewire::log::write_event(level, message, {__VA_ARGS__}); \
    } while (0)
