// Error report rendering, system error renderings and the crash reports of fatal faults.
#include <csignal>
#include <cstdlib>
#include <optional>
#include <source_location>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>

#include <gtest/gtest.h>

#include "tidewire/server/daemon/error_report.hpp"
#include "support/scoped_env.hpp"
#include "tidewire/server/daemon/fatal.hpp"
#include "tidewire/common/system_error.hpp"

using tidewire::test::ScopedEnv;

using tidewire::ErrorReport;
using tidewire::SystemError;

namespace {

constexpr const char* hints =
    "Backtrace omitted. Run with TIDEWIRE_BACKTRACE=1 environment variable to display it.\n"
    "Run with TIDEWIRE_BACKTRACE=full to include source snippets.";

class ErrorReportTest : public ::testing::Test {
protected:
    ScopedEnv no_backtrace_{tidewire::backtrace_setting, nullptr};
};

TEST_F(ErrorReportTest, RendersChainOuterFirstWithColouredMessages) {
    const auto report = ErrorReport::wrap(
        "Unix listener failed", ErrorReport::wrap("Failed to bind to socket", "Address already in use (os error 98)"));

    EXPECT_EQ(report.chain(), (std::vector<std::string>{"Unix listener failed", "Failed to bind to socket",
                                                        "Address already in use (os error 98)"}));
    EXPECT_EQ(report.render(), std::string("\n   0: \x1b[91mUnix listener failed\x1b[0m"
                                           "\n   1: \x1b[91mFailed to bind to socket\x1b[0m"
                                           "\n   2: \x1b[91mAddress already in use (os error 98)\x1b[0m"
                                           "\n\n") +
                                   hints);
}

TEST_F(ErrorReportTest, MultiLineMessageContinuesIndentedAndColouredPerLine) {
    const auto report = ErrorReport::wrap("outer", ErrorReport::msg("first\nsecond\n\nfourth"));
    EXPECT_EQ(report.render(), std::string("\n   0: \x1b[91mouter\x1b[0m"
                                           "\n   1: \x1b[91mfirst\x1b[0m"
                                           "\n      \x1b[91msecond\x1b[0m"
                                           "\n      \x1b[91m\x1b[0m"
                                           "\n      \x1b[91mfourth\x1b[0m"
                                           "\n\n") +
                                   hints);
}

TEST_F(ErrorReportTest, PositionsStayRightAlignedPastNine) {
    auto report = ErrorReport::msg("innermost");
    for (int i = 0; i < 10; ++i) report = ErrorReport::wrap("level", std::move(report));

    const std::string text = report.render();
    EXPECT_NE(text.find("\n   9: \x1b[91mlevel\x1b[0m\n  10: \x1b[91minnermost\x1b[0m\n\n"), std::string::npos) << text;
}

TEST_F(ErrorReportTest, BacktraceSettingAddsSectionBetweenChainAndHints) {
    const ScopedEnv backtrace{tidewire::backtrace_setting, "1"};
    const std::string text = ErrorReport::wrap("outer", "inner").render();

    const std::string chain = "\n   0: \x1b[91mouter\x1b[0m\n   1: \x1b[91minner\x1b[0m\n\n";
    ASSERT_TRUE(text.starts_with(chain)) << text;
    EXPECT_TRUE(text.substr(chain.size()).starts_with("  ━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━ BACKTRACE ━")) << text;
    EXPECT_EQ(text.find("Backtrace omitted"), std::string::npos) << text;
    EXPECT_NE(text.find("\nFrame filtering", chain.size()), std::string::npos) << text;
    EXPECT_TRUE(text.ends_with("\nRun with TIDEWIRE_BACKTRACE=full to include source snippets.")) << text;
}

TEST(SystemErrorTest, RendersErrnoInDisplayAndDebugForms) {
    struct Row {
        int code;
        const char* display;
        const char* debug;
    };
    constexpr Row rows[] = {
        {ENOENT, "No such file or directory (os error 2)",
         R"(Os { code: 2, kind: NotFound, message: "No such file or directory" })"},
        {EPERM, "Operation not permitted (os error 1)",
         R"(Os { code: 1, kind: PermissionDenied, message: "Operation not permitted" })"},
        {EACCES, "Permission denied (os error 13)",
         R"(Os { code: 13, kind: PermissionDenied, message: "Permission denied" })"},
        {EADDRINUSE, "Address already in use (os error 98)",
         R"(Os { code: 98, kind: AddrInUse, message: "Address already in use" })"},
        {EAGAIN, "Resource temporarily unavailable (os error 11)",
         R"(Os { code: 11, kind: WouldBlock, message: "Resource temporarily unavailable" })"},
        {ENOTDIR, "Not a directory (os error 20)",
         R"(Os { code: 20, kind: NotADirectory, message: "Not a directory" })"},
        {E2BIG, "Argument list too long (os error 7)",
         R"(Os { code: 7, kind: ArgumentListTooLong, message: "Argument list too long" })"},
        {EPROTO, "Protocol error (os error 71)", R"(Os { code: 71, kind: Uncategorized, message: "Protocol error" })"},
        {99999, "Unknown error 99999 (os error 99999)",
         R"(Os { code: 99999, kind: Uncategorized, message: "Unknown error 99999" })"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.display);
        const auto error = SystemError::from_errno(row.code);
        EXPECT_EQ(error.display(), row.display);
        EXPECT_EQ(error.debug(), row.debug);
        EXPECT_EQ(error.is_permission(), row.code == EPERM || row.code == EACCES);
    }
}

TEST(SystemErrorTest, ErrorWithoutNumberShowsItsText) {
    const auto error = SystemError::custom("nul byte found in provided data");
    EXPECT_EQ(error.display(), "nul byte found in provided data");
    EXPECT_EQ(error.debug(), R"(Custom { kind: InvalidInput, error: "nul byte found in provided data" })");
    EXPECT_FALSE(error.is_permission());
    EXPECT_EQ(SystemError::custom("say \"hi\"\n").debug(), R"(Custom { kind: InvalidInput, error: "say \"hi\"\n" })");
}

TEST(SystemErrorTest, ErrorDisplayAddsNumberOnlyForSystemErrors) {
    EXPECT_EQ(tidewire::error_display(std::error_code(ECONNREFUSED, std::system_category())),
              "Connection refused (os error 111)");
    const auto other = std::make_error_code(std::io_errc::stream);
    EXPECT_EQ(tidewire::error_display(other), other.message());
}

// Each fault runs in a child process; the child's whole standard error is the report.
class FatalFaultDeathTest : public ::testing::Test {
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
    ScopedEnv no_backtrace_{tidewire::backtrace_setting, nullptr};
};

std::string crash_report(const std::string& message, const std::string& location) {
    return "\x1b[31mThe application panicked (crashed).\x1b[0m\nMessage:  \x1b[36m" + message +
           "\x1b[0m\nLocation: " + location + "\n\n" + hints + "\n";
}

TEST_F(FatalFaultDeathTest, BeforeHooksWritesStandardFormNamingThread) {
    const auto here = std::source_location::current();
    const std::string where =
        "tests/server/error_report_test.cpp:" + std::to_string(here.line()) + ":" + std::to_string(here.column());
    const std::string note = "note: run with `TIDEWIRE_BACKTRACE=1` environment variable to display a backtrace\n";

    EXPECT_EXIT(tidewire::fatal_fault("Failed building the Runtime: Os { code: 24 }", here),
                ::testing::KilledBySignal(SIGABRT),
                ::testing::Eq("thread 'main' panicked at " + where +
                              ":\nFailed building the Runtime: Os { code: 24 }\n" + note));
    EXPECT_EXIT(std::thread([&] { tidewire::fatal_fault("off the main thread", here); }).join(),
                ::testing::KilledBySignal(SIGABRT),
                ::testing::Eq("thread '<unnamed>' panicked at " + where + ":\noff the main thread\n" + note));
}

TEST_F(FatalFaultDeathTest, AfterHooksWritesColouredCrashReport) {
    const auto here = std::source_location::current();
    const std::string location =
        "\x1b[35mtests/server/error_report_test.cpp\x1b[0m:\x1b[35m" + std::to_string(here.line()) + "\x1b[0m";

    EXPECT_EXIT(
        {
            tidewire::install_report_hooks();
            std::thread([&] { tidewire::fatal_fault("Failed to listen for ctrl-c", here); }).join();
        },
        ::testing::KilledBySignal(SIGABRT), ::testing::Eq(crash_report("Failed to listen for ctrl-c", location)));
}

TEST_F(FatalFaultDeathTest, UncaughtExceptionGoesThroughCrashReport) {
    const std::string unknown = "\x1b[35m<unknown>\x1b[0m";
    EXPECT_EXIT(
        {
            tidewire::install_report_hooks();
            std::thread([] { throw std::runtime_error("worker gave up"); }).join();
        },
        ::testing::KilledBySignal(SIGABRT), ::testing::Eq(crash_report("worker gave up", unknown)));
    EXPECT_EXIT(
        {
            tidewire::install_report_hooks();
            std::thread([] { throw 42; }).join();
        },
        ::testing::KilledBySignal(SIGABRT), ::testing::Eq(crash_report("<non string panic payload>", unknown)));
}

}  // namespace
