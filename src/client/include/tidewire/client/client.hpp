// The tidewire client: run a command on a server and stream its input and output.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/generic/stream_protocol.hpp>

#include "tidewire/common/result.hpp"
#include "tidewire/protocol/protocol.hpp"

namespace tidewire::client {

// One socket type for both Unix-domain and TCP connections.
using Socket = asio::generic::stream_protocol::socket;

// Why the client could not complete an exchange: a readable one-line reason.
struct ClientError {
    std::string text;
};

inline constexpr std::chrono::milliseconds default_connect_timeout{30'000};

// How a connection is made.
struct Options {
    // The longest connecting may take: every address of the URL in turn
    // and, with tls, the handshake and the server's verdict on our
    // certificate. Resolving a host name is bounded by the system's resolver.
    std::chrono::milliseconds connect_timeout = default_connect_timeout;
};

// Connects to a socket URL (unix:///path, unix:relative, tcp://host:port,
// tls://host:port?cert=FILE&key=FILE&ca=FILE[&name=SERVERNAME]), the same
// forms the server listens on. `url` must stay valid until the returned
// awaitable has completed. With tls, the files may come from
// TIDEWIRE_TLS_CERT, TIDEWIRE_TLS_KEY and TIDEWIRE_TLS_CA; the socket is
// one end of a local pair whose other end a task on the calling coroutine's
// executor (through a strand) joins to the TLS connection until the socket
// is closed, so the executor has work until then. Past the connect timeout
// the error says what was still awaited: "connection timed out after 30 s"
// or "no TLS handshake within 30 s".
[[nodiscard]] asio::awaitable<Result<Socket, ClientError>> connect(std::string_view url, Options options = {});

// Where the remote output goes, chunk by chunk, as it arrives.
struct OutputHandlers {
    std::function<void(std::span<const std::uint8_t>)> on_stdout;
    std::function<void(std::span<const std::uint8_t>)> on_stderr;
};

// Produces the remote command's standard input: each call yields the next
// chunk, or nothing at the end (StdinEOF is then sent).
using InputSource = std::function<asio::awaitable<std::optional<protocol::Bytes>>()>;

// Sends Command, streams `input` (nullptr: StdinEOF at once), delivers output,
// and returns the exit code, or an error for a connection that ends without Exit.
// Input and output flow at the same time; once Exit arrives the input side is
// cancelled wherever it waits, including inside `input`. An empty chunk marks
// the end of that output, when the server saw the command close it.
[[nodiscard]] asio::awaitable<Result<std::int32_t, ClientError>> run_exchange(Socket& socket, std::string command,
                                                                              std::optional<std::string> account,
                                                                              InputSource input, OutputHandlers output);

struct RunOptions {
    std::optional<std::string> account;  // "user:group"
    std::string input;                   // standard input of the command
};

struct RunResult {
    std::int32_t code = 0;
    std::string out;
    std::string err;
};

// Blocking: connects (as connect does with `connection`), runs `command` and collects its output.
[[nodiscard]] Result<RunResult, ClientError> run_command(std::string_view url, std::string command,
                                                         const RunOptions& options = {},
                                                         const Options& connection = {});

}  // namespace tidewire::client
