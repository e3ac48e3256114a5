// The command line: accepted forms, refusals with their exact texts, help, and the exits of parse_args.
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tidewire/server/daemon/args.hpp"

using tidewire::ArgsExit;
using tidewire::parse_command_line;
using tidewire::ServerArgs;

namespace {

constexpr const char* help_text =
    "Usage: tidewire [OPTIONS] <SOCKET>\n"
    "\n"
    "Arguments:\n"
    "  <SOCKET>  Set the unix socket path\n"
    "\n"
    "Options:\n"
    "  -l, --log-level <LOG_LEVEL>    Set the log level ERROR=0, WARN=1, INFO=2, DEBUG=3, TRACE=4 [default: 2]\n"
    "  -p, --permission <PERMISSION>  Set the permission of the unix socket\n"
    "  -a, --allow <FILE>             Allow commands only as the access policy in FILE permits\n"
    "      --check-allow <FILE>       Check the access policy in FILE, print its rules and exit\n"
    "  -h, --help                     Print help\n"
    "      --version                  Print version\n";

std::string error_text(std::string_view description) {
    return "error: " + std::string(description) +
           "\n\nUsage: tidewire [OPTIONS] <SOCKET>\n\nFor more information, try '--help'.\n";
}

std::variant<ServerArgs, ArgsExit> parse(std::initializer_list<std::string> args, bool colour = false) {
    const std::vector<std::string> all(args);
    return parse_command_line(all, colour);
}

TEST(ArgsTest, AcceptedCommandLines) {
    struct Row {
        const char* name;
        std::initializer_list<const char*> args;  // after argv[0]
        const char* socket;
        int log_level;
        long long permission;  // -1: absent
        const char* allow;     // nullptr: absent
    };
    const Row rows[] = {
        {"socket alone", {"unix:///tmp/s.sock"}, "unix:///tmp/s.sock", 2, -1, nullptr},
        {"-p 432", {"-p", "432", "unix:/s"}, "unix:/s", 2, 432, nullptr},
        {"-p 0660 is decimal", {"unix:/s", "-p", "0660"}, "unix:/s", 2, 660, nullptr},
        {"largest permission", {"-p", "4294967295", "unix:/s"}, "unix:/s", 2, 4294967295, nullptr},
        {"+3", {"-l", "+3", "unix:/s"}, "unix:/s", 3, -1, nullptr},
        {"003", {"-l", "003", "unix:/s"}, "unix:/s", 3, -1, nullptr},
        {"-l 200", {"-l", "200", "unix:/s"}, "unix:/s", 200, -1, nullptr},
        {"-l3 attached", {"-l3", "unix:/s"}, "unix:/s", 3, -1, nullptr},
        {"-l=3 attached", {"-l=3", "unix:/s"}, "unix:/s", 3, -1, nullptr},
        {"--log-level=3", {"--log-level=3", "unix:/s"}, "unix:/s", 3, -1, nullptr},
        {"long options after socket",
         {"tcp://h:1", "--log-level", "0", "--permission", "7"},
         "tcp://h:1",
         0,
         7,
         nullptr},
        {"-- ends options", {"-l", "1", "--", "-weird"}, "-weird", 1, -1, nullptr},
        {"lone hyphen is a socket", {"-"}, "-", 2, -1, nullptr},
        {"socket kept exactly", {" Unix:///A B "}, " Unix:///A B ", 2, -1, nullptr},
        {"-a FILE", {"-a", "/etc/tidewire/allow", "unix:/s"}, "unix:/s", 2, -1, "/etc/tidewire/allow"},
        {"--allow=FILE after socket", {"unix:/s", "--allow=rel/allow"}, "unix:/s", 2, -1, "rel/allow"},
        {"-aFILE attached with the others", {"-l", "3", "-aallow", "-p", "384", "unix:/s"}, "unix:/s", 3, 384, "allow"},
        {"file name kept exactly", {"-a", " a b=c ", "unix:/s"}, "unix:/s", 2, -1, " a b=c "},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<std::string> args{"tidewire"};
        args.insert(args.end(), row.args.begin(), row.args.end());
        const auto result = parse_command_line(args, false);
        const auto* parsed = std::get_if<ServerArgs>(&result);
        ASSERT_NE(parsed, nullptr) << std::get<ArgsExit>(result).text;
        EXPECT_EQ(parsed->socket, row.socket);
        EXPECT_EQ(parsed->log_level, row.log_level);
        if (row.permission < 0)
            EXPECT_FALSE(parsed->permission);
        else
            EXPECT_EQ(parsed->permission, std::optional<std::uint32_t>(static_cast<std::uint32_t>(row.permission)));
        EXPECT_EQ(parsed->allow, row.allow ? std::optional<std::string>(row.allow) : std::nullopt);
        EXPECT_FALSE(parsed->check_allow);
    }
}

// Checking a policy file needs nothing else, and takes nothing else: the
// options of a server that will not start are a mix-up.
TEST(ArgsTest, CheckAllowStandsAlone) {
    for (const auto& form : {std::vector<std::string>{"tidewire", "--check-allow", "/etc/tidewire/allow"},
                             std::vector<std::string>{"tidewire", "--check-allow=/etc/tidewire/allow"}}) {
        SCOPED_TRACE(form.back());
        const auto result = parse_command_line(form, false);
        const auto* parsed = std::get_if<ServerArgs>(&result);
        ASSERT_NE(parsed, nullptr) << std::get<ArgsExit>(result).text;
        EXPECT_EQ(parsed->check_allow, "/etc/tidewire/allow");
        EXPECT_EQ(parsed->socket, "");
        EXPECT_FALSE(parsed->allow);
    }
}

TEST(ArgsTest, RefusedCommandLines) {
    struct Row {
        const char* name;
        std::initializer_list<const char*> args;
        const char* description;
    };
    const Row rows[] = {
        {"no argument", {}, "the following required arguments were not provided:\n  <SOCKET>"},
        {"options but no socket", {"-l", "3"}, "the following required arguments were not provided:\n  <SOCKET>"},
        {"-l 256",
         {"-l", "256", "unix:/s"},
         "invalid value '256' for '--log-level <LOG_LEVEL>': 256 is not in 0..=255"},
        {"negative",
         {"--log-level=-1", "unix:/s"},
         "invalid value '-1' for '--log-level <LOG_LEVEL>': -1 is not in 0..=255"},
        {"-p 0o660",
         {"-p", "0o660", "unix:/s"},
         "invalid value '0o660' for '--permission <PERMISSION>': invalid digit found in string"},
        {"-p 4294967296",
         {"-p", "4294967296", "unix:/s"},
         "invalid value '4294967296' for '--permission <PERMISSION>': 4294967296 is not in 0..=4294967295"},
        {"twenty digits",
         {"-p", "12345678901234567890", "unix:/s"},
         "invalid value '12345678901234567890' for '--permission <PERMISSION>': "
         "number too large to fit in target type"},
        {"too negative",
         {"-p=-99999999999999999999", "unix:/s"},
         "invalid value '-99999999999999999999' for '--permission <PERMISSION>': "
         "number too small to fit in target type"},
        {"overflow found before a bad digit",
         {"-p", "99999999999999999999x", "unix:/s"},
         "invalid value '99999999999999999999x' for '--permission <PERMISSION>': "
         "number too large to fit in target type"},
        {"sign alone",
         {"-l", "+", "unix:/s"},
         "invalid value '+' for '--log-level <LOG_LEVEL>': invalid digit found in string"},
        {"empty value",
         {"--log-level=", "unix:/s"},
         "invalid value '' for '--log-level <LOG_LEVEL>': cannot parse integer from empty string"},
        {"empty separate value",
         {"-p", "", "unix:/s"},
         "invalid value '' for '--permission <PERMISSION>': cannot parse integer from empty string"},
        {"--socket", {"--socket", "unix:/s"}, "unexpected argument '--socket' found"},
        {"--socket=", {"--socket=unix:/s"}, "unexpected argument '--socket' found"},
        {"-lx takes the rest as value",
         {"-lx", "-q", "unix:/s"},
         "invalid value 'x' for '--log-level <LOG_LEVEL>': invalid digit found in string"},
        {"unknown short", {"unix:/s", "-q"}, "unexpected argument '-q' found"},
        {"two URLs", {"unix:/a", "unix:/b"}, "unexpected argument 'unix:/b' found"},
        {"-l 3 -l 4",
         {"-l", "3", "-l", "4", "unix:/s"},
         "the argument '--log-level <LOG_LEVEL>' cannot be used multiple times"},
        {"repeat in other form",
         {"-p1", "unix:/s", "--permission=1"},
         "the argument '--permission <PERMISSION>' cannot be used multiple times"},
        {"missing value at end",
         {"unix:/s", "-l"},
         "a value is required for '--log-level <LOG_LEVEL>' but none was supplied"},
        {"option where value should be",
         {"-p", "--log-level", "3", "unix:/s"},
         "a value is required for '--permission <PERMISSION>' but none was supplied"},
        {"error before help wins",
         {"-l", "x", "-h"},
         "invalid value 'x' for '--log-level <LOG_LEVEL>': invalid digit found in string"},
        {"invalid UTF-8 socket", {"unix:/\xff"}, "invalid UTF-8 was detected in one or more arguments"},
        {"invalid UTF-8 value", {"-l", "\xc3", "unix:/s"}, "invalid UTF-8 was detected in one or more arguments"},
        {"-a twice",
         {"-a", "x", "unix:/s", "--allow=x"},
         "the argument '--allow <FILE>' cannot be used multiple times"},
        {"-a without a value", {"unix:/s", "-a"}, "a value is required for '--allow <FILE>' but none was supplied"},
        {"-a empty", {"-a", "", "unix:/s"}, "invalid value '' for '--allow <FILE>': a file name cannot be empty"},
        {"-a file name not UTF-8", {"-a", "\xff", "unix:/s"}, "invalid UTF-8 was detected in one or more arguments"},
        {"-a without socket", {"-a", "x"}, "the following required arguments were not provided:\n  <SOCKET>"},
        {"--check-allow twice",
         {"--check-allow", "x", "--check-allow", "x"},
         "the argument '--check-allow <FILE>' cannot be used multiple times"},
        {"--check-allow without a value",
         {"--check-allow"},
         "a value is required for '--check-allow <FILE>' but none was supplied"},
        {"--check-allow empty",
         {"--check-allow="},
         "invalid value '' for '--check-allow <FILE>': a file name cannot be empty"},
        {"--check-allow with socket",
         {"unix:/s", "--check-allow", "x"},
         "the argument '--check-allow <FILE>' cannot be used with '<SOCKET>'"},
        {"--check-allow with -a",
         {"--check-allow", "x", "-a", "x"},
         "the argument '--check-allow <FILE>' cannot be used with '--allow <FILE>'"},
        {"--check-allow with -l",
         {"-l", "3", "--check-allow", "x"},
         "the argument '--check-allow <FILE>' cannot be used with '--log-level <LOG_LEVEL>'"},
        {"--check-allow with -p and socket",
         {"--check-allow", "x", "unix:/s", "-p", "384"},
         "the argument '--check-allow <FILE>' cannot be used with '--permission <PERMISSION>'"},
        {"-V is no short form of --version", {"-V"}, "unexpected argument '-V' found"},
        {"--version takes no value",
         {"--version=1", "unix:/s"},
         "unexpected value '1' for '--version' found; no more were expected"},
        {"error before --version wins",
         {"-p", "x", "--version"},
         "invalid value 'x' for '--permission <PERMISSION>': invalid digit found in string"},
        {"bad value found before the conflict",
         {"--check-allow", "x", "-l", "x"},
         "invalid value 'x' for '--log-level <LOG_LEVEL>': invalid digit found in string"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<std::string> args{"tidewire"};
        args.insert(args.end(), row.args.begin(), row.args.end());
        const auto result = parse_command_line(args, false);
        const auto* exit = std::get_if<ArgsExit>(&result);
        ASSERT_NE(exit, nullptr) << "parsed socket " << std::get<ServerArgs>(result).socket;
        EXPECT_EQ(exit->status, 2);
        EXPECT_EQ(exit->text, error_text(row.description));
    }
}

TEST(ArgsTest, HelpWhenMetEvenWithoutSocket) {
    const std::initializer_list<std::string> forms[] = {{"tidewire", "-h"},
                                                        {"tidewire", "--help"},
                                                        {"tidewire", "-l", "3", "-h", "--bogus"},
                                                        {"tidewire", "-hq"},
                                                        {"tidewire", "unix:/s", "-p", "1", "--help"},
                                                        {"tidewire", "--check-allow", "x", "unix:/s", "-h"}};
    for (const auto& form : forms) {
        SCOPED_TRACE(*(form.end() - 1));
        const auto result = parse(form);
        const auto* exit = std::get_if<ArgsExit>(&result);
        ASSERT_NE(exit, nullptr);
        EXPECT_EQ(exit->status, 0);
        EXPECT_EQ(exit->text, help_text);
    }
}

// The version names the program as it is packaged, whatever argv[0] is, and
// ends parsing where it is met, as help does.
TEST(ArgsTest, VersionWhenMetEvenWithoutSocket) {
    const std::initializer_list<std::string> forms[] = {{"tidewire", "--version"},
                                                        {"/usr/sbin/twd", "--version"},
                                                        {"tidewire", "unix:/s", "-l", "3", "--version", "--bogus"},
                                                        {"tidewire", "--check-allow", "x", "--version"}};
    for (const auto& form : forms) {
        SCOPED_TRACE(*(form.begin() + 1));
        const auto result = parse(form);
        const auto* exit = std::get_if<ArgsExit>(&result);
        ASSERT_NE(exit, nullptr);
        EXPECT_EQ(exit->status, 0);
        EXPECT_EQ(exit->text, "tidewire " TIDEWIRE_VERSION "\n");
    }
    const auto help_first = parse({"tidewire", "-h", "--version"});
    EXPECT_EQ(std::get<ArgsExit>(help_first).text, help_text);
}

TEST(ArgsTest, ProgramNameIsLastPathComponentOfArgv0) {
    const auto help = parse({"/usr/local/sbin/twd", "--help"});
    EXPECT_EQ(std::get<ArgsExit>(help).text.substr(0, 35), "Usage: twd [OPTIONS] <SOCKET>\n\nArgu");

    const auto error = parse({"./build/twd"});
    EXPECT_EQ(std::get<ArgsExit>(error).text,
              "error: the following required arguments were not provided:\n  <SOCKET>\n\n"
              "Usage: twd [OPTIONS] <SOCKET>\n\nFor more information, try '--help'.\n");
}

TEST(ArgsTest, ColourStylesErrorValueAndUsage) {
    const auto result = parse({"tidewire", "-l", "256", "unix:/s"}, true);
    EXPECT_EQ(std::get<ArgsExit>(result).text,
              "\x1b[1m\x1b[31merror:\x1b[0m invalid value '\x1b[33m256\x1b[0m' for '--log-level <LOG_LEVEL>': "
              "256 is not in 0..=255\n\n\x1b[1m\x1b[4mUsage:\x1b[0m tidewire [OPTIONS] <SOCKET>\n\n"
              "For more information, try '--help'.\n");

    const auto help = parse({"tidewire", "-h"}, true);
    const std::string& text = std::get<ArgsExit>(help).text;
    EXPECT_TRUE(text.starts_with("\x1b[1m\x1b[4mUsage:\x1b[0m tidewire [OPTIONS] <SOCKET>\n")) << text;
    EXPECT_NE(text.find("\x1b[1m\x1b[4mOptions:\x1b[0m\n"), std::string::npos) << text;
}

// parse_args ends the process itself; the child's standard error shows what it wrote.
class ParseArgsDeathTest : public ::testing::Test {
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

[[noreturn]] void run_parse_args(std::vector<const char*> args, const char* clicolor_force, const char* no_color) {
    for (const auto& [name, value] : {std::pair{"CLICOLOR_FORCE", clicolor_force}, std::pair{"NO_COLOR", no_color}}) {
        if (value != nullptr)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    const int argc = static_cast<int>(args.size());
    args.push_back(nullptr);
    (void)tidewire::parse_args(argc, const_cast<char**>(args.data()));
    std::exit(99);  // parse_args returned: the test fails on the status
}

TEST_F(ParseArgsDeathTest, ErrorGoesToStderrWithStatusTwo) {
    EXPECT_EXIT(run_parse_args({"tidewire"}, nullptr, nullptr), ::testing::ExitedWithCode(2),
                ::testing::Eq(error_text("the following required arguments were not provided:\n  <SOCKET>")));
    // Forced colour applies although standard error is no terminal here; NO_COLOR overrides it.
    EXPECT_EXIT(run_parse_args({"tidewire", "a", "b"}, "1", nullptr), ::testing::ExitedWithCode(2),
                ::testing::Eq("\x1b[1m\x1b[31merror:\x1b[0m unexpected argument '\x1b[33mb\x1b[0m' found\n\n"
                              "\x1b[1m\x1b[4mUsage:\x1b[0m tidewire [OPTIONS] <SOCKET>\n\n"
                              "For more information, try '--help'.\n"));
    EXPECT_EXIT(run_parse_args({"tidewire", "a", "b"}, "1", "1"), ::testing::ExitedWithCode(2),
                ::testing::Eq(error_text("unexpected argument 'b' found")));
}

TEST_F(ParseArgsDeathTest, HelpExitsWithStatusZeroAndNothingOnStderr) {
    EXPECT_EXIT(run_parse_args({"tidewire", "--help"}, nullptr, nullptr), ::testing::ExitedWithCode(0),
                ::testing::Eq(""));
}

}  // namespace
