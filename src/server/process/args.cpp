// The server's command line: matching arguments, reading integer values, help and error texts.
#include "tidewire/server/process/args.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "tidewire/common/utf8.hpp"

namespace tidewire {
namespace {

constexpr std::string_view default_program = "tidewire";

struct Option {
    char short_name;
    std::string_view long_name;
    std::string_view value_name;
    std::int64_t max;
    std::size_t slot;  // where its value is kept
};

constexpr Option log_level_option{'l', "log-level", "LOG_LEVEL", std::numeric_limits<std::uint8_t>::max(), 0};
constexpr Option permission_option{'p', "permission", "PERMISSION", std::numeric_limits<std::uint32_t>::max(), 1};
constexpr const Option* options[] = {&log_level_option, &permission_option};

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
        : args_(args), palette_(Palette::make(colour)), program_(program_name(args)) {}

    Result<ServerArgs, ArgsExit> run() {
        bool options_ended = false;
        for (next_ = 1; next_ < args_.size();) {
            const std::string_view arg = args_[next_++];
            std::optional<ArgsExit> exit;
            if (!options_ended && arg == "--")
                options_ended = true;
            else if (!options_ended && arg.starts_with("--"))
                exit = long_option(arg);
            else if (!options_ended && arg.size() > 1 && arg.front() == '-')
                exit = short_options(arg);
            else
                exit = positional(arg);
            if (exit) return std::move(*exit);
        }
        if (!socket_) return error("the following required arguments were not provided:\n  <SOCKET>");

        ServerArgs parsed;
        parsed.socket = std::move(*socket_);
        parsed.log_level = static_cast<std::uint8_t>(values_[log_level_option.slot].value_or(2));
        if (const auto& permission = values_[permission_option.slot])
            parsed.permission = static_cast<std::uint32_t>(*permission);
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
            "  {}                     Print help\n",
            styled(palette_.heading, "Usage:"), program_, styled(palette_.heading, "Arguments:"),
            styled(palette_.literal, "<SOCKET>"), styled(palette_.heading, "Options:"),
            styled(palette_.literal, "-l, --log-level <LOG_LEVEL>"),
            styled(palette_.literal, "-p, --permission <PERMISSION>"), styled(palette_.literal, "-h, --help"));
    }

private:
    static std::string_view program_name(std::span<const std::string> args) {
        if (args.empty()) return default_program;
        const std::string_view path = args[0];
        const auto slash = path.rfind('/');
        const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
        return name.empty() ? path : name;
    }

    static std::string display_name(const Option& option) {
        return fmt::format("--{} <{}>", option.long_name, option.value_name);
    }

    ArgsExit error(std::string_view description) const {
        return {2, fmt::format("{} {}\n\n{} {} [OPTIONS] <SOCKET>\n\nFor more information, try '--help'.\n",
                               styled(palette_.error, "error:"), description, styled(palette_.heading, "Usage:"),
                               program_)};
    }

    ArgsExit unexpected(std::string_view arg) const {
        return error(fmt::format("unexpected argument '{}' found", styled(palette_.value, arg)));
    }

    ArgsExit invalid_utf8() const { return error("invalid UTF-8 was detected in one or more arguments"); }

    ArgsExit help_exit() const { return {0, help()}; }

    // The value that follows as the next argument, unless that one is itself an option.
    std::optional<std::string_view> separate_value() {
        if (next_ >= args_.size()) return std::nullopt;
        const std::string_view candidate = args_[next_];
        if (candidate.size() > 1 && candidate.front() == '-') return std::nullopt;
        ++next_;
        return candidate;
    }

    std::optional<ArgsExit> long_option(std::string_view arg) {
        if (!utf8::is_valid(arg)) return invalid_utf8();
        const std::string_view body = arg.substr(2);
        const auto equals = body.find('=');
        const std::string_view name = body.substr(0, equals);
        if (name == "help") {
            if (equals != std::string_view::npos)
                return error(fmt::format("unexpected value '{}' for '--help' found; no more were expected",
                                         styled(palette_.value, body.substr(equals + 1))));
            return help_exit();
        }
        for (const Option* option : options) {
            if (name != option->long_name) continue;
            if (equals != std::string_view::npos) return take_value(*option, body.substr(equals + 1));
            return take_value(*option, separate_value());
        }
        return unexpected(fmt::format("--{}", name));
    }

    // A cluster such as -l3, -l=3 or -h: flags until an option that takes the rest as its value.
    std::optional<ArgsExit> short_options(std::string_view arg) {
        if (!utf8::is_valid(arg)) return invalid_utf8();
        for (std::size_t at = 1; at < arg.size();) {
            const char c = arg[at];
            if (c == 'h') return help_exit();
            for (const Option* option : options) {
                if (c != option->short_name) continue;
                std::string_view rest = arg.substr(at + 1);
                if (rest.starts_with('=')) return take_value(*option, rest.substr(1));
                if (!rest.empty()) return take_value(*option, rest);
                return take_value(*option, separate_value());
            }
            // Name the whole character, however many bytes it takes.
            std::size_t length = 1;
            while (at + length < arg.size() && (static_cast<unsigned char>(arg[at + length]) & 0xc0) == 0x80)
                ++length;
            return unexpected(fmt::format("-{}", arg.substr(at, length)));
        }
        return std::nullopt;
    }

    std::optional<ArgsExit> take_value(const Option& option, std::optional<std::string_view> value) {
        if (!value)
            return error(
                fmt::format("a value is required for '{}' but none was supplied", display_name(option)));
        // A value that fails ends parsing, so a filled slot means a second use.
        auto& slot = values_[option.slot];
        if (slot) return error(fmt::format("the argument '{}' cannot be used multiple times", display_name(option)));
        if (!utf8::is_valid(*value)) return invalid_utf8();

        const auto read = read_integer(*value);
        std::string_view reason;
        std::string range_reason;
        if (const auto* number = std::get_if<std::int64_t>(&read)) {
            if (*number >= 0 && *number <= option.max) {
                slot = *number;
                return std::nullopt;
            }
            range_reason = fmt::format("{} is not in 0..={}", *number, option.max);
            reason = range_reason;
        } else {
            reason = std::get<std::string_view>(read);
        }
        return error(fmt::format("invalid value '{}' for '{}': {}", styled(palette_.value, *value),
                                 display_name(option), reason));
    }

    std::optional<ArgsExit> positional(std::string_view arg) {
        if (!utf8::is_valid(arg)) return invalid_utf8();
        if (socket_) return unexpected(arg);
        socket_ = std::string(arg);
        return std::nullopt;
    }

    std::span<const std::string> args_;
    Palette palette_;
    std::string_view program_;
    std::size_t next_ = 1;
    std::optional<std::string> socket_;
    std::optional<std::int64_t> values_[2];  // by Option::slot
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
    if (auto* parsed = std::get_if<ServerArgs>(&result)) return std::move(*parsed);

    const bool to_stdout = std::get<ArgsExit>(result).status == 0;
    std::FILE* stream = to_stdout ? stdout : stderr;
    if (wants_colour(to_stdout ? STDOUT_FILENO : STDERR_FILENO)) result = parse_command_line(args, true);
    const ArgsExit& exit = std::get<ArgsExit>(result);
    std::fwrite(exit.text.data(), 1, exit.text.size(), stream);
    std::fflush(stream);
    std::exit(exit.status);
}

}  // namespace tidewire
