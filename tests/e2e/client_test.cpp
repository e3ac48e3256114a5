// The client library and tidewire-run against the real server: output, exit codes, input, refusals, failures.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "support/loopback.hpp"
#include "support/async.hpp"
#include "support/server_process.hpp"
#include "support/text_files.hpp"
#include "support/tls_certs.hpp"
#include "tidewire/client/client.hpp"
#include "tidewire/protocol/protocol.hpp"

using tidewire::test::free_port;
using tidewire::test::random_octets;
using tidewire::test::read_file;
using tidewire::test::replace_all;
using tidewire::test::ServerProcess;
using tidewire::test::SpawnOptions;
using tidewire::test::TempDir;
using tidewire::test::TlsCerts;
using tidewire::test::write_file;
using namespace std::chrono_literals;
namespace client = tidewire::client;
namespace protocol = tidewire::protocol;

extern char** environ;

namespace {

constexpr const char* server_binary = TIDEWIRE_SERVER_BINARY;
constexpr const char* run_binary = TIDEWIRE_RUN_BINARY;

// True once something accepts on `address`: the server logs its address
// before the listener is ready.
bool wait_connectable(const sockaddr* address, socklen_t length) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
        const int fd = ::socket(address->sa_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const bool connected = ::connect(fd, address, length) == 0;
        ::close(fd);
        if (connected) return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

bool wait_unix(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), std::min(path.size(), sizeof address.sun_path - 1));
    return wait_connectable(reinterpret_cast<const sockaddr*>(&address), sizeof address);
}

sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    return address;
}

bool wait_tcp(std::uint16_t port) {
    const sockaddr_in address = loopback(port);
    return wait_connectable(reinterpret_cast<const sockaddr*>(&address), sizeof address);
}

SpawnOptions plain() {
    SpawnOptions options;
    options.env = {"NO_COLOR=1"};
    return options;
}

// How tidewire-run gets its standard input.
enum class Input : std::uint8_t {
    empty_file,  // a regular file holding the data
    pipe,        // a pipe that the test writes and then closes
    open_pipe,   // a pipe that stays open, without data, until tidewire-run ends
    zeros,       // /dev/zero: endless input that never waits
};

struct CliResult {
    int status = -1;  // the exit status, or -1 for any other end
    std::string out;
    std::string err;
};

// Starts tidewire-run with `args` and the given descriptors as its standard
// input, output and error; returns its pid, or -1.
pid_t spawn_cli(const std::vector<std::string>& args, int in, int out, int err) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in, 0);
    posix_spawn_file_actions_adddup2(&actions, out, 1);
    posix_spawn_file_actions_adddup2(&actions, err, 2);
    // The test ignores SIGPIPE for its feeding thread; tidewire-run must not inherit that.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);

    std::vector<char*> argv{const_cast<char*>(run_binary)};
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, run_binary, &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (spawned != 0) {
        ADD_FAILURE() << "cannot start " << run_binary << ": " << std::strerror(spawned);
        return -1;
    }
    return pid;
}

// The wait status of `pid`; one that hangs past `limit` is killed and fails.
int wait_cli(pid_t pid, std::chrono::seconds limit) {
    int wait_status = 0;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (::waitpid(pid, &wait_status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ADD_FAILURE() << "tidewire-run did not end; killed";
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &wait_status, 0);
            break;
        }
        std::this_thread::sleep_for(5ms);
    }
    return wait_status;
}

// Runs tidewire-run with `args`; a run that hangs past `limit` is killed and fails.
CliResult run_cli(const std::vector<std::string>& args, Input input, const std::string& data = {},
                  std::chrono::seconds limit = 60s) {
    TempDir dir;
    const std::string in_path = input == Input::zeros ? std::string("/dev/zero") : dir.file("in");
    if (input != Input::zeros) write_file(in_path, input == Input::empty_file ? data : std::string());
    const int out = ::open(dir.file("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int err = ::open(dir.file("err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    int pipe_fds[2] = {-1, -1};
    int in = -1;
    if (input == Input::empty_file || input == Input::zeros) {
        in = ::open(in_path.c_str(), O_RDONLY | O_CLOEXEC);
    } else {
        EXPECT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
        in = pipe_fds[0];
    }
    const pid_t pid = spawn_cli(args, in, out, err);
    ::close(in);
    ::close(out);
    ::close(err);

    std::thread feeder;
    if (input == Input::pipe) {
        feeder = std::thread([fd = pipe_fds[1], &data] {
            std::string_view rest = data;
            while (!rest.empty()) {
                const ssize_t n = ::write(fd, rest.data(), rest.size());
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) break;
                rest.remove_prefix(static_cast<std::size_t>(n));
            }
            ::close(fd);
        });
    }
    // Without a reader the feeder's writes fail, so it ends either way.
    CliResult result;
    if (pid >= 0) {
        const int wait_status = wait_cli(pid, limit);
        result.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
    }
    if (feeder.joinable()) feeder.join();
    if (input == Input::open_pipe) ::close(pipe_fds[1]);
    result.out = read_file(dir.file("out"));
    result.err = read_file(dir.file("err"));
    return result;
}

// The status tidewire-run gives for a remote code.
int status_of(std::int32_t code) { return code >= 0 && code <= 255 ? code : 255; }

class ClientTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ::signal(SIGPIPE, SIG_IGN); }

    void SetUp() override {
        server_.emplace(server_binary, std::vector<std::string>{url_}, plain());
        ASSERT_TRUE(wait_unix(path_)) << server_->stdout_text() << server_->stderr_text();
    }

    TempDir dir_;
    std::string path_ = dir_.file("s.sock");
    std::string url_ = "unix://" + path_;
    std::optional<ServerProcess> server_;
};

// ---------------------------------------------------------------------------

struct ExchangeRow {
    const char* name;
    const char* account;               // nullptr: none
    bool no_stdin;                     // -n, with a standard input that never ends
    std::array<const char*, 4> words;  // the command, up to the first nullptr
    std::int32_t code;
    const char* out;
    const char* err;
};

constexpr ExchangeRow exchange_rows[] = {
    {"output and error", nullptr, false, {"echo out; echo err >&2"}, 0, "out\n", "err\n"},
    {"exit 3", nullptr, false, {"echo three; exit 3"}, 3, "three\n", ""},
    {"exit 255", nullptr, false, {"exit 255"}, 255, "", ""},
    {"ended by a signal", nullptr, false, {"kill -9 $$"}, -1, "", ""},
    {"terminated after some output",
     nullptr,
     false,
     {"echo some; echo more >&2; kill -TERM $$"},
     -1,
     "some\n",
     "more\n"},
    {"words joined with blanks", nullptr, false, {"printf", "'<%s>'", "a", "b"}, 0, "<a><b>", ""},
    {"options after the url are the command's", nullptr, false, {"printf", "%s", "-n"}, 0, "-n", ""},
    {"-n ends input at once", nullptr, true, {"cat; echo done"}, 0, "done\n", ""},
    {"refused account",
     "nonexistent-tw-user:nonexistent-tw-group",
     false,
     {"echo never"},
     -1,
     "",
     "Failed to set user and group\nether user or group does not exist\n"},
};

constexpr std::string_view no_exit_code_line =
    "tidewire-run: the command was ended by a signal or refused by the server\n";

// The CLI passes output and codes through, and the library's blocking call
// returns the same.
TEST_F(ClientTest, CliAndLibraryAgreeOnOutputAndCode) {
    for (const auto& row : exchange_rows) {
        SCOPED_TRACE(row.name);
        std::vector<std::string> args;
        if (row.account != nullptr) args.insert(args.end(), {"-u", row.account});
        if (row.no_stdin) args.emplace_back("-n");
        args.push_back(url_);
        std::string command;
        for (const char* word : row.words) {
            if (word == nullptr) break;
            args.emplace_back(word);
            command += (command.empty() ? "" : " ") + std::string(word);
        }

        const CliResult cli = run_cli(args, row.no_stdin ? Input::open_pipe : Input::empty_file);
        EXPECT_EQ(cli.status, status_of(row.code));
        EXPECT_EQ(cli.out, row.out);
        // No exit code: the CLI adds one line of its own after what the server sent.
        EXPECT_EQ(cli.err, std::string(row.err) + std::string(row.code == -1 ? no_exit_code_line : ""));

        client::RunOptions options;
        if (row.account != nullptr) options.account = row.account;
        auto outcome = client::run_command(url_, command, options);
        ASSERT_TRUE(std::holds_alternative<client::RunResult>(outcome)) << std::get<client::ClientError>(outcome).text;
        const auto& result = std::get<client::RunResult>(outcome);
        EXPECT_EQ(result.code, row.code);
        EXPECT_EQ(result.out, cli.out);
        EXPECT_EQ(result.err, row.err);
    }
}

TEST_F(ClientTest, DoubleHyphenAfterTheUrlSeparatesTheCommand) {
    const CliResult cli = run_cli({url_, "--", "echo", "hi"}, Input::empty_file);
    EXPECT_EQ(cli.status, 0);
    EXPECT_EQ(cli.out, "hi\n");
}

// Several MB, every octet value, both ways through the server: the input is
// still flowing while output comes back, so a client that sent everything
// before reading would stall.
TEST_F(ClientTest, BinaryInputRoundTripsThroughCat) {
    const std::string data = random_octets(5 * 1024 * 1024 + 7, 20240601);
    struct Case {
        const char* name;
        Input input;
    };
    for (const Case& c : {Case{"pipe", Input::pipe}, Case{"regular file", Input::empty_file}}) {
        SCOPED_TRACE(c.name);
        const CliResult cli = run_cli({url_, "cat"}, c.input, data);
        EXPECT_EQ(cli.status, 0) << cli.err;
        EXPECT_EQ(cli.out.size(), data.size());
        EXPECT_TRUE(cli.out == data) << "output differs from the input";
        EXPECT_EQ(cli.err, "");
    }

    client::RunOptions options;
    options.input = data;
    auto outcome = client::run_command(url_, "cat", options);
    ASSERT_TRUE(std::holds_alternative<client::RunResult>(outcome)) << std::get<client::ClientError>(outcome).text;
    const auto& result = std::get<client::RunResult>(outcome);
    EXPECT_EQ(result.code, 0);
    EXPECT_EQ(result.out.size(), data.size());
    EXPECT_TRUE(result.out == data) << "output differs from the input";
}

// The coroutine API delivers output as it arrives: the input source waits for
// the first line before it yields the answer the command reads.
TEST_F(ClientTest, OutputArrivesWhileInputWaits) {
    asio::io_context context;
    std::string out;
    auto outcome = tidewire::test::run_until_done(
        context, [&]() -> asio::awaitable<std::variant<std::int32_t, client::ClientError>> {
            auto connected = co_await client::connect(url_);
            if (auto* error = std::get_if<client::ClientError>(&connected)) co_return std::move(*error);
            client::Socket socket = std::get<client::Socket>(std::move(connected));

            asio::steady_timer first_line(context, asio::steady_timer::time_point::max());
            int calls = 0;
            client::InputSource input = [&]() -> asio::awaitable<std::optional<protocol::Bytes>> {
                if (calls++ > 0) co_return std::nullopt;
                if (out.find('\n') == std::string::npos)
                    (void)co_await first_line.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
                co_return protocol::Bytes{'y', 'e', 's', '\n'};
            };
            client::OutputHandlers output{[&](std::span<const std::uint8_t> data) {
                                              out.append(data.begin(), data.end());
                                              if (out.find('\n') != std::string::npos) first_line.cancel();
                                          },
                                          nullptr};
            auto exchange = client::run_exchange(socket, "echo ready?; read answer; echo \"got $answer\"", std::nullopt,
                                                 std::move(input), std::move(output));
            co_return co_await std::move(exchange);
        });
    ASSERT_TRUE(std::holds_alternative<std::int32_t>(outcome)) << std::get<client::ClientError>(outcome).text;
    EXPECT_EQ(std::get<std::int32_t>(outcome), 0);
    EXPECT_EQ(out, "ready?\ngot yes\n");
}

// Exit ends the exchange even while the input source still waits for input
// that never comes.
TEST_F(ClientTest, ExitCancelsAWaitingInputSource) {
    const CliResult cli = run_cli({url_, "echo bye"}, Input::open_pipe);
    EXPECT_EQ(cli.status, 0);
    EXPECT_EQ(cli.out, "bye\n");
}

// Exit ends the run while the input side waits in a flush that the server
// does not read (the command reads no input), from endless input that never
// waits and from a pipe that keeps flowing; the library's input side alike.
// Repeated: whether the flush or the input wait is cut short is a race.
TEST_F(ClientTest, ExitEndsTheRunWhileInputIsBlockedOnTheSocket) {
    const std::string command = "exec >/dev/null 2>&1; sleep 0.3; exit 3";
    const std::string flood(8 * 1024 * 1024, 'x');
    struct Case {
        const char* name;
        Input input;
    };
    for (const Case& c : {Case{"/dev/zero", Input::zeros}, Case{"flowing pipe", Input::pipe}}) {
        SCOPED_TRACE(c.name);
        for (int round = 0; round < 4; ++round) {
            const CliResult cli = run_cli({url_, command}, c.input, flood, 15s);
            EXPECT_EQ(cli.status, 3) << cli.err;
        }
    }

    for (int round = 0; round < 4; ++round) {
        asio::io_context context;
        auto outcome = tidewire::test::run_until_done(
            context,
            [&]() -> asio::awaitable<std::variant<std::int32_t, client::ClientError>> {
                auto connected = co_await client::connect(url_);
                if (auto* error = std::get_if<client::ClientError>(&connected)) co_return std::move(*error);
                client::Socket socket = std::get<client::Socket>(std::move(connected));
                client::InputSource endless = []() -> asio::awaitable<std::optional<protocol::Bytes>> {
                    co_return protocol::Bytes(64 * 1024, 0);
                };
                auto exchange = client::run_exchange(socket, command, std::nullopt, std::move(endless), {});
                co_return co_await std::move(exchange);
            },
            15s);
        ASSERT_TRUE(std::holds_alternative<std::int32_t>(outcome)) << std::get<client::ClientError>(outcome).text;
        EXPECT_EQ(std::get<std::int32_t>(outcome), 3);
    }
}

// The near side of a pseudo-terminal, as a shell's terminal is to tidewire-run.
class Terminal {
public:
    Terminal() {
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) return;
        const char* name = ::ptsname(master_);
        if (name != nullptr) slave_ = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    }
    ~Terminal() {
        if (slave_ >= 0) ::close(slave_);
        if (master_ >= 0) ::close(master_);
    }
    Terminal(const Terminal&) = delete;
    Terminal& operator=(const Terminal&) = delete;

    [[nodiscard]] int slave() const noexcept { return slave_; }

private:
    int master_ = -1;
    int slave_ = -1;
};

struct SharedFlagsRow {
    const char* name;
    bool terminal;  // standard input and error on a terminal; else input from a pipe
    const char* command;
    bool close_output;  // the reader of standard output goes away, as `| head -n1` does
    int signal;         // how tidewire-run must end: killed by this signal,
    int status;         // or else with this status
};

constexpr SharedFlagsRow shared_flags_rows[] = {
    {"terminal, killed by SIGPIPE", true, "yes", true, SIGPIPE, 0},
    {"terminal, remote exit", true, "exit 3", false, 0, 3},
    {"pipe, killed by SIGPIPE", false, "yes", true, SIGPIPE, 0},
};

// The file status flags of the descriptions tidewire-run shares with its
// caller are as before after it ends, however it ends: a non-blocking flag
// left on a terminal breaks the shell that owns it.
TEST_F(ClientTest, SharedDescriptorsKeepTheirFlags) {
    for (const auto& row : shared_flags_rows) {
        SCOPED_TRACE(row.name);
        Terminal terminal;
        int in_pipe[2] = {-1, -1};
        int out_pipe[2] = {-1, -1};
        ASSERT_EQ(::pipe2(in_pipe, O_CLOEXEC), 0);
        ASSERT_EQ(::pipe2(out_pipe, O_CLOEXEC), 0);
        int in = in_pipe[0];
        TempDir dir;
        int err = ::open(dir.file("err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (row.terminal) {
            ASSERT_GE(terminal.slave(), 0) << "no pseudo-terminal";
            in = terminal.slave();
            ::close(err);
            err = terminal.slave();
        }
        const int flags_before = ::fcntl(in, F_GETFL);

        const pid_t pid = spawn_cli({url_, row.command}, in, out_pipe[1], err);
        ::close(out_pipe[1]);
        if (!row.terminal) ::close(err);
        if (row.close_output) {
            char first[2] = {};
            EXPECT_EQ(::read(out_pipe[0], first, sizeof first), 2);
            ::close(out_pipe[0]);
        }
        const int wait_status = pid < 0 ? 0 : wait_cli(pid, 15s);
        if (row.signal != 0) {
            EXPECT_TRUE(WIFSIGNALED(wait_status) && WTERMSIG(wait_status) == row.signal) << wait_status;
        } else {
            EXPECT_TRUE(WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == row.status) << wait_status;
        }
        EXPECT_EQ(::fcntl(in, F_GETFL), flags_before);
        EXPECT_EQ(flags_before & O_NONBLOCK, 0);

        if (!row.close_output) ::close(out_pipe[0]);
        ::close(in_pipe[0]);
        ::close(in_pipe[1]);
    }
}

// ---------------------------------------------------------------------------

struct UrlFormRow {
    const char* name;
    const char* server;  // {dir} and {port} are filled in
    const char* client;
    const char* file;  // the server's socket file in {dir}; nullptr for TCP
};

constexpr UrlFormRow url_form_rows[] = {
    {"unix triple slash", "unix://{dir}/s.sock", "unix://{dir}/s.sock", "s.sock"},
    {"unix single slash", "unix://{dir}/s.sock", "unix:{dir}/s.sock", "s.sock"},
    {"unix path kept encoded", "unix://{dir}/a b", "unix://{dir}/a b", "a%20b"},
    {"tcp ipv4 literal", "tcp://127.0.0.1:{port}", "tcp://127.0.0.1:{port}", nullptr},
    {"tcp resolved name", "tcp://127.0.0.1:{port}", "tcp://localhost:{port}", nullptr},
};

TEST(ClientUrlTest, ReachesTheServerAtEveryUrlForm) {
    for (const auto& row : url_form_rows) {
        SCOPED_TRACE(row.name);
        TempDir dir;
        const std::uint16_t port = free_port();
        ASSERT_NE(port, 0);
        const auto fill = [&](std::string text) {
            return replace_all(replace_all(std::move(text), "{dir}", dir.path()), "{port}", std::to_string(port));
        };
        const std::string server_url = fill(row.server);
        ServerProcess server(server_binary, {server_url}, plain());
        ASSERT_TRUE(row.file == nullptr ? wait_tcp(port) : wait_unix(dir.file(row.file)))
            << server.stdout_text() << server.stderr_text();

        auto outcome = client::run_command(fill(row.client), "echo reached");
        ASSERT_TRUE(std::holds_alternative<client::RunResult>(outcome)) << std::get<client::ClientError>(outcome).text;
        EXPECT_EQ(std::get<client::RunResult>(outcome).out, "reached\n");
    }
}

// ---------------------------------------------------------------------------

struct FailureRow {
    const char* name;
    const char* url;  // {dir} and {port} are filled in
    const char* reason;
};

constexpr FailureRow failure_rows[] = {
    {"no socket file", "unix://{dir}/none.sock",
     "cannot connect to unix://{dir}/none.sock: No such file or directory (os error 2)"},
    {"closed tcp port", "tcp://127.0.0.1:{port}",
     "cannot connect to tcp://127.0.0.1:{port}: Connection refused (os error 111)"},
    {"not a url", "/run/x.sock", "invalid socket URL '/run/x.sock': relative URL without a base"},
    {"other scheme", "udp://host:53", "unsupported socket URL scheme 'udp' (expected unix, tcp or tls)"},
    {"tcp without port", "tcp://host", "cannot connect to tcp://host: the socket URL names no port"},
};

// One readable line and status 255 from the CLI; the same text from the library.
TEST(ClientFailureTest, UnreachableServerIsOneLineAndStatus255) {
    for (const auto& row : failure_rows) {
        SCOPED_TRACE(row.name);
        TempDir dir;
        const std::string port = std::to_string(free_port());
        const auto fill = [&](std::string text) {
            return replace_all(replace_all(std::move(text), "{dir}", dir.path()), "{port}", port);
        };
        const std::string reason = fill(row.reason);

        const CliResult cli = run_cli({fill(row.url), "true"}, Input::empty_file);
        EXPECT_EQ(cli.status, 255);
        EXPECT_EQ(cli.out, "");
        EXPECT_EQ(cli.err, "tidewire-run: " + reason + "\n");

        auto outcome = client::run_command(fill(row.url), "true");
        ASSERT_TRUE(std::holds_alternative<client::ClientError>(outcome));
        EXPECT_EQ(std::get<client::ClientError>(outcome).text, reason);
    }
}

// A server that sends some output and hangs up without Exit.
TEST(ClientFailureTest, ConnectionEndingWithoutExitIsAnError) {
    TempDir dir;
    const std::string path = dir.file("fake.sock");
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), path.size());
    ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    std::thread fake([listener] {
        for (int i = 0; i < 2; ++i) {
            const int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection < 0) return;
            char command[256];
            (void)::recv(connection, command, sizeof command, 0);
            protocol::Bytes frame(4);
            const protocol::Protocol partial = protocol::Stdout{{'p', 'a', 'r', 't'}};
            protocol::encode_message(partial, frame);
            const std::size_t size = frame.size() - 4;
            for (int k = 0; k < 4; ++k)
                frame[static_cast<std::size_t>(k)] = static_cast<std::uint8_t>(size >> (24 - 8 * k));
            (void)::send(connection, frame.data(), frame.size(), MSG_NOSIGNAL);
            // End the stream, then take what the client still sends: closing
            // with its StdinEOF unread would reset the connection instead.
            ::shutdown(connection, SHUT_WR);
            while (::recv(connection, command, sizeof command, 0) > 0) {
            }
            ::close(connection);
        }
    });
    const std::string url = "unix://" + path;
    const std::string reason = "the server closed the connection without an exit code";

    const CliResult cli = run_cli({url, "true"}, Input::empty_file);
    EXPECT_EQ(cli.status, 255);
    EXPECT_EQ(cli.out, "part");
    EXPECT_EQ(cli.err, "tidewire-run: " + reason + "\n");

    auto outcome = client::run_command(url, "true");
    ASSERT_TRUE(std::holds_alternative<client::ClientError>(outcome));
    EXPECT_EQ(std::get<client::ClientError>(outcome).text, reason);
    fake.join();
    ::close(listener);
}

// ---------------------------------------------------------------------------

// Descriptors closed when the test ends, however it ends.
struct HeldDescriptors {
    std::vector<int> fds;
    HeldDescriptors() = default;
    HeldDescriptors(const HeldDescriptors&) = delete;
    HeldDescriptors& operator=(const HeldDescriptors&) = delete;
    ~HeldDescriptors() {
        for (const int fd : fds) ::close(fd);
    }
};

// A listener on `address` that never accepts, with listen(2)'s `backlog`.
bool listen_unanswered(const sockaddr* address, socklen_t length, int backlog, HeldDescriptors& held) {
    const int fd = ::socket(address->sa_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    held.fds.push_back(fd);
    return ::bind(fd, address, length) == 0 && ::listen(fd, backlog) == 0;
}

// Queues connections to `address` until one is left waiting, as the next
// client's will be: the kernel drops a TCP SYN to a full backlog, and tells
// a Unix-domain connect to try again.
bool fill_backlog(const sockaddr* address, socklen_t length, HeldDescriptors& held) {
    for (int i = 0; i < 8; ++i) {
        const int fd = ::socket(address->sa_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        held.fds.push_back(fd);
        if (::connect(fd, address, length) == 0) continue;
        if (errno == EAGAIN) return true;
        if (errno != EINPROGRESS) return false;
        pollfd ready{fd, POLLOUT, 0};
        if (::poll(&ready, 1, 200) == 0) return true;
    }
    return false;
}

enum class Silence : std::uint8_t {
    no_handshake,      // TCP connections are taken and never spoken to
    full_tcp_backlog,  // the connect itself never completes
    full_unix_backlog,
};

struct SilentPeerRow {
    const char* name;
    Silence silence;
    const char* reason;  // {seconds} is filled in
};

constexpr SilentPeerRow silent_peer_rows[] = {
    {"tls peer that never answers the handshake", Silence::no_handshake, "no TLS handshake within {seconds} s"},
    {"tcp listener with a full backlog", Silence::full_tcp_backlog, "connection timed out after {seconds} s"},
    {"unix listener with a full backlog", Silence::full_unix_backlog, "connection timed out after {seconds} s"},
};

// Both clients give up when the connect timeout is over, with a reason that
// says what never came; tidewire-run with status 255.
TEST(ClientTimeoutTest, PeerThatNeverAnswersEndsConnectingAfterTheTimeout) {
    const TlsCerts certs;
    for (const auto& row : silent_peer_rows) {
        SCOPED_TRACE(row.name);
        TempDir dir;
        HeldDescriptors held;
        std::string url;
        if (row.silence == Silence::full_unix_backlog) {
            const std::string path = dir.file("full.sock");
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            std::memcpy(address.sun_path, path.data(), path.size());
            const auto* target = reinterpret_cast<const sockaddr*>(&address);
            ASSERT_TRUE(listen_unanswered(target, sizeof address, 0, held)) << std::strerror(errno);
            ASSERT_TRUE(fill_backlog(target, sizeof address, held));
            url = "unix://" + path;
        } else {
            const std::uint16_t port = free_port();
            const sockaddr_in address = loopback(port);
            const auto* target = reinterpret_cast<const sockaddr*>(&address);
            const bool full = row.silence == Silence::full_tcp_backlog;
            ASSERT_TRUE(listen_unanswered(target, sizeof address, full ? 0 : 8, held)) << std::strerror(errno);
            if (full) {
                ASSERT_TRUE(fill_backlog(target, sizeof address, held));
            }
            url = full ? "tcp://127.0.0.1:" + std::to_string(port)
                       : "tls://127.0.0.1:" + std::to_string(port) + "?cert=" + certs.file("client.pem") +
                             "&key=" + certs.file("client.key") + "&ca=" + certs.file("ca.pem");
        }
        const auto reason = [&](std::string_view seconds) {
            return "cannot connect to " + url + ": " + replace_all(row.reason, "{seconds}", std::string(seconds));
        };

        auto start = std::chrono::steady_clock::now();
        const CliResult cli = run_cli({"--connect-timeout", "0.5", url, "true"}, Input::empty_file, {}, 20s);
        EXPECT_GE(std::chrono::steady_clock::now() - start, 500ms);
        EXPECT_EQ(cli.out, "");
        // The library connects as tidewire-run does: one that did not give
        // up would wait for ever, with no process to kill.
        ASSERT_EQ(cli.status, 255);
        ASSERT_EQ(cli.err, "tidewire-run: " + reason("0.5") + "\n");

        start = std::chrono::steady_clock::now();
        auto outcome = client::run_command(url, "true", {}, client::Options{.connect_timeout = 300ms});
        EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
        ASSERT_TRUE(std::holds_alternative<client::ClientError>(outcome));
        EXPECT_EQ(std::get<client::ClientError>(outcome).text, reason("0.3"));
    }
}

// ---------------------------------------------------------------------------

struct ArgumentRow {
    const char* name;
    std::array<const char*, 3> args;  // up to the first nullptr
    const char* reason;
};

constexpr ArgumentRow argument_rows[] = {
    {"nothing", {}, "missing SOCKET_URL"},
    {"no command", {"unix:/tmp/x"}, "missing COMMAND"},
    {"options only", {"-n", "-u", "a:b"}, "missing SOCKET_URL"},
    {"account without value", {"-u"}, "option '-u' needs a value: USER:GROUP"},
    {"unknown short option", {"-x", "unix:/tmp/x", "true"}, "unknown option '-x'"},
    {"unknown long option", {"--user=a:b", "unix:/tmp/x", "true"}, "unknown option '--user=a:b'"},
    {"connect timeout without value", {"--connect-timeout"}, "option '--connect-timeout' needs a value: SECONDS"},
    {"version with a value", {"--version=1"}, "unknown option '--version=1'"},
    {"connect timeout of zero",
     {"--connect-timeout", "0", "unix:/tmp/x"},
     "invalid value '0' for '--connect-timeout': expected seconds above 0 and at most 86400, such as 30 or 0.5"},
    {"connect timeout with an exponent",
     {"--connect-timeout=1e3", "unix:/tmp/x", "true"},
     "invalid value '1e3' for '--connect-timeout': expected seconds above 0 and at most 86400, such as 30 or 0.5"},
    {"connect timeout over a day",
     {"--connect-timeout", "86400.5", "unix:/tmp/x"},
     "invalid value '86400.5' for '--connect-timeout': expected seconds above 0 and at most 86400, such as 30 or 0.5"},
};

TEST(ClientArgumentsTest, BadArgumentsGiveReasonUsageAndStatus255) {
    for (const auto& row : argument_rows) {
        SCOPED_TRACE(row.name);
        std::vector<std::string> args;
        for (const char* arg : row.args) {
            if (arg == nullptr) break;
            args.emplace_back(arg);
        }
        const CliResult cli = run_cli(args, Input::empty_file);
        EXPECT_EQ(cli.status, 255);
        EXPECT_EQ(cli.out, "");
        EXPECT_EQ(cli.err, "tidewire-run: " + std::string(row.reason) +
                               "\nUsage: tidewire-run [-u USER:GROUP] [-n] [--connect-timeout SECONDS] SOCKET_URL "
                               "COMMAND...\n"
                               "Try 'tidewire-run --help' for more information.\n");
    }
}

TEST(ClientArgumentsTest, HelpGoesToStandardOutput) {
    for (const char* flag : {"-h", "--help"}) {
        SCOPED_TRACE(flag);
        const CliResult cli = run_cli({flag}, Input::empty_file);
        EXPECT_EQ(cli.status, 0);
        EXPECT_EQ(
            cli.out.rfind(
                "Usage: tidewire-run [-u USER:GROUP] [-n] [--connect-timeout SECONDS] SOCKET_URL COMMAND...\n", 0),
            0U)
            << cli.out;
        EXPECT_NE(cli.out.find("-u USER:GROUP"), std::string::npos);
        EXPECT_NE(cli.out.find("--connect-timeout SECONDS\n"), std::string::npos);
        EXPECT_EQ(cli.err, "");
    }
}

// Met before the URL, as an option; after it, a word of the command.
TEST(ClientArgumentsTest, VersionGoesToStandardOutput) {
    for (const auto& args : {std::vector<std::string>{"--version"}, std::vector<std::string>{"-n", "--version"},
                             std::vector<std::string>{"--version", "unix:/nonexistent-tw/s", "true"}}) {
        SCOPED_TRACE(args.front());
        const CliResult cli = run_cli(args, Input::empty_file);
        EXPECT_EQ(cli.status, 0);
        EXPECT_EQ(cli.out, "tidewire-run " TIDEWIRE_VERSION "\n");
        EXPECT_EQ(cli.err, "");
    }
}

}  // namespace
