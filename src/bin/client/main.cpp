// tidewire-run: runs one command on a tidewire server, passing standard input, output and error through.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/use_awaitable.hpp>

#include "tidewire/client/client.hpp"
#include "tidewire/common/arg_scanner.hpp"
#include "tidewire/common/fd.hpp"
#include "tidewire/protocol/io_text.hpp"

using asio::awaitable;
using tidewire::write_all;
using tidewire::protocol::Bytes;
namespace client = tidewire::client;

namespace {

// ssh's convention: 255 is the client's own failure, and a remote code that
// does not fit an exit status.
constexpr int failure_status = 255;
constexpr std::size_t read_size = 64 * 1024;

constexpr std::string_view usage =
    "Usage: tidewire-run [-u USER:GROUP] [-n] [--connect-timeout SECONDS] SOCKET_URL COMMAND...\n";
// A longer bound than this is no bound at all for a person waiting.
constexpr double max_connect_seconds = 86400;

constexpr std::string_view help_text =
    "Runs COMMAND on the tidewire server at SOCKET_URL, forwarding standard input\n"
    "and passing the command's standard output and error through as they arrive.\n"
    "The words of COMMAND are joined with blanks and run by the server's shell.\n"
    "\n"
    "Arguments:\n"
    "  SOCKET_URL       unix:///path/to/socket, unix:relative/path, tcp://host:port or\n"
    "                   tls://host:port?cert=FILE&key=FILE&ca=FILE[&name=SERVERNAME]\n"
    "  COMMAND...       the command; options end at SOCKET_URL\n"
    "\n"
    "Options:\n"
    "  -u USER:GROUP    run the command as this user and group\n"
    "  -n               send no standard input: the command reads end of file at once\n"
    "  --connect-timeout SECONDS\n"
    "                   give up when connecting, TLS handshake included, takes longer\n"
    "                   than SECONDS (a decimal number such as 0.5, at most 86400;\n"
    "                   30 by default)\n"
    "  -h, --help       print this help\n"
    "  --version        print the version\n"
    "\n"
    "With tls, cert and key are this client's certificate and key, ca the CA that\n"
    "the server's certificate must chain to, and the server's certificate must\n"
    "match name (by default the URL's host). TIDEWIRE_TLS_CERT, TIDEWIRE_TLS_KEY\n"
    "and TIDEWIRE_TLS_CA fill in what the URL leaves out.\n"
    "\n"
    "Exit status: the command's own status; 255 when the command was ended by a\n"
    "signal or refused by the server, or when tidewire-run itself failed (the\n"
    "connection timed out, say).\n";

struct Args {
    std::optional<std::string> account;
    bool no_stdin = false;
    client::Options connection;
    std::string url;
    std::string command;
};
struct HelpRequest {};
struct VersionRequest {};
struct UsageError {
    std::string text;
};

constexpr tidewire::OptionSpec option_specs[] = {
    {'u', {}, true},               // USER[:GROUP]
    {'n', {}, false},              // no standard input
    {0, "connect-timeout", true},  // SECONDS
    {'h', "help", false},          // no value
    {0, "version", false},         // long form only
};

// Whole milliseconds of a decimal number of seconds ("30", "0.5"); nothing
// for anything else, or a value out of range.
[[nodiscard]] std::optional<std::chrono::milliseconds> parse_seconds(std::string_view text) {
    double seconds = 0;
    const char* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, seconds, std::chars_format::fixed);
    if (error != std::errc{} || stop != end || !(seconds > 0 && seconds <= max_connect_seconds)) return std::nullopt;
    const auto milliseconds = std::chrono::milliseconds(std::llround(seconds * 1000));
    if (milliseconds.count() == 0) return std::nullopt;
    return milliseconds;
}

[[nodiscard]] std::string missing_value_text(const tidewire::OptionSpec& option) {
    if (option.short_name == 'u') return "option '-u' needs a value: USER:GROUP";
    return "option '--" + std::string(option.long_name) + "' needs a value: SECONDS";
}

[[nodiscard]] tidewire::Result<Args, std::variant<HelpRequest, VersionRequest, UsageError>> parse_args(int argc,
                                                                                                       char** argv) {
    using namespace tidewire;
    const std::vector<std::string_view> words(argv + std::min(argc, 1), argv + argc);
    // Options come before SOCKET_URL only: everything after it is the command's.
    // A value may begin with "-", as an account could.
    ArgScanner scanner(words, option_specs,
                       ScanRules{.options_after_positionals = false, .value_may_look_like_option = true});
    Args args;
    for (;;) {
        ScanItem item = scanner.next();
        if (auto* option = std::get_if<ScannedOption>(&item)) {
            const OptionSpec& definition = *option->definition;
            if (definition.short_name == 'h') return HelpRequest{};
            if (definition.long_name == "version") return VersionRequest{};
            if (definition.short_name == 'n') {
                args.no_stdin = true;
            } else if (option->value->empty()) {
                return UsageError{missing_value_text(definition)};
            } else if (definition.short_name == 'u') {
                args.account = std::string(*option->value);
            } else {
                auto timeout = parse_seconds(*option->value);
                if (!timeout)
                    return UsageError{"invalid value '" + std::string(*option->value) +
                                      "' for '--connect-timeout': expected seconds above 0 and at most 86400, "
                                      "such as 30 or 0.5"};
                args.connection.connect_timeout = *timeout;
            }
        } else if (auto* positional = std::get_if<ScannedPositional>(&item)) {
            args.url = std::string(positional->text);
            break;
        } else if (auto* missing = std::get_if<MissingValue>(&item)) {
            return UsageError{missing_value_text(*missing->definition)};
        } else if (auto* unknown = std::get_if<UnknownOption>(&item)) {
            return UsageError{"unknown option '" +
                              std::string(unknown->arg.starts_with("--") ? unknown->arg : unknown->name) + "'"};
        } else if (auto* unexpected = std::get_if<UnexpectedValue>(&item)) {
            return UsageError{"unknown option '--" + std::string(unexpected->definition->long_name) + "=" +
                              std::string(unexpected->value) + "'"};
        } else {
            return UsageError{"missing SOCKET_URL"};  // the end: no URL came
        }
    }
    auto rest = scanner.rest();
    // "URL -- COMMAND..." reads naturally; no shell command starts with "--".
    if (!rest.empty() && rest.front() == "--") rest = rest.subspan(1);
    if (rest.empty()) return UsageError{"missing COMMAND"};
    for (std::size_t i = 0; i < rest.size(); ++i) {
        if (i > 0) args.command += ' ';
        args.command += rest[i];
    }
    return args;
}

void say(std::string_view text) {
    const std::string line = "tidewire-run: " + std::string(text) + "\n";
    (void)write_all(STDERR_FILENO, line);
}

// Copies standard input into `out` until either ends. Blocking reads, so
// standard input keeps the file status flags it shares with the caller.
// SIGPIPE is blocked on this thread only: once the exchange is over and the
// pipe's reader is gone, the copy ends instead of the process.
void pump_stdin(int out) {
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    (void)::pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
    std::array<std::uint8_t, read_size> buffer{};
    for (;;) {
        const ssize_t n = ::read(STDIN_FILENO, buffer.data(), buffer.size());
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                pollfd ready{STDIN_FILENO, POLLIN, 0};
                (void)::poll(&ready, 1, -1);
                continue;
            }
            say("cannot read standard input: " + tidewire::protocol::os_error_text(errno));
            break;
        }
        if (write_all(out, std::as_bytes(std::span(buffer.data(), static_cast<std::size_t>(n)))) != 0) break;
    }
    ::close(out);
}

// Standard input as the exchange's input source. The reactor never waits on
// standard input itself: Asio would make it non-blocking, which a terminal or
// pipe shares with the caller (and keeps if we die of a signal), and a
// device it cannot wait on would block the exchange in a read. A thread
// copies standard input into a pipe of our own instead, and the reactor
// waits on that. The thread is left behind at exit, maybe inside a read.
class StdinSource {
public:
    explicit StdinSource(asio::io_context& context) : pipe_(context) {
        struct stat info {};
        if (::fstat(STDIN_FILENO, &info) != 0) return;  // no standard input at all: as if empty
        int fds[2] = {-1, -1};
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            say("cannot read standard input: " + tidewire::protocol::os_error_text(errno));
            return;
        }
        std::error_code ec;
        pipe_.assign(fds[0], ec);
        if (ec) {
            ::close(fds[0]);
            ::close(fds[1]);
            say("cannot read standard input: " + ec.message());
            return;
        }
        std::thread(pump_stdin, fds[1]).detach();
    }

    [[nodiscard]] bool closed() const noexcept { return !pipe_.is_open(); }

    [[nodiscard]] awaitable<std::optional<Bytes>> next() {
        Bytes buffer(read_size);
        auto [ec, n] =
            co_await pipe_.async_read_some(asio::buffer(buffer), asio::experimental::as_tuple(asio::use_awaitable));
        if (ec || n == 0) co_return std::nullopt;
        buffer.resize(n);
        co_return buffer;
    }

private:
    asio::posix::stream_descriptor pipe_;
};

// Output that cannot be written is dropped after the first failure, which
// is told once; the exchange still runs to its end.
struct OutputSink {
    int fd;
    const char* name;
    bool failed = false;

    void operator()(std::span<const std::uint8_t> data) {
        if (failed || data.empty()) return;
        if (const int error = write_all(fd, std::as_bytes(data)); error != 0) {
            failed = true;
            say(std::string("cannot write to ") + name + ": " + tidewire::protocol::os_error_text(error));
        }
    }
};

[[nodiscard]] awaitable<int> run(asio::io_context& context, Args args) {
    auto connecting = client::connect(args.url, args.connection);
    auto connected = co_await std::move(connecting);
    if (auto* error = std::get_if<client::ClientError>(&connected)) {
        say(error->text);
        co_return failure_status;
    }
    client::Socket socket = std::get<client::Socket>(std::move(connected));

    std::optional<StdinSource> stdin_source;
    client::InputSource input;
    if (!args.no_stdin) {
        stdin_source.emplace(context);
        if (!stdin_source->closed()) input = [&stdin_source] { return stdin_source->next(); };
    }
    OutputSink out{STDOUT_FILENO, "standard output"};
    OutputSink err{STDERR_FILENO, "standard error"};
    client::OutputHandlers output{std::ref(out), std::ref(err)};

    auto exchange = client::run_exchange(socket, std::move(args.command), std::move(args.account), std::move(input),
                                         std::move(output));
    auto result = co_await std::move(exchange);
    if (auto* error = std::get_if<client::ClientError>(&result)) {
        say(error->text);
        co_return failure_status;
    }
    const std::int32_t code = std::get<std::int32_t>(result);
    // Exit -1 carries no reason: a refusal's text came before it as standard
    // error, like any output of a command that was then killed, so this line
    // tells what the status means and repeats none of it.
    if (code == -1) say("the command was ended by a signal or refused by the server");
    if (out.failed || err.failed) co_return failure_status;
    co_return code >= 0 && code <= 255 ? code : failure_status;
}

}  // namespace

int main(int argc, char** argv) {
    auto parsed = parse_args(argc, argv);
    if (parsed.failed() && std::holds_alternative<HelpRequest>(parsed.error())) {
        (void)write_all(STDOUT_FILENO, std::string(usage) + "\n" + std::string(help_text));
        return 0;
    }
    if (parsed.failed() && std::holds_alternative<VersionRequest>(parsed.error())) {
        (void)write_all(STDOUT_FILENO, std::string("tidewire-run ") + TIDEWIRE_VERSION + "\n");
        return 0;
    }
    if (parsed.failed()) {
        say(std::get<UsageError>(parsed.error()).text);
        (void)write_all(STDERR_FILENO, std::string(usage) + "Try 'tidewire-run --help' for more information.\n");
        return failure_status;
    }

    asio::io_context context;
    int status = failure_status;
    asio::co_spawn(context, run(context, std::move(parsed).value()), [&status](std::exception_ptr e, int code) {
        if (!e) {
            status = code;
            return;
        }
        try {
            std::rethrow_exception(e);
        } catch (const std::exception& error) {
            say(error.what());
        } catch (...) {
            say("unknown failure");
        }
    });
    context.run();
    return status;
}
