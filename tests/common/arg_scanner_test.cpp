// The command-line scanner both programs read their arguments with.
#include "tidewire/common/arg_scanner.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace tidewire {
namespace {

constexpr OptionSpec specs[] = {
    {'l', "log-level", true},
    {'n', {}, false},
    {'h', "help", false},
};

constexpr ScanRules server_rules{.require_utf8 = true};
constexpr ScanRules client_rules{.options_after_positionals = false, .value_may_look_like_option = true};

// Every item up to the end or the first fault, one word each, then what the
// scanner leaves for the program.
std::string scan(std::vector<std::string_view> args, ScanRules rules) {
    ArgScanner scanner(args, specs, rules);
    std::string out;
    for (bool more = true; more;) {
        const ScanItem item = scanner.next();
        more = false;
        if (auto* option = std::get_if<ScannedOption>(&item)) {
            out += std::string("opt:") + option->definition->short_name;
            if (option->value) out += "=" + std::string(*option->value);
            more = true;
        } else if (auto* positional = std::get_if<ScannedPositional>(&item)) {
            out += "pos:" + std::string(positional->text);
            more = rules.options_after_positionals;
        } else if (std::holds_alternative<ScanEnd>(item)) {
            out += "end";
        } else if (auto* unknown = std::get_if<UnknownOption>(&item)) {
            out += "unknown:" + unknown->name + "(" + std::string(unknown->arg) + ")";
        } else if (auto* missing = std::get_if<MissingValue>(&item)) {
            out += std::string("missing:") + missing->definition->short_name;
        } else if (auto* unexpected = std::get_if<UnexpectedValue>(&item)) {
            out +=
                std::string("unexpected:") + unexpected->definition->short_name + "=" + std::string(unexpected->value);
        } else {
            out += "utf8";
        }
        out += ' ';
    }
    out += "|";
    for (const auto rest : scanner.rest()) out += " " + std::string(rest);
    return out;
}

struct Row {
    const char* name;
    std::vector<std::string_view> args;
    ScanRules rules;
    const char* scanned;
};

TEST(ArgScannerTest, ReadsWhatEachProgramsRulesAllow) {
    const Row rows[] = {
        {"attached value", {"-l3", "url"}, server_rules, "opt:l=3 pos:url end |"},
        {"attached after =", {"-l=3"}, server_rules, "opt:l=3 end |"},
        {"long with =", {"--log-level=3"}, server_rules, "opt:l=3 end |"},
        {"long then value", {"--log-level", "3"}, server_rules, "opt:l=3 end |"},
        {"value looking like an option refused", {"--log-level", "-3"}, server_rules, "missing:l | -3"},
        {"value looking like an option taken", {"-l", "-3", "url"}, client_rules, "opt:l=-3 pos:url |"},
        {"cluster of a flag and a valued option", {"-nl", "x", "url"}, client_rules, "opt:n opt:l=x pos:url |"},
        {"cluster with the value attached", {"-nlx"}, server_rules, "opt:n opt:l=x end |"},
        {"double hyphen ends options", {"--", "-n", "-x"}, server_rules, "pos:-n pos:-x end |"},
        {"a lone hyphen is positional", {"-"}, server_rules, "pos:- end |"},
        {"options after positionals", {"url", "-n"}, server_rules, "pos:url opt:n end |"},
        {"first positional ends options", {"-n", "url", "-n", "x"}, client_rules, "opt:n pos:url | -n x"},
        {"unknown short names the character", {"-n\xc3\xa9"}, server_rules, "opt:n unknown:-\xc3\xa9(-n\xc3\xa9) |"},
        {"unknown long without its value", {"--socket=x"}, server_rules, "unknown:--socket(--socket=x) |"},
        {"value for a flag", {"--help=x"}, server_rules, "unexpected:h=x |"},
        {"missing value at the end", {"url", "-l"}, server_rules, "pos:url missing:l |"},
        {"invalid UTF-8", {"u\xff"}, server_rules, "utf8 |"},
        {"invalid UTF-8 is the program's when not checked", {"u\xff"}, client_rules, "pos:u\xff |"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(scan(row.args, row.rules), row.scanned);
    }
}

}  // namespace
}  // namespace tidewire
