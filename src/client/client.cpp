// The tidewire client: connecting to a socket URL and running one command exchange.
#include "tidewire/client/client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <exception>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

// The protocol's own UTF-8 check: the server refuses a command that is not
// UTF-8 by closing the connection, so the client says why before sending.
#include "tidewire/common/exception_text.hpp"
#include "tidewire/common/utf8.hpp"
#include "tidewire/protocol/frame_reader.hpp"
#include "tidewire/protocol/frame_writer.hpp"
#include "tidewire/protocol/io_text.hpp"
#include "tidewire/url/address.hpp"
#include "tidewire/url/url.hpp"
#include "tls_connect.hpp"

namespace tidewire::client {

using asio::awaitable;
using protocol::Bytes;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

// Input is cut into Stdin messages of at most this size: the server writes one
// message to the child in one go, so smaller messages keep it responsive.
constexpr std::size_t stdin_message_size = 64 * 1024;

using url::SocketAddress;

// The server binds the serialized path as it stands (still percent-encoded),
// so the client connects to exactly that text.
[[nodiscard]] Result<SocketAddress, std::string> unix_address(const std::string& path) {
    auto address = url::unix_socket_address(path);
    if (address.ok()) return address.value();
    switch (address.error()) {
        case url::UnixPathFault::empty: return std::string("the socket URL names no path");
        case url::UnixPathFault::nul: return std::string("the socket path holds a NUL character");
        case url::UnixPathFault::too_long: return std::string("the socket path is too long");
    }
    return std::string("the socket path is unusable");  // every fault is named above
}

// A literal host as it is; a name through the system resolver, which Asio
// runs off the calling thread.
[[nodiscard]] awaitable<Result<std::vector<SocketAddress>, std::string>> tcp_addresses(const url::Host& host,
                                                                                       std::uint16_t port) {
    const std::string name = url::resolvable_host(host);
    if (auto literal = url::literal_address(name, port)) co_return std::vector<SocketAddress>{*literal};

    asio::ip::tcp::resolver resolver(co_await asio::this_coro::executor);
    const std::string service = std::to_string(port);
    auto [ec, results] =
        co_await resolver.async_resolve(name, service, asio::ip::resolver_base::numeric_service, use_tuple);
    if (ec) co_return "cannot resolve " + name + ": " + ec.message();
    std::vector<SocketAddress> addresses;
    for (const auto& entry : results) {
        SocketAddress address;
        const auto size = std::min<std::size_t>(entry.endpoint().size(), sizeof address.storage);
        std::memcpy(&address.storage, entry.endpoint().data(), size);
        address.length = static_cast<socklen_t>(size);
        addresses.push_back(address);
    }
    if (addresses.empty()) co_return "cannot resolve " + name + ": no addresses";
    co_return addresses;
}

// Connects a fresh socket to `address` without blocking the thread.
[[nodiscard]] awaitable<Result<Socket, std::string>> connect_to(const SocketAddress& address) {
    const int family = address.storage.ss_family;
    const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) co_return protocol::os_error_text(errno);
    Socket socket(co_await asio::this_coro::executor);
    std::error_code ec;
    socket.assign(asio::generic::stream_protocol(family, 0), fd, ec);
    if (ec) {
        ::close(fd);
        co_return ec.message();
    }
    const auto* target = reinterpret_cast<const sockaddr*>(&address.storage);
    asio::steady_timer backoff(co_await asio::this_coro::executor);
    for (;;) {
        if (::connect(fd, target, address.length) == 0) co_return std::move(socket);
        const int error = errno;
        if (error == EAGAIN) {
            // A full Unix-domain backlog: a blocking connect would wait too.
            backoff.expires_after(std::chrono::milliseconds(10));
            (void)co_await backoff.async_wait(use_tuple);
            continue;
        }
        if (error != EINPROGRESS && error != EINTR) co_return protocol::os_error_text(error);
        auto [wait_ec] = co_await socket.async_wait(Socket::wait_write, use_tuple);
        if (wait_ec) co_return wait_ec.message();
        int result = 0;
        socklen_t length = sizeof result;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &result, &length) != 0) result = errno;
        if (result != 0) co_return protocol::os_error_text(result);
        co_return std::move(socket);
    }
}

// Seconds as a person writes them: "30", "0.5".
[[nodiscard]] std::string seconds_text(std::chrono::milliseconds duration) {
    std::array<char, 32> text{};
    std::snprintf(text.data(), text.size(), "%g", std::chrono::duration<double>(duration).count());
    return text.data();
}

// How far connecting got: what a timeout was waiting for.
enum class Stage : std::uint8_t { connecting, handshake };

struct Attempt {
    std::optional<Socket> socket;  // none: `reason` says why
    std::string reason;
};

using Reader = protocol::FrameReader<Socket>;
using Writer = protocol::FrameWriter<Socket>;
using ExchangeResult = Result<std::int32_t, ClientError>;

// Hands output to the handlers until Exit ends the exchange.
[[nodiscard]] awaitable<ExchangeResult> receive(Reader& reader, const OutputHandlers& output) {
    for (;;) {
        protocol::ReadResult item = co_await reader.next_message();
        if (auto* failure = std::get_if<protocol::IoFailure>(&item))
            co_return ClientError{"connection to the server failed: " + failure->text};
        if (std::holds_alternative<protocol::EndOfStream>(item))
            co_return ClientError{"the server closed the connection without an exit code"};
        auto& message = std::get<protocol::Protocol>(item);
        if (auto* out = std::get_if<protocol::Stdout>(&message)) {
            if (output.on_stdout) output.on_stdout(out->data);
        } else if (auto* err = std::get_if<protocol::Stderr>(&message)) {
            if (output.on_stderr) output.on_stderr(err->data);
        } else if (auto* exit = std::get_if<protocol::Exit>(&message)) {
            co_return exit->code;
        } else {
            co_return ClientError{"unexpected message from the server: " + protocol::message_log_text(message)};
        }
    }
}

// Streams the input, then StdinEOF. It never ends by itself: the exchange
// ends when Exit arrives and cancels it, wherever it waits. A failed send is
// not the exchange's end either, since the server's reply may still follow.
// The cancellation is signalled once, to the wait in progress: a wait begun
// after it would never end, so every resumption checks before waiting again.
[[nodiscard]] awaitable<void> send_input(Writer& writer, const InputSource& input) {
    co_await asio::this_coro::throw_if_cancelled(false);
    const auto state = co_await asio::this_coro::cancellation_state;
    const auto executor = co_await asio::this_coro::executor;
    const auto cancelled = [&state] { return state.cancelled() != asio::cancellation_type::none; };

    for (;;) {
        std::optional<Bytes> chunk = co_await input();
        if (cancelled()) co_return;
        Status<protocol::IoFailure> sent = Ok{};
        if (!chunk) {
            const protocol::Protocol eof = protocol::StdinEOF{};
            sent = writer.queue_message(eof);
        } else {
            const std::span<const std::uint8_t> data(*chunk);
            for (std::size_t at = 0; at < data.size() && sent.ok(); at += stdin_message_size)
                sent = writer.queue_data(protocol::DataKind::stdin_data,
                                         data.subspan(at, std::min(stdin_message_size, data.size() - at)));
        }
        if (sent.ok()) sent = co_await writer.flush();
        if (cancelled()) co_return;
        if (sent.failed() || !chunk) break;
        // A source that never waits must not starve the output side.
        co_await asio::post(executor, asio::use_awaitable);
        if (cancelled()) co_return;
    }
    asio::steady_timer idle(executor, asio::steady_timer::time_point::max());
    (void)co_await idle.async_wait(use_tuple);
}

}  // namespace

// GCC 12 can pair Asio's coroutine-frame operator delete with the global
// operator new once it inlines the frames of connect's steps, and warns wrongly.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace {

// Every address in the resolver's order; the last failure is the one told.
// With tls settings, the handshake follows on the first connection.
[[nodiscard]] awaitable<Attempt> connect_any(const std::vector<SocketAddress>& addresses,
                                             const std::optional<detail::TlsSettings>& tls_settings,
                                             std::shared_ptr<detail::TlsClient> tls_client, std::uint16_t port,
                                             Stage& stage) {
    Attempt attempt;
    for (const SocketAddress& address : addresses) {
        auto connected = co_await connect_to(address);
        if (connected.failed()) {
            attempt.reason = std::move(connected).error();
            continue;
        }
        if (!tls_settings) {
            attempt.socket.emplace(std::move(connected).value());
            co_return attempt;
        }
        // A refused handshake is the server's answer, not an address to skip.
        stage = Stage::handshake;
        auto securing = detail::start_tls(std::move(connected).value(), *tls_settings, std::move(tls_client), port);
        auto secured = co_await std::move(securing);
        if (secured.ok())
            attempt.socket.emplace(std::move(secured).value());
        else
            attempt.reason = std::move(secured).error();
        co_return attempt;
    }
    co_return attempt;
}

}  // namespace

awaitable<Result<Socket, ClientError>> connect(std::string_view url_text, Options options) {
    const std::string url(url_text);
    auto parsed = url::parse_url(url);
    if (auto* failure = std::get_if<url::ParseError>(&parsed))
        co_return ClientError{"invalid socket URL '" + url + "': " + failure->text};
    const url::Url& socket_url = std::get<url::Url>(parsed);

    std::vector<SocketAddress> addresses;
    std::string reason;
    // For tls, what the handshake needs; the files are loaded before any connection is made.
    std::optional<detail::TlsSettings> tls_settings;
    std::shared_ptr<detail::TlsClient> tls_client;
    const bool tls = socket_url.scheme == "tls";
    if (socket_url.scheme == "unix") {
        auto address = unix_address(socket_url.path);
        if (address.ok())
            addresses.push_back(address.value());
        else
            reason = std::move(address).error();
    } else if (socket_url.scheme == "tcp" || tls) {
        if (!socket_url.host) {
            reason = "the socket URL names no host";
        } else if (!socket_url.port) {
            reason = "the socket URL names no port";
        } else {
            if (tls) {
                auto settings = detail::tls_settings(socket_url.query, *socket_url.host);
                if (settings.failed()) co_return ClientError{"cannot connect to " + url + ": " + settings.error()};
                auto client = detail::tls_client(settings.value().files);
                if (client.failed()) co_return ClientError{"cannot connect to " + url + ": " + client.error()};
                tls_settings = std::move(settings).value();
                tls_client = std::move(client).value();
            }
            auto resolved = co_await tcp_addresses(*socket_url.host, *socket_url.port);
            if (resolved.ok())
                addresses = std::move(resolved).value();
            else
                reason = std::move(resolved).error();
        }
    } else {
        co_return ClientError{"unsupported socket URL scheme '" + socket_url.scheme + "' (expected unix, tcp or tls)"};
    }

    if (addresses.empty()) co_return ClientError{"cannot connect to " + url + ": " + reason};

    // One clock for all of it: a peer that takes the connection and then
    // never answers the handshake is as stuck as one that drops it.
    Stage stage = Stage::connecting;
    asio::steady_timer deadline(co_await asio::this_coro::executor, options.connect_timeout);
    auto connecting = connect_any(addresses, tls_settings, std::move(tls_client), socket_url.port.value_or(0), stage) ||
                      deadline.async_wait(use_tuple);
    auto raced = co_await std::move(connecting);
    if (raced.index() == 1) {
        const std::string limit = seconds_text(options.connect_timeout);
        switch (stage) {
            case Stage::connecting: reason = "connection timed out after " + limit + " s"; break;
            case Stage::handshake: reason = "no TLS handshake within " + limit + " s"; break;
        }
        co_return ClientError{"cannot connect to " + url + ": " + reason};
    }
    Attempt& attempt = std::get<0>(raced);
    if (attempt.socket) co_return std::move(*attempt.socket);
    co_return ClientError{"cannot connect to " + url + ": " + attempt.reason};
}

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

awaitable<Result<std::int32_t, ClientError>> run_exchange(Socket& socket, std::string command,
                                                          std::optional<std::string> account, InputSource input,
                                                          OutputHandlers output) {
    if (!utf8::is_valid(command)) co_return ClientError{"the command is not valid UTF-8"};
    if (account && !utf8::is_valid(*account)) co_return ClientError{"the account is not valid UTF-8"};

    Reader reader(socket);
    Writer writer(socket);
    const protocol::Protocol command_message = protocol::Command{std::move(command), std::move(account)};
    Status<protocol::IoFailure> sent = writer.queue_message(command_message);
    if (sent.ok() && !input) {
        const protocol::Protocol eof = protocol::StdinEOF{};
        sent = writer.queue_message(eof);
    }
    if (sent.ok()) sent = co_await writer.flush();
    if (sent.failed()) co_return ClientError{"cannot send the command: " + sent.error().text};

    if (!input) co_return co_await receive(reader, output);

    // Input and output flow at the same time: the server relays output while
    // input is still arriving, and a large input sent before reading anything
    // would fill both directions and stall. One strand keeps the two sides
    // off each other's socket calls on a multi-threaded executor.
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    auto group = asio::experimental::make_parallel_group(
        asio::co_spawn(strand, receive(reader, output), asio::experimental::deferred),
        asio::co_spawn(strand, send_input(writer, input), asio::experimental::deferred));
    auto [order, receive_error, result, send_error] =
        co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    if (order[0] == 0) {
        if (receive_error) co_return ClientError{"receiving output failed: " + exception_text(receive_error)};
        co_return std::move(result);
    }
    // The input side ends first only by an exception, from the source.
    co_return ClientError{"reading the input failed: " +
                          (send_error ? exception_text(send_error) : std::string("it ended early"))};
}

Result<RunResult, ClientError> run_command(std::string_view url, std::string command, const RunOptions& options,
                                           const Options& connection) {
    using Outcome = Result<RunResult, ClientError>;
    asio::io_context context;

    // The coroutine borrows the arguments: context.run() below finishes it
    // before any of them goes away.
    auto run = [&]() -> awaitable<Outcome> {
        auto connected = co_await connect(url, connection);
        if (connected.failed()) co_return std::move(connected).error();
        Socket socket = std::move(connected).value();

        RunResult result;
        OutputHandlers output{
            [&result](std::span<const std::uint8_t> data) { result.out.append(data.begin(), data.end()); },
            [&result](std::span<const std::uint8_t> data) { result.err.append(data.begin(), data.end()); },
        };
        InputSource input;
        if (!options.input.empty()) {
            input = [&text = options.input, at = std::size_t{0}]() mutable -> awaitable<std::optional<Bytes>> {
                if (at == text.size()) co_return std::nullopt;
                const std::size_t size = std::min(stdin_message_size, text.size() - at);
                const auto* begin = reinterpret_cast<const std::uint8_t*>(text.data() + at);
                at += size;
                co_return Bytes(begin, begin + size);
            };
        }
        auto exchange = run_exchange(socket, std::move(command), options.account, std::move(input), std::move(output));
        ExchangeResult code = co_await std::move(exchange);
        if (code.failed()) co_return std::move(code).error();
        result.code = code.value();
        co_return std::move(result);
    };

    std::optional<Outcome> outcome;
    std::exception_ptr error;
    asio::co_spawn(context, run(), [&](std::exception_ptr e, Outcome value) {
        error = e;
        if (!e) outcome.emplace(std::move(value));
    });
    context.run();
    if (error) std::rethrow_exception(error);
    return std::move(*outcome);
}

}  // namespace tidewire::client
