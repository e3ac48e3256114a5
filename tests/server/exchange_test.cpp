// The command exchange over socket pairs, with a real shell.
#include <dirent.h>
#include <dlfcn.h>
#include <pwd.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <asio/bind_executor.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/strand.hpp>
#include <asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include "tidewire/server/child/shell_path.hpp"
#include "tidewire/server/exchange/exchange.hpp"
#include "tidewire/server/daemon/log.hpp"
#include "support/async.hpp"
#include "support/proc.hpp"
#include "support/scoped_env.hpp"
#include "tidewire/protocol/frame_reader.hpp"
#include "tidewire/protocol/frame_writer.hpp"

// A user database as slow as a remote directory can be, for one name of the
// tests; every other name goes to the system's.
constexpr const char* slow_user = "tidewire-slow-directory-user";
constexpr auto slow_look_up = std::chrono::milliseconds(10500);

extern "C" int getpwnam_r(const char* name, passwd* record, char* buffer, size_t size, passwd** result) {
    using Real = int (*)(const char*, passwd*, char*, size_t, passwd**);
    static const auto real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "getpwnam_r"));
    if (std::strcmp(name, slow_user) == 0) {
        std::this_thread::sleep_for(slow_look_up);
        *result = nullptr;
        return 0;
    }
    return real(name, record, buffer, size, result);
}

using namespace tidewire;
using namespace tidewire::protocol;
using Socket = asio::local::stream_protocol::socket;
using namespace std::chrono_literals;

namespace {

Bytes bytes(std::string_view text) { return {text.begin(), text.end()}; }

int open_descriptor_count() {
    int count = 0;
    if (DIR* dir = ::opendir("/proc/self/fd")) {
        while (::readdir(dir) != nullptr) ++count;
        ::closedir(dir);
    }
    return count;
}

int zombie_children() { return test::zombie_children_of(::getpid()); }

// The event log of one test, written to a temporary file.
class LogCapture {
public:
    explicit LogCapture(log::Level level = log::Level::trace) {
        char name[] = "/tmp/tidewire-log-XXXXXX";
        fd_ = ::mkstemp(name);
        ::unlink(name);
        set_level(level);
    }
    void set_level(log::Level level) { log::install(log::Settings{level, false, fd_}); }
    ~LogCapture() {
        log::install(log::Settings{log::Level::info, false, 1});
        ::close(fd_);
    }
    std::string text() const {
        std::string out;
        char buf[4096];
        for (off_t at = 0;;) {
            const ssize_t n = ::pread(fd_, buf, sizeof buf, at);
            if (n <= 0) break;
            out.append(buf, static_cast<std::size_t>(n));
            at += n;
        }
        return out;
    }

private:
    int fd_ = -1;
};

// Lives as long as the process, like the server's runtime: children that
// outlive their exchange are collected on it.
asio::thread_pool& server_pool() {
    // As in the server process: a write to a pipe whose reader is gone fails
    // with EPIPE instead of ending the process.
    static const auto ignored = std::signal(SIGPIPE, SIG_IGN);
    (void)ignored;
    static asio::thread_pool pool(2);
    // The reactor opens its descriptors with the first I/O object.
    static const bool warmed_up = [] {
        Socket warm_up(pool);
        warm_up.open();
        return true;
    }();
    (void)warmed_up;
    return pool;
}

struct Outcome {
    std::vector<Protocol> messages;           // everything the server sent, in order
    std::optional<std::string> read_failure;  // how the stream ended, unless at an end of stream
    std::optional<ErrorReport> report;
    std::chrono::steady_clock::duration took{};
};

// What the client does after its first message: sends these messages, then
// acts on its socket.
struct ClientScript {
    std::vector<Protocol> messages;
    std::function<void(Socket&)> then;
};

// Runs one exchange: the server side on a strand of a two-thread pool, the
// client in this thread. The client sends `first`, then runs `script`, while
// it collects every message until the server closes the connection.
Outcome run_exchange(std::optional<Protocol> first, ClientScript script = {}, std::chrono::seconds limit = 30s) {
    auto& server_threads = server_pool();
    asio::io_context ctx;
    auto strand = asio::make_strand(server_threads);
    Socket server(strand);
    Socket client(ctx);
    asio::local::connect_pair(server, client);

    Outcome outcome;
    std::promise<std::optional<ErrorReport>> done;
    auto finished = done.get_future();
    const auto started = std::chrono::steady_clock::now();
    asio::co_spawn(strand, command_exchange(std::move(server), 7),
                   [&](std::exception_ptr e, Status<ErrorReport> ended) {
                       if (e) std::rethrow_exception(e);
                       done.set_value(ended.failed() ? std::optional(std::move(ended).error()) : std::nullopt);
                   });

    FrameWriter<Socket> writer(client);
    FrameReader<Socket> reader(client);
    using namespace asio::experimental::awaitable_operators;
    auto sent = tidewire::test::run_until_done(
        ctx,
        [&]() -> asio::awaitable<bool> {
            auto send_all = [&]() -> asio::awaitable<void> {
                if (first) (void)co_await writer.send_message(*first);
                for (const auto& message : script.messages) (void)co_await writer.send_message(message);
                if (script.then) script.then(client);
            };
            auto collect = [&]() -> asio::awaitable<void> {
                for (;;) {
                    auto result = co_await reader.next_message();
                    if (auto* failure = std::get_if<IoFailure>(&result)) outcome.read_failure = failure->text;
                    auto* m = std::get_if<Protocol>(&result);
                    if (!m) co_return;
                    outcome.messages.push_back(std::move(*m));
                }
            };
            co_await (send_all() && collect());
            co_return true;
        },
        limit);
    EXPECT_TRUE(sent);
    // As clients do once the server's stream has ended.
    std::error_code ignored;
    client.close(ignored);
    EXPECT_EQ(finished.wait_for(limit), std::future_status::ready);
    outcome.report = finished.get();
    outcome.took = std::chrono::steady_clock::now() - started;
    return outcome;
}

std::string joined(const std::vector<Protocol>& messages, std::size_t index) {
    std::string out;
    for (const auto& m : messages) {
        if (m.index() != index) continue;
        const auto& data = index == 3 ? std::get<Stdout>(m).data : std::get<Stderr>(m).data;
        out.append(data.begin(), data.end());
    }
    return out;
}
std::string out_text(const Outcome& o) { return joined(o.messages, 3); }
std::string err_text(const Outcome& o) { return joined(o.messages, 4); }

// The shape every completed run has: outputs, one empty message each at their
// end, Exit last.
void expect_regular_end(const Outcome& o, std::int32_t code) {
    ASSERT_FALSE(o.report.has_value()) << o.report->render();
    EXPECT_EQ(o.read_failure, std::nullopt);
    ASSERT_FALSE(o.messages.empty());
    ASSERT_TRUE(std::holds_alternative<Exit>(o.messages.back()));
    EXPECT_EQ(std::get<Exit>(o.messages.back()).code, code);
    int empty_out = 0, empty_err = 0;
    for (const auto& m : o.messages) {
        if (auto* s = std::get_if<Stdout>(&m)) {
            EXPECT_LE(s->data.size(), 1024u);
            empty_out += s->data.empty();
        }
        if (auto* s = std::get_if<Stderr>(&m)) {
            EXPECT_LE(s->data.size(), 1024u);
            empty_err += s->data.empty();
        }
    }
    EXPECT_EQ(empty_out, 1);
    EXPECT_EQ(empty_err, 1);
}

class ExchangeTest : public ::testing::Test {
protected:
    void SetUp() override {
        (void)server_pool();
        // The shell's directory watch stays open for the process once made.
        (void)locate_shell();
        descriptors_ = open_descriptor_count();
    }
    void TearDown() override {
        // Children that outlived their exchange are collected in the background.
        // Children that outlived their exchange hold a descriptor until they end.
        // A leak only ever adds descriptors; runtime helpers (sanitizers') may
        // close some that were open at the start.
        for (int i = 0; i < 100 && (zombie_children() > 0 || open_descriptor_count() > descriptors_); ++i) {
            std::this_thread::sleep_for(20ms);
        }
        EXPECT_EQ(zombie_children(), 0);
        EXPECT_LE(open_descriptor_count(), descriptors_);
    }
    LogCapture log_;
    int descriptors_ = 0;
};

}  // namespace

TEST_F(ExchangeTest, CommandsRunToTheirExitCode) {
    struct Row {
        const char* command;
        const char* out;
        const char* err;
        std::int32_t code;
        const char* log_line;  // a line that must be logged
    };
    constexpr Row rows[] = {
        {"true", "", "", 0, "DEBUG Exit code thread_id=7 code=0"},
        {"echo hi", "hi\n", "", 0, "INFO Received command thread_id=7 command=\"echo hi\""},
        {"echo oops >&2; exit 3", "", "oops\n", 3,
         "WARN Non 0 exit code thread_id=7 command=\"echo oops >&2; exit 3\" code=3"},
        {"exit 255", "", "", 255, "code=255"},
        {"kill -9 $$", "", "", -1, "WARN No exit code thread_id=7 command=\"kill -9 $$\""},
        {"", "", "", 0, "command=\"\""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.command);
        auto o = run_exchange(Command{row.command, std::nullopt});
        expect_regular_end(o, row.code);
        EXPECT_EQ(out_text(o), row.out);
        EXPECT_EQ(err_text(o), row.err);
        EXPECT_NE(log_.text().find(row.log_line), std::string::npos) << log_.text();
    }
}

TEST_F(ExchangeTest, LargeOutputArrivesInOrderInChunks) {
    // 300,000 numbered lines: far more than a pipe holds and than one read takes.
    auto o = run_exchange(Command{"seq 1 300000", std::nullopt});
    expect_regular_end(o, 0);
    std::string expected;
    for (int i = 1; i <= 300000; ++i) expected += std::to_string(i) + "\n";
    EXPECT_EQ(out_text(o), expected);
}

TEST_F(ExchangeTest, RelayLogsEachChunk) {
    auto o = run_exchange(Command{"printf 'hi\\n'", std::nullopt});
    expect_regular_end(o, 0);
    const std::string text = log_.text();
    for (const char* line :
         {"DEBUG read data from stdout thread_id=7 data=3", "TRACE stdout: [104, 105, 10] thread_id=7 data=3",
          "DEBUG event thread_id=7 event=Stdout([104, 105, 10])",
          "DEBUG EOF from stdout, stopping stdout read loop thread_id=7", "DEBUG event thread_id=7 event=Stderr([])"}) {
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
    }
}

TEST_F(ExchangeTest, StdinReachesTheChildAndLaterStdinIsDropped) {
    // The shell keeps the outputs open a while after cat, so the relay is
    // still there to take the late messages.
    auto o = run_exchange(Command{"cat; sleep 0.3", std::nullopt},
                          {{Stdin{bytes("abc")}, StdinEOF{}, Stdin{bytes("late")}, StdinEOF{}}, {}});
    expect_regular_end(o, 0);
    EXPECT_EQ(out_text(o), "abc");
    const std::string text = log_.text();
    EXPECT_NE(text.find("DEBUG read data from stdin thread_id=7 len=4"), std::string::npos) << text;
    EXPECT_NE(text.find("TRACE stdin: [108, 97, 116, 101] thread_id=7 data=[108, 97, 116, 101]"), std::string::npos);
    EXPECT_NE(text.find("event=StdinEOF"), std::string::npos);
}

TEST_F(ExchangeTest, UnexpectedMessagesAreWarnedAboutAndIgnored) {
    auto o = run_exchange(Command{"cat", std::nullopt},
                          {{Command{"ls", std::nullopt}, Exit{4}, Stdin{bytes("x")}, StdinEOF{}}, {}});
    expect_regular_end(o, 0);
    EXPECT_EQ(out_text(o), "x");
    const std::string text = log_.text();
    EXPECT_NE(text.find(" WARN Unexpected event: Some(Command(\"ls\", None))\n"), std::string::npos) << text;
    EXPECT_NE(text.find(" WARN Unexpected event: Some(Exit(4))\n"), std::string::npos) << text;
}

TEST_F(ExchangeTest, FirstMessageMustBeACommand) {
    struct Row {
        const char* name;
        std::optional<Protocol> first;
        const char* chain;
        bool logged;
    };
    const Row rows[] = {
        {"end of stream", std::nullopt, "Failed to read command", true},
        {"stdin first", Stdin{bytes("x")}, "Failed to read command", true},
        {"stdin eof first", StdinEOF{}, "Failed to read command", true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto o = run_exchange(row.first, {{}, [](Socket& s) { s.shutdown(Socket::shutdown_send); }});
        ASSERT_TRUE(o.report.has_value());
        EXPECT_EQ(o.report->chain(), std::vector<std::string>{row.chain});
        EXPECT_TRUE(o.messages.empty());
        EXPECT_NE(log_.text().find("ERROR Failed to read command\n"), std::string::npos);
    }
}

TEST_F(ExchangeTest, UndecodableFramesEndTheExchange) {
    const Bytes lower_case_key = {0x00, 0x00, 0x00, 0x08, 0xa1, 0x66, 's', 't', 'd', 'o', 'u', 't', 0x80};
    // Before the command: nothing is sent and nothing is logged by the exchange.
    const auto send_bad_frame = [&](Socket& s) {
        ::send(s.native_handle(), lower_case_key.data(), lower_case_key.size(), MSG_NOSIGNAL);
    };
    auto before = run_exchange(std::nullopt, {{}, send_bad_frame});
    ASSERT_TRUE(before.report.has_value());
    EXPECT_EQ(before.report->chain(),
              (std::vector<std::string>{"Failed to read command",
                                        "unknown variant `stdout`, expected one of `Command`, `Stdin`, `StdinEOF`, "
                                        "`Stdout`, `Stderr`, `Exit`"}));
    EXPECT_TRUE(before.messages.empty());
    EXPECT_EQ(log_.text().find("Failed to read command\n"), std::string::npos);

    // During the run: no Exit.
    auto during = run_exchange(Command{"sleep 0.2", std::nullopt}, {{}, send_bad_frame});
    ASSERT_TRUE(during.report.has_value());
    EXPECT_EQ(during.report->chain().front(), "Failed to read from stream");
    for (const auto& m : during.messages) EXPECT_FALSE(std::holds_alternative<Exit>(m));
}

// How the client ends its side after its messages.
enum class ClientEnd { stays, half_closes, half_closes_later, closes };

struct EndRow {
    const char* name;
    const char* command;  // $TIDEWIRE_TEST_FILE names a file of the row's own
    std::size_t input;    // random octets sent as Stdin after the Command
    bool stdin_eof;       // StdinEOF after them
    ClientEnd end;
    std::optional<std::int32_t> code;  // the Exit received, or none when the exchange fails
    const char* report;                // how the outer message of its report then begins
    const char* out;                   // the Stdout relayed; nullptr: not checked
    // What the row's file shows once the exchange has ended.
    enum { any, exists, appears, holds_input, names_a_gone_writer } file;
    std::chrono::seconds within;
};

const EndRow end_rows[] = {
    // The child stops taking input: what the client still sends is dropped,
    // and the child's own code and output arrive.
    {"child closes its input early", "exec 0<&-; sleep 0.2; echo out; exit 4", 2u << 20, true, ClientEnd::stays, 4,
     nullptr, "out\n", EndRow::any, 20s},
    {"child exits while input floods in", "exit 3", 5u << 20, true, ClientEnd::stays, 3, nullptr, "", EndRow::any, 20s},
    // Both outputs end first: input flows on to the child until StdinEOF.
    {"outputs closed while input flows", "exec >/dev/null 2>&1; cat > \"$TIDEWIRE_TEST_FILE\"", 3u << 20, true,
     ClientEnd::stays, 0, nullptr, "", EndRow::holds_input, 20s},
    // The client's stream ends its input only: a half-closed client still
    // receives every octet and the code, whenever the command writes.
    {"half-closed after StdinEOF, output before and after", "echo before; sleep 0.3; echo after", 0, true,
     ClientEnd::half_closes_later, 0, nullptr, "before\nafter\n", EndRow::any, 20s},
    {"half-closed client, command writes after it", "sleep 0.3; echo late; touch \"$TIDEWIRE_TEST_FILE\"", 0, false,
     ClientEnd::half_closes, 0, nullptr, "late\n", EndRow::exists, 20s},
    {"half-closed client, bulk writer", "head -c 3000000 /dev/zero && touch \"$TIDEWIRE_TEST_FILE\"", 0, false,
     ClientEnd::half_closes, 0, nullptr, nullptr, EndRow::exists, 20s},
    {"half-closed client, input still unread", "cat > \"$TIDEWIRE_TEST_FILE\"", 100000, false, ClientEnd::half_closes,
     0, nullptr, "", EndRow::holds_input, 20s},
    // A client that has gone ends the exchange at the first send that fails
    // (or at a read its close reset, when output had reached it first): a
    // writer then meets a closed pipe, a silent command runs to its end.
    {"closed client, endless writer", "echo $$ > \"$TIDEWIRE_TEST_FILE\"; exec yes", 0, false, ClientEnd::closes,
     std::nullopt, "Failed to ", nullptr, EndRow::names_a_gone_writer, 20s},
    {"closed client, command writes after it", "sleep 0.3; echo late; sleep 0.3; touch \"$TIDEWIRE_TEST_FILE\"", 0,
     false, ClientEnd::closes, std::nullopt, "Failed to send to stream", nullptr, EndRow::appears, 20s},
    // Its outputs' end messages or its Exit, whichever goes first, fail.
    {"closed client, silent command", "sleep 0.3; touch \"$TIDEWIRE_TEST_FILE\"", 0, false, ClientEnd::closes,
     std::nullopt, "Failed to send ", nullptr, EndRow::exists, 20s},
    // A grandchild holding the pipes does not hold the exchange past the child.
    {"half-closed client, grandchild keeps the pipes", "sleep 3 & echo x", 0, false, ClientEnd::half_closes, 0, nullptr,
     nullptr, EndRow::any, 2s},
};

TEST_F(ExchangeTest, EndsLoseNoDataAndKillNoCommand) {
    std::mt19937 random(7);
    for (const auto& row : end_rows) {
        SCOPED_TRACE(row.name);
        const std::string file = ::testing::TempDir() + "tidewire-end-" + std::to_string(::getpid());
        std::remove(file.c_str());
        const test::ScopedEnv file_env("TIDEWIRE_TEST_FILE", file.c_str());

        std::string input(row.input, '\0');
        for (auto& c : input) c = static_cast<char>(random());
        ClientScript script;
        for (std::size_t at = 0; at < input.size(); at += 1024)
            script.messages.push_back(Stdin{bytes(input.substr(at, 1024))});
        if (row.stdin_eof) script.messages.push_back(StdinEOF{});
        if (row.end == ClientEnd::half_closes) script.then = [](Socket& s) { s.shutdown(Socket::shutdown_send); };
        if (row.end == ClientEnd::half_closes_later) {
            script.then = [](Socket& s) {
                std::this_thread::sleep_for(150ms);
                s.shutdown(Socket::shutdown_send);
            };
        }
        if (row.end == ClientEnd::closes) script.then = [](Socket& s) { s.close(); };

        auto o = run_exchange(Command{row.command, std::nullopt}, std::move(script));
        EXPECT_LT(o.took, row.within);
        if (row.code) {
            ASSERT_FALSE(o.report.has_value()) << o.report->render();
            // Input the server never read does not turn its reply into a reset.
            EXPECT_EQ(o.read_failure, std::nullopt);
            ASSERT_FALSE(o.messages.empty());
            ASSERT_TRUE(std::holds_alternative<Exit>(o.messages.back()));
            EXPECT_EQ(std::get<Exit>(o.messages.back()).code, *row.code);
        } else {
            ASSERT_TRUE(o.report.has_value());
            EXPECT_TRUE(o.report->chain().front().starts_with(row.report)) << o.report->render();
        }
        if (row.out) {
            EXPECT_EQ(out_text(o), row.out);
        }
        // The exchange ends only once the command has: its file is complete.
        std::ifstream written(file, std::ios::binary);
        if (row.file == EndRow::exists) {
            EXPECT_TRUE(written.is_open());
        }
        if (row.file == EndRow::appears) {
            // Written after the exchange ended: the command was left to run.
            for (int i = 0; i < 100 && !written.is_open(); ++i) {
                std::this_thread::sleep_for(20ms);
                written.open(file, std::ios::binary);
            }
            EXPECT_TRUE(written.is_open());
        }
        if (row.file == EndRow::names_a_gone_writer) {
            pid_t writer = 0;
            ASSERT_TRUE(written >> writer);
            // Its pipe closed with the exchange: it ends at its next write.
            const auto running = [writer] {
                const auto entry = test::process_entry(writer);
                return entry && entry->state != 'Z';
            };
            for (int i = 0; i < 250 && running(); ++i) std::this_thread::sleep_for(20ms);
            EXPECT_FALSE(running()) << "the writer still runs";
        }
        if (row.file == EndRow::holds_input) {
            const std::string got{std::istreambuf_iterator<char>(written), {}};
            EXPECT_EQ(got.size(), input.size());
            EXPECT_TRUE(got == input);
        }
        std::remove(file.c_str());
    }
    EXPECT_NE(log_.text().find("DEBUG Child closed stdin, dropping input thread_id=7"), std::string::npos);
    EXPECT_EQ(log_.text().find("Failed to write to child stdin"), std::string::npos);
}

TEST_F(ExchangeTest, BackgroundProcessHoldingThePipesEndsAfterQuietPeriod) {
    auto o = run_exchange(Command{"sleep 3 & echo x", std::nullopt});
    ASSERT_FALSE(o.report.has_value());
    ASSERT_TRUE(std::holds_alternative<Exit>(o.messages.back()));
    EXPECT_EQ(std::get<Exit>(o.messages.back()).code, 0);
    EXPECT_EQ(out_text(o), "x\n");
    EXPECT_LT(o.took, 2500ms);
    const std::string text = log_.text();
    EXPECT_LT(text.find("DEBUG Child exited thread_id=7"),
              text.find("WARN Child exited but still waiting for stdout and stderr thread_id=7"));
    EXPECT_NE(text.find("WARN Child exited but still waiting"), std::string::npos);
}

TEST_F(ExchangeTest, QuietPeriodCountsOnlyOutputThatIsReallyAbsent) {
    // The child exits at once; a grandchild writes later, while every server
    // thread is held up past the quiet period. The output is there when the
    // relay looks again, so it must be relayed, not cut off by the deadline.
    for (int attempt = 0; attempt < 4; ++attempt) {
        SCOPED_TRACE(attempt);
        std::thread hold_up([] {
            std::this_thread::sleep_for(100ms);
            for (int i = 0; i < 2; ++i) asio::post(server_pool(), [] { std::this_thread::sleep_for(1s); });
        });
        auto o = run_exchange(Command{"(sleep 0.3; echo late) & exit 0", std::nullopt});
        hold_up.join();
        expect_regular_end(o, 0);
        EXPECT_EQ(out_text(o), "late\n");
    }
    EXPECT_EQ(log_.text().find("still waiting for stdout and stderr"), std::string::npos) << log_.text();
}

TEST_F(ExchangeTest, LaunchFailuresAreRefusedInBand) {
    {
        auto o = run_exchange(Command{std::string("echo a\0b", 8), std::nullopt});
        ASSERT_FALSE(o.report.has_value());
        ASSERT_EQ(o.messages.size(), 2u);
        EXPECT_EQ(o.messages[0], Protocol(Stderr{bytes("Failed to spawn command: nul byte found in provided data\n")}));
        EXPECT_EQ(o.messages[1], Protocol(Exit{-1}));
        EXPECT_NE(log_.text().find("ERROR Failed to spawn command: Custom {"), std::string::npos) << log_.text();
    }
    {
        const std::string saved = std::getenv("PATH");
        ::setenv("PATH", "/nonexistent", 1);
        auto o = run_exchange(Command{"true", std::nullopt});
        ::setenv("PATH", saved.c_str(), 1);
        ASSERT_EQ(o.messages.size(), 2u);
        EXPECT_EQ(o.messages[0],
                  Protocol(Stderr{bytes("Failed to spawn command: No such file or directory (os error 2)\n")}));
        EXPECT_EQ(o.messages[1], Protocol(Exit{-1}));
        EXPECT_NE(log_.text().find("ERROR Failed to spawn command: Os { code: 2, kind: NotFound"), std::string::npos);
    }
}

TEST_F(ExchangeTest, RefusalWithInputQueuedEndsInAnEndOfStream) {
    ClientScript script;
    for (int i = 0; i < 256; ++i) script.messages.push_back(Stdin{Bytes(1024, 'x')});
    auto o = run_exchange(Command{"cat", std::string("no-such-user-here:root")}, std::move(script));
    ASSERT_FALSE(o.report.has_value()) << o.report->render();
    ASSERT_EQ(o.messages.size(), 2u);
    EXPECT_EQ(o.messages[1], Protocol(Exit{-1}));
    EXPECT_EQ(o.read_failure, std::nullopt);
}

TEST_F(ExchangeTest, AccountsAreLookedUpAndRefused) {
    auto missing = run_exchange(Command{"id", std::string("no-such-user-here:root")});
    ASSERT_EQ(missing.messages.size(), 2u);
    EXPECT_EQ(missing.messages[0],
              Protocol(Stderr{bytes("Failed to set user and group\nether user or group does not exist\n")}));
    EXPECT_EQ(missing.messages[1], Protocol(Exit{-1}));
    EXPECT_NE(log_.text().find("ERROR Failed to set user and group thread_id=7 command=\"id\""), std::string::npos);

    if (::geteuid() != 0) GTEST_SKIP() << "switching accounts needs root";
    auto o = run_exchange(Command{"id -u; id -g; id -G", std::string("nobody:nogroup")});
    expect_regular_end(o, 0);
    EXPECT_EQ(out_text(o), "65534\n65534\n65534\n");
    EXPECT_NE(log_.text().find("INFO Setting user and group thread_id=7 uid=65534 gid=65534 username=\"nobody\" "
                               "groupname=\"nogroup\""),
              std::string::npos)
        << log_.text();
}

TEST_F(ExchangeTest, SlowAccountLookUpsHoldNoWorker) {
    // Three look-ups at once would hold both of the pool's threads if they
    // ran there; a command without an account must not wait for them.
    std::vector<std::future<Outcome>> slow;
    for (int i = 0; i < 3; ++i) {
        slow.push_back(std::async(std::launch::async, [] {
            return run_exchange(Command{"true", std::string(slow_user) + ":ro\not"});
        }));
    }
    std::this_thread::sleep_for(slow_look_up / 4);
    auto quick = run_exchange(Command{"true", std::nullopt});
    expect_regular_end(quick, 0);
    EXPECT_LT(quick.took, slow_look_up / 2);
    for (auto& exchange : slow) {
        const Outcome o = exchange.get();
        ASSERT_EQ(o.messages.size(), 2u);
        EXPECT_EQ(o.messages[1], Protocol(Exit{-1}));
        EXPECT_GE(o.took, slow_look_up);
    }
    // A directory that slow is named in the log, each look-up once.
    const std::string text = log_.text();
    const std::string warning = "WARN User and group look-up is slow thread_id=7 username=\"" + std::string(slow_user) +
                                "\" groupname=\"ro\\not\"\n";
    std::size_t warnings = 0;
    for (auto at = text.find(warning); at != std::string::npos; at = text.find(warning, at + 1)) ++warnings;
    EXPECT_EQ(warnings, slow.size()) << text;
}

TEST_F(ExchangeTest, ClientTextReachesTheLogEscaped) {
    // Control characters in an account name: the look-up's trace line quotes them.
    auto o = run_exchange(Command{"true", std::string("bad\nuser\x1b[31m\r:root")});
    ASSERT_EQ(o.messages.size(), 2u);
    EXPECT_EQ(o.messages[1], Protocol(Exit{-1}));

    // An unknown message name: the report the connection's log line shows.
    const std::string key = "std\nout\x1b[2J";
    // Built by appends: GCC 12 warns wrongly on inserting into a vector
    // made from a short initializer list.
    Bytes frame;
    for (const std::size_t octet :
         {std::size_t{0}, std::size_t{0}, std::size_t{0}, 3 + key.size(), std::size_t{0xa1}, 0x60 + key.size()})
        frame.push_back(static_cast<std::uint8_t>(octet));
    for (const char c : key) frame.push_back(static_cast<std::uint8_t>(c));
    frame.push_back(0x80);
    auto bad = run_exchange(
        std::nullopt, {{}, [&](Socket& s) { ::send(s.native_handle(), frame.data(), frame.size(), MSG_NOSIGNAL); }});
    ASSERT_TRUE(bad.report.has_value());
    const std::string rendered = bad.report->render();
    EXPECT_NE(rendered.find("unknown variant `std\\nout\\u{1b}[2J`"), std::string::npos) << rendered;
    EXPECT_EQ(rendered.find("\n\x1b[2J"), std::string::npos);

    const std::string text = log_.text();
    EXPECT_NE(text.find("TRACE Running getpwnam_r for user \"bad\\nuser\\u{1b}[31m\\r\"\n"), std::string::npos) << text;
    // With colour off, no escape code and no carriage return at all; every
    // line is one of ours.
    EXPECT_EQ(text.find_first_of("\x1b\r"), std::string::npos) << text;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        EXPECT_TRUE(std::regex_search(line, std::regex("^\\d{4}-\\d\\d-\\d\\dT"))) << line;
    }
}

TEST_F(ExchangeTest, LargeStdinDoesNotDeadlock) {
    // cat writes back what it reads: with more data than both pipes hold, the
    // relay must keep reading the output while input waits for the pipe.
    log_.set_level(log::Level::info);
    constexpr std::size_t total = 50u << 20;
    std::mt19937 random(42);
    Bytes input(total);
    for (auto& b : input) b = static_cast<std::uint8_t>(random());
    ClientScript script;
    for (std::size_t at = 0; at < total; at += 1024) {
        script.messages.push_back(Stdin{Bytes(input.begin() + static_cast<std::ptrdiff_t>(at),
                                              input.begin() + static_cast<std::ptrdiff_t>(at + 1024))});
    }
    script.messages.push_back(StdinEOF{});
    auto o = run_exchange(Command{"cat", std::nullopt}, std::move(script), 120s);
    expect_regular_end(o, 0);
    const std::string out = out_text(o);
    ASSERT_EQ(out.size(), total);
    EXPECT_EQ(std::memcmp(out.data(), input.data(), total), 0);
}
