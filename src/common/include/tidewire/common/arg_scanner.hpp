// ArgScanner: walks a command line against a table of options, the one way both programs read theirs.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace tidewire {

// One option of a program: `-x` and/or `--name`, with or without a value.
struct OptionSpec {
    char short_name = 0;         // 0: no short form
    std::string_view long_name;  // empty: no long form
    bool takes_value = false;
};

// How a program reads its command line.
struct ScanRules {
    // Options may follow positional arguments (and "--" ends them); otherwise
    // the first positional argument ends the options.
    bool options_after_positionals = true;
    // A value given as the next argument may begin with "-"; otherwise such
    // an argument is not taken as the value.
    bool value_may_look_like_option = false;
    // Option and positional arguments must be UTF-8 (values taken from the
    // next argument are the program's to check).
    bool require_utf8 = false;
};

// What the scanner found next, left to right.
struct ScannedOption {
    const OptionSpec* definition;
    std::optional<std::string_view> value;  // for options that take one
};
struct ScannedPositional {
    std::string_view text;
};
struct ScanEnd {};
// Faults: the program words them.
struct UnknownOption {
    std::string name;      // "--name" without a value, or "-c" (the whole character)
    std::string_view arg;  // the argument it was found in
};
struct MissingValue {
    const OptionSpec* definition;
};
struct UnexpectedValue {  // "--flag=value" for an option that takes none
    const OptionSpec* definition;
    std::string_view value;
};
struct InvalidUtf8 {};

using ScanItem =
    std::variant<ScannedOption, ScannedPositional, ScanEnd, UnknownOption, MissingValue, UnexpectedValue, InvalidUtf8>;

class ArgScanner {
public:
    // `args` without the program name; they must outlive the scanner.
    ArgScanner(std::span<const std::string_view> args, std::span<const OptionSpec> options, ScanRules rules)
        : args_(args), options_(options), rules_(rules) {}

    [[nodiscard]] ScanItem next();

    // The arguments after the last item returned: with options that end at
    // the first positional argument, everything after it is the program's.
    [[nodiscard]] std::span<const std::string_view> rest() const noexcept { return args_.subspan(next_); }

private:
    ScanItem long_option(std::string_view arg);
    ScanItem short_options();
    // The value following as the next argument, if the rules let it be one.
    std::optional<std::string_view> separate_value();

    std::span<const std::string_view> args_;
    std::span<const OptionSpec> options_;
    ScanRules rules_;
    std::size_t next_ = 0;
    std::string_view cluster_;  // the rest of a cluster of short options being read
    bool options_ended_ = false;
};

}  // namespace tidewire
