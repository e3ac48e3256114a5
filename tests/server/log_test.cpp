// The event log: line layout and colours, text escapes, NO_COLOR, level filter and whole-line writes.
#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tidewire/server/daemon/log.hpp"
#include "support/scoped_env.hpp"

using tidewire::test::ScopedEnv;

namespace tlog = tidewire::log;
using tlog::Level;

namespace {

const std::string timestamp = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z)";

// Splits a line into its timestamp part and the rest; the timestamp is the
// only part that changes from run to run.
std::optional<std::string> after_timestamp(const std::string& line, bool colour) {
    const std::regex prefix(colour ? "^\x1b\\[2m" + timestamp + "\x1b\\[0m " : "^" + timestamp + " ");
    std::smatch match;
    if (!std::regex_search(line, match, prefix)) return std::nullopt;
    return match.suffix().str();
}

struct Pipe {
    int read = -1;
    int write = -1;
    Pipe() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) == 0) read = fds[0], write = fds[1];
    }
    ~Pipe() {
        close_read();
        close_write();
    }
    void close_read() {
        if (read >= 0) ::close(read);
        read = -1;
    }
    void close_write() {
        if (write >= 0) ::close(write);
        write = -1;
    }
    // Everything until every writer has closed.
    std::string drain() const {
        std::string out;
        char buffer[4096];
        for (ssize_t n; (n = ::read(read, buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(n));
        return out;
    }
};

std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(text.substr(start, end - start));
    if (start != text.size()) lines.push_back(text.substr(start));  // an unterminated tail is a fault too
    return lines;
}

// Every test leaves the logger as a fresh process has it.
class LogTest : public ::testing::Test {
protected:
    void TearDown() override { tlog::install(tlog::Settings{}); }
};

TEST_F(LogTest, LineLayoutAndColours) {
    struct Row {
        const char* name;
        Level level;
        bool colour;
        const char* rest;  // everything after the timestamp and its blank
    };
    constexpr Row rows[] = {
        {"info plain", Level::info, false,
         " INFO Accepted connection thread_id=7 code=-1 command=\"echo \\\"hi\\\"\\n\" path=/tmp/s.sock "
         "error=Os { code: 2 }\n"},
        {"error plain", Level::error, false,
         "ERROR Accepted connection thread_id=7 code=-1 command=\"echo \\\"hi\\\"\\n\" path=/tmp/s.sock "
         "error=Os { code: 2 }\n"},
        {"warn plain", Level::warn, false,
         " WARN Accepted connection thread_id=7 code=-1 command=\"echo \\\"hi\\\"\\n\" path=/tmp/s.sock "
         "error=Os { code: 2 }\n"},
        {"trace colour", Level::trace, true,
         "\x1b[35mTRACE\x1b[0m Accepted connection \x1b[3mthread_id\x1b[0m\x1b[2m=\x1b[0m7 "
         "\x1b[3mcode\x1b[0m\x1b[2m=\x1b[0m-1 \x1b[3mcommand\x1b[0m\x1b[2m=\x1b[0m\"echo \\\"hi\\\"\\n\" "
         "\x1b[3mpath\x1b[0m\x1b[2m=\x1b[0m/tmp/s.sock \x1b[3merror\x1b[0m\x1b[2m=\x1b[0mOs { code: 2 }\n"},
        {"debug colour", Level::debug, true,
         "\x1b[34mDEBUG\x1b[0m Accepted connection \x1b[3mthread_id\x1b[0m\x1b[2m=\x1b[0m7 "
         "\x1b[3mcode\x1b[0m\x1b[2m=\x1b[0m-1 \x1b[3mcommand\x1b[0m\x1b[2m=\x1b[0m\"echo \\\"hi\\\"\\n\" "
         "\x1b[3mpath\x1b[0m\x1b[2m=\x1b[0m/tmp/s.sock \x1b[3merror\x1b[0m\x1b[2m=\x1b[0mOs { code: 2 }\n"},
        {"info colour", Level::info, true,
         "\x1b[32m INFO\x1b[0m Accepted connection \x1b[3mthread_id\x1b[0m\x1b[2m=\x1b[0m7 "
         "\x1b[3mcode\x1b[0m\x1b[2m=\x1b[0m-1 \x1b[3mcommand\x1b[0m\x1b[2m=\x1b[0m\"echo \\\"hi\\\"\\n\" "
         "\x1b[3mpath\x1b[0m\x1b[2m=\x1b[0m/tmp/s.sock \x1b[3merror\x1b[0m\x1b[2m=\x1b[0mOs { code: 2 }\n"},
        {"warn colour", Level::warn, true,
         "\x1b[33m WARN\x1b[0m Accepted connection \x1b[3mthread_id\x1b[0m\x1b[2m=\x1b[0m7 "
         "\x1b[3mcode\x1b[0m\x1b[2m=\x1b[0m-1 \x1b[3mcommand\x1b[0m\x1b[2m=\x1b[0m\"echo \\\"hi\\\"\\n\" "
         "\x1b[3mpath\x1b[0m\x1b[2m=\x1b[0m/tmp/s.sock \x1b[3merror\x1b[0m\x1b[2m=\x1b[0mOs { code: 2 }\n"},
        {"error colour", Level::error, true,
         "\x1b[31mERROR\x1b[0m Accepted connection \x1b[3mthread_id\x1b[0m\x1b[2m=\x1b[0m7 "
         "\x1b[3mcode\x1b[0m\x1b[2m=\x1b[0m-1 \x1b[3mcommand\x1b[0m\x1b[2m=\x1b[0m\"echo \\\"hi\\\"\\n\" "
         "\x1b[3mpath\x1b[0m\x1b[2m=\x1b[0m/tmp/s.sock \x1b[3merror\x1b[0m\x1b[2m=\x1b[0mOs { code: 2 }\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string line = tlog::format_line(
            row.level, "Accepted connection",
            {tlog::field::num("thread_id", 7), tlog::field::snum("code", -1),
             tlog::field::text("command", "echo \"hi\"\n"), tlog::field::display("path", "/tmp/s.sock"),
             tlog::field::debug("error", "Os { code: 2 }")},
            row.colour);
        const auto rest = after_timestamp(line, row.colour);
        ASSERT_TRUE(rest) << line;
        EXPECT_EQ(*rest, row.rest);
    }
}

TEST_F(LogTest, MessageIsRawAndTextFieldsAreEscaped) {
    struct Row {
        const char* name;
        std::string_view value;
        const char* rendered;
    };
    constexpr Row rows[] = {
        {"quote and backslash", "a\"b\\c", R"("a\"b\\c")"},
        {"line break, return, tab", "1\n2\r3\t4", R"("1\n2\r3\t4")"},
        {"nul", std::string_view("x\0y", 3), R"("x\0y")"},
        {"other control characters", "\x01\x1b\x7f", R"("\u{1}\u{1b}\u{7f}")"},
        {"C1 control character", "\xc2\x85", R"("\u{85}")"},
        {"printable UTF-8 unchanged", "h\xc3\xa9llo \xe2\x82\xac", "\"h\xc3\xa9llo \xe2\x82\xac\""},
        {"bytes that are not UTF-8", "a\xff\xc3", R"("a\xff\xc3")"},
        {"empty", "", R"("")"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string line =
            tlog::format_line(Level::info, "two\nlines", {tlog::field::text("v", row.value)}, false);
        const auto rest = after_timestamp(line, false);
        ASSERT_TRUE(rest) << line;
        EXPECT_EQ(*rest, std::string(" INFO two\nlines v=") + row.rendered + "\n");
    }
}

TEST_F(LogTest, NoColorTurnsColourOffOnlyWhenNonEmptyUtf8) {
    struct Row {
        const char* name;
        const char* no_color;  // nullptr: absent
        bool colour;
    };
    constexpr Row rows[] = {
        {"absent", nullptr, true},       {"empty", "", true}, {"one", "1", false}, {"any text", "no thanks", false},
        {"not UTF-8", "\xff\xfe", true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const ScopedEnv env("NO_COLOR", row.no_color);
        Pipe pipe;
        ASSERT_GE(pipe.read, 0);

        // install() always writes to standard output; point that at the pipe meanwhile.
        std::fflush(stdout);
        const int saved_stdout = ::dup(STDOUT_FILENO);
        ASSERT_EQ(::dup2(pipe.write, STDOUT_FILENO), STDOUT_FILENO);
        tlog::install(2);
        tlog::write_event(Level::info, "Listening on: /tmp/s.sock", {tlog::field::num("n", 1)});
        ::dup2(saved_stdout, STDOUT_FILENO);
        ::close(saved_stdout);
        pipe.close_write();

        const std::string output = pipe.drain();
        EXPECT_EQ(output.find('\x1b') != std::string::npos, row.colour) << output;
        EXPECT_TRUE(after_timestamp(output, row.colour)) << output;
    }
}

TEST_F(LogTest, LevelFilterFollowsLogLevel) {
    struct Row {
        std::uint8_t log_level;
        Level max;
    };
    constexpr Row rows[] = {{0, Level::error}, {1, Level::warn},  {2, Level::info},   {3, Level::debug},
                            {4, Level::trace}, {9, Level::trace}, {255, Level::trace}};
    constexpr Level all[] = {Level::error, Level::warn, Level::info, Level::debug, Level::trace};
    for (const Row& row : rows) {
        SCOPED_TRACE(static_cast<int>(row.log_level));
        EXPECT_EQ(tlog::level_from_number(row.log_level), row.max);
        tlog::install(tlog::Settings{tlog::level_from_number(row.log_level), false, 1});
        for (const Level level : all) EXPECT_EQ(tlog::enabled(level), level <= row.max);
    }
}

TEST_F(LogTest, EventsAboveLevelAreNeverFormatted) {
    Pipe pipe;
    ASSERT_GE(pipe.read, 0);
    tlog::install(tlog::Settings{Level::info, false, pipe.write});
    int evaluated = 0;
    const auto counted = [&](std::string_view text) {
        ++evaluated;
        return text;
    };
    TW_LOG(Level::debug, counted("Read chunk"), tlog::field::text("data", counted("abc")));
    TW_LOG(Level::info, counted("Accepted connection"), tlog::field::num("thread_id", 0));
    pipe.close_write();

    EXPECT_EQ(evaluated, 1);
    const auto rest = after_timestamp(pipe.drain(), false);
    ASSERT_TRUE(rest);
    EXPECT_EQ(*rest, " INFO Accepted connection thread_id=0\n");
}

TEST_F(LogTest, ConcurrentWritersNeverMixLines) {
    constexpr int writers = 4;
    constexpr int lines_each = 500;
    Pipe pipe;
    ASSERT_GE(pipe.read, 0);
    tlog::install(tlog::Settings{Level::trace, true, pipe.write});

    std::string output;
    std::thread reader([&] { output = pipe.drain(); });
    std::vector<std::thread> threads;
    const std::string padding(200, 'x');
    for (int w = 0; w < writers; ++w) {
        threads.emplace_back([&, w] {
            for (int i = 0; i < lines_each; ++i)
                tlog::write_event(
                    Level::info, "Sent chunk",
                    {tlog::field::num("writer", static_cast<std::uint64_t>(w)),
                     tlog::field::num("seq", static_cast<std::uint64_t>(i)), tlog::field::text("data", padding)});
        });
    }
    for (auto& t : threads) t.join();
    pipe.close_write();
    reader.join();

    const std::regex line_form("^\x1b\\[2m" + timestamp +
                               "\x1b\\[0m \x1b\\[32m INFO\x1b\\[0m Sent chunk "
                               "\x1b\\[3mwriter\x1b\\[0m\x1b\\[2m=\x1b\\[0m(\\d+) "
                               "\x1b\\[3mseq\x1b\\[0m\x1b\\[2m=\x1b\\[0m(\\d+) "
                               "\x1b\\[3mdata\x1b\\[0m\x1b\\[2m=\x1b\\[0m\"x{200}\"$");
    std::map<int, int> next_seq;
    const auto lines = split_lines(output);
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(writers * lines_each));
    for (const std::string& line : lines) {
        std::smatch match;
        ASSERT_TRUE(std::regex_match(line, match, line_form)) << line;
        // Each writer's lines arrive whole and in its own order.
        int& expected = next_seq[std::stoi(match[1])];
        EXPECT_EQ(std::stoi(match[2]), expected);
        ++expected;
    }
    EXPECT_EQ(next_seq.size(), static_cast<std::size_t>(writers));
}

TEST_F(LogTest, FailedWriteIsDroppedAndLoggingGoesOn) {
    // SIGPIPE is ignored by the server; without that a lost reader would kill the test.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction old {};
    ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &old), 0);

    Pipe gone;
    gone.close_read();
    tlog::install(tlog::Settings{Level::info, false, gone.write});
    tlog::write_event(Level::error, "lost", {});

    Pipe good;
    tlog::install(tlog::Settings{Level::info, false, good.write});
    tlog::write_event(Level::info, "kept", {});
    good.close_write();
    ::sigaction(SIGPIPE, &old, nullptr);

    const auto rest = after_timestamp(good.drain(), false);
    ASSERT_TRUE(rest);
    EXPECT_EQ(*rest, " INFO kept\n");
}

}  // namespace
