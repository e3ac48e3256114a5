// The server's command line: matching arguments, reading integer values, help and error texts.
#include "tidewire/server/daemon/args.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "tidewire/common/arg_scanner.hpp"
#include "tidewire/common/utf8.hpp"

namespace tidewire {
namespace {

constexpr std::string_view default_program = "tidewire";

// The options with a value, and help; the index into `option_specs` is where
// a value is kept.
constexpr OptionSpec option_specs[] = {
    {'l', "log-level", true},     // LOG_LEVEL
    {'p', "permission", true},    // PERMISSION
    {'a', "allow", true},         // FILE
    {'\0', "check-allow", true},  // FILE; long form only
    {'h', "help", false},         // no value
    {'\0', "version", false},     // long form only: -V stays an unknown argument
};
constexpr std::size_t log_level_slot = 0;
constexpr std::size_t permission_slot = 1;
constexpr std::size_t allow_slot = 2;
constexpr std::size_t check_allow_slot = 3;
constexpr std::size_t help_slot = 4;
constexpr std::size_t version_slot = 5;
constexpr std::size_t value_slots = 4;

struct ValueOption {
    std::string_view long_name;
    std::string_view value_name;
    std::int64_t max;  // for an integer; 0 for a file name
};
constexpr ValueOption value_options[value_slots] = {
    {"log-level", "LOG_LEVEL", std::numeric_limits<std::uint8_t>::max()},
    {"permission", "PERMISSION", std::numeric_limits<std::uint32_t>::max()},
    {"allow", "FILE", 0},
    {"check-allow", "FILE", 0},
};

struct Style {
    std::string_view on;
    std::string_view off;
};

// Codes a terminal understands; all empty when colour is off.
struct Palette {
    Style error;
    Style value;
    Style heading;
    Style literal;

    static Palette make(bool colour) {
        if (!colour) return {};
        constexpr std::string_view reset = "\x1b[0m";
        return {{"\x1b[1m\x1b[31m", reset}, {"\x1b[33m", reset}, {"\x1b[1m\x1b[4m", reset}, {"\x1b[1m", reset}};
    }
};

std::string styled(const Style& style, std::string_view text) {
    return fmt::format("{}{}{}", style.on, text, style.off);
}

// Read the way the value rule asks: a signed 64-bit decimal number, digits
// checked and accumulated left to right so the first fault decides the reason.
Result<std::int64_t, std::string_view> read_integer(std::string_view text) {
    if (text.empty()) return std::string_view("cannot parse integer from empty string");
    bool negative = false;
    if (text.front() == '+' || text.front() == '-') {
        negative = text.front() == '-';
        text.remove_prefix(1);
        if (text.empty()) return std::string_view("invalid digit found in string");
    }
    std::int64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::string_view("invalid digit found in string");
        const int digit = c - '0';
        if (__builtin_mul_overflow(value, 10, &value) ||
            (negative ? __builtin_sub_overflow(value, digit, &value) : __builtin_add_overflow(value, digit, &value)))
            return std::string_view(negative ? "number too small to fit in target type"
                                             : "number too large to fit in target type");
    }
    return value;
}

class Parser {
public:
    Parser(std::span<const std::string> args, bool colour)
        : palette_(Palette::make(colour)), program_(program_name(args)) {
        for (std::size_t i = 1; i < args.size(); ++i) args_.emplace_back(args[i]);
    }

    Result<ServerArgs, ArgsExit> run() {
        ArgScanner scanner(args_, option_specs, ScanRules{.require_utf8 = true});
        for (;;) {
            ScanItem item = scanner.next();
            if (std::holds_alternative<ScanEnd>(item)) break;
            if (auto exit = std::visit([this](auto& found) { return take(found); }, item)) return std::move(*exit);
        }
        ServerArgs parsed;
        if (const auto& check = files_[check_allow_slot]) {
            // Checking a file starts no server: an option for one is a
            // command line mixed up with the service's.
            for (const std::size_t slot : {log_level_slot, permission_slot, allow_slot}) {
                if (values_[slot] || files_[slot]) return conflict(display_name(slot));
            }
            if (socket_) return conflict("<SOCKET>");
            parsed.check_allow = std::string(*check);
            return parsed;
        }
        if (!socket_) return error("the following required arguments were not provided:\n  <SOCKET>");

        parsed.socket = std::move(*socket_);
        parsed.log_level = static_cast<std::uint8_t>(values_[log_level_slot].value_or(2));
        if (const auto& permission = values_[permission_slot])
            parsed.permission = static_cast<std::uint32_t>(*permission);
        if (const auto& allow = files_[allow_slot]) parsed.allow = std::string(*allow);
        return parsed;
    }

    [[nodiscard]] std::string help() const {
        return fmt::format(
            "{} {} [OPTIONS] <SOCKET>\n"
            "\n"
            "{}\n"
            "  {}  Set the unix socket path\n"
            "\n"
            "{}\n"
            "  {}    Set the log level ERROR=0, WARN=1, INFO=2, DEBUG=3, TRACE=4 [default: 2]\n"
            "  {}  Set the permission of the unix socket\n"
            "  {}             Allow commands only as the access policy in FILE permits\n"
            "  {}       Check the access policy in FILE, print its rules and exit\n"
            "  {}                     Print help\n"
            "  {}                  Print version\n",
            styled(palette_.heading, "Usage:"), program_, styled(palette_.heading, "Arguments:"),
            styled(palette_.literal, "<SOCKET>"), styled(palette_.heading, "Options:"),
            styled(palette_.literal, "-l, --log-level <LOG_LEVEL>"),
            styled(palette_.literal, "-p, --permission <PERMISSION>"), styled(palette_.literal, "-a, --allow <FILE>"),
            styled(palette_.literal, "    --check-allow <FILE>"), styled(palette_.literal, "-h, --help"),
            styled(palette_.literal, "    --version"));
    }

private:
    static std::string_view program_name(std::span<const std::string> args) {
        if (args.empty()) return default_program;
        const std::string_view path = args[0];
        const auto slash = path.rfind('/');
        const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
        return name.empty() ? path : name;
    }

    static std::size_t slot_of(const OptionSpec* definition) {
        return static_cast<std::size_t>(definition - option_specs);
    }

    static std::string display_name(std::size_t slot) {
        return fmt::format("--{} <{}>", value_options[slot].long_name, value_options[slot].value_name);
    }

    ArgsExit error(std::string_view description) const {
        return {2, fmt::format("{} {}\n\n{} {} [OPTIONS] <SOCKET>\n\nFor more information, try '--help'.\n",
                               styled(palette_.error, "error:"), description, styled(palette_.heading, "Usage:"),
                               program_)};
    }

    ArgsExit conflict(std::string_view other) const {
        return error(fmt::format("the argument '{}' cannot be used with '{}'", display_name(check_allow_slot), other));
    }

    ArgsExit unexpected(std::string_view arg) const {
        return error(fmt::format("unexpected argument '{}' found", styled(palette_.value, arg)));
    }

    // Each item of the command line, left to right: the first one that ends
    // the process decides.
    std::optional<ArgsExit> take(const ScannedOption& option) {
        const std::size_t slot = slot_of(option.definition);
        if (slot == help_slot) return ArgsExit{0, help()};
        if (slot == version_slot) return ArgsExit{0, fmt::format("tidewire {}\n", TIDEWIRE_VERSION)};
        return take_value(slot, *option.value);
    }
    std::optional<ArgsExit> take(const ScannedPositional& positional) {
        if (socket_) return unexpected(positional.text);
        socket_ = std::string(positional.text);
        return std::nullopt;
    }
    std::optional<ArgsExit> take(const ScanEnd&) { return std::nullopt; }
    std::optional<ArgsExit> take(const UnknownOption& unknown) { return unexpected(unknown.name); }
    std::optional<ArgsExit> take(const MissingValue& missing) {
        return error(fmt::format("a value is required for '{}' but none was supplied",
                                 display_name(slot_of(missing.definition))));
    }
    std::optional<ArgsExit> take(const UnexpectedValue& unexpected_value) {
        return error(fmt::format("unexpected value '{}' for '--{}' found; no more were expected",
                                 styled(palette_.value, unexpected_value.value),
                                 unexpected_value.definition->long_name));
    }
    std::optional<ArgsExit> take(const InvalidUtf8&) const {
        return error("invalid UTF-8 was detected in one or more arguments");
    }

    std::optional<ArgsExit> take_value(std::size_t slot, std::string_view value) {
        // A value that fails ends parsing, so a filled slot means a second use.
        if (values_[slot] || files_[slot])
            return error(fmt::format("the argument '{}' cannot be used multiple times", display_name(slot)));
        if (!utf8::is_valid(value)) return take(InvalidUtf8{});
        if (value_options[slot].max == 0) {
            if (value.empty())
                return error(fmt::format("invalid value '{}' for '{}': a file name cannot be empty",
                                         styled(palette_.value, value), display_name(slot)));
            files_[slot] = value;
            return std::nullopt;
        }

        auto& kept = values_[slot];
        const auto read = read_integer(value);
        std::string_view reason;
        std::string range_reason;
        if (read.ok()) {
            if (read.value() >= 0 && read.value() <= value_options[slot].max) {
                kept = read.value();
                return std::nullopt;
            }
            range_reason = fmt::format("{} is not in 0..={}", read.value(), value_options[slot].max);
            reason = range_reason;
        } else {
            reason = read.error();
        }
        return error(
            fmt::format("invalid value '{}' for '{}': {}", styled(palette_.value, value), display_name(slot), reason));
    }

    std::vector<std::string_view> args_;
    Palette palette_;
    std::string_view program_;
    std::optional<std::string> socket_;
    std::optional<std::int64_t> values_[value_slots];     // integers, by slot
    std::optional<std::string_view> files_[value_slots];  // file names, by slot
};

bool env_set(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0';
}

bool env_equals(const char* name, std::string_view expected) {
    const char* value = std::getenv(name);
    return value != nullptr && value == expected;
}

// The usual conventions: NO_COLOR wins, CLICOLOR_FORCE forces, CLICOLOR=0
// refuses, and otherwise only a terminal that is not "dumb" gets colour.
bool wants_colour(int fd) {
    if (env_set("NO_COLOR")) return false;
    if (env_set("CLICOLOR_FORCE") && !env_equals("CLICOLOR_FORCE", "0")) return true;
    if (env_equals("CLICOLOR", "0")) return false;
    if (::isatty(fd) != 1) return false;
    const char* term = std::getenv("TERM");
    return (term != nullptr && std::string_view(term) != "dumb") || env_set("CLICOLOR");
}

}  // namespace

Result<ServerArgs, ArgsExit> parse_command_line(std::span<const std::string> args, bool colour) {
    return Parser(args, colour).run();
}

ServerArgs parse_args(int argc, char** argv) {
    const std::vector<std::string> args(argv, argv + argc);
    auto result = parse_command_line(args, false);
    if (result.ok()) return std::move(result).value();

    const bool to_stdout = result.error().status == 0;
    std::FILE* stream = to_stdout ? stdout : stderr;
    if (wants_colour(to_stdout ? STDOUT_FILENO : STDERR_FILENO)) result = parse_command_line(args, true);
    const ArgsExit& exit = result.error();
    std::fwrite(exit.text.data(), 1, exit.text.size(), stream);
    std::fflush(stream);
    std::exit(exit.status);
}

}  // namespace tidewire
