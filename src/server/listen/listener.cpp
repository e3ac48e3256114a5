// Listeners for the socket URL, the accept loop, connection tasks and the SIGINT watcher.
#include "tidewire/server/listen/listener.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/core.h>

#include "tidewire/server/process/blocking.hpp"
#include "tidewire/server/exchange/exchange.hpp"
#include "tidewire/server/process/fatal.hpp"
#include "tidewire/server/process/log.hpp"
#include "tidewire/server/process/runtime.hpp"
#include "tidewire/server/process/system_error.hpp"
#include "tidewire/common/fd.hpp"

using asio::use_awaitable;
using asio::experimental::as_tuple;

namespace tidewire {
namespace {

constexpr int listen_backlog = 1024;
// Long enough that a process out of descriptors does not spin on a listener
// that stays readable, short enough that serving resumes promptly.
constexpr auto exhausted_pause = std::chrono::milliseconds(50);

// A socket bound (and listening, when asked), or the errno of the step that failed.
struct Opened {
    UniqueFd fd;
    int error = 0;
};

Opened open_listener(int family, const sockaddr* address, socklen_t length, bool reuse_address, bool listen) {
    Opened opened;
    UniqueFd fd(::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd) {
        opened.error = errno;
        return opened;
    }
    const int one = 1;
    if ((reuse_address && ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) ||
        ::bind(fd.get(), address, length) != 0 || (listen && ::listen(fd.get(), listen_backlog) != 0)) {
        opened.error = errno;
        return opened;
    }
    opened.fd = std::move(fd);
    return opened;
}

// Hands the descriptor to the reactor; on failure it is closed here.
template <class Protocol>
[[nodiscard]] std::optional<std::string> adopt(asio::basic_socket_acceptor<Protocol>& acceptor,
                                               const Protocol& protocol, UniqueFd fd) {
    std::error_code ec;
    acceptor.assign(protocol, fd.get(), ec);
    if (ec)
        return error_display(ec);
    (void)fd.release();
    return std::nullopt;
}

// The Unix-domain address of `path`, or the cause of "Failed to bind to socket".
[[nodiscard]] std::variant<sockaddr_un, std::string> unix_address(const std::string& path) {
    if (path.find('\0') != std::string::npos)
        return "paths must not contain interior null bytes";
    sockaddr_un address{};
    if (path.size() >= sizeof address.sun_path)
        return "path must be shorter than SUN_LEN";
    // Linux would bind an empty path to an automatic abstract address; refuse
    // it as a bind of no path at all.
    if (path.empty())
        return SystemError::from_errno(EINVAL).display();
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), path.size());
    return address;
}

[[nodiscard]] socklen_t unix_address_length(const std::string& path) {
    return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
}

// A socket file that nobody listens on is left over from an earlier run and
// goes. Anything else stays, so that the bind fails instead of destroying a
// file or taking over a live server's socket. Blocks: run it on the pool.
void remove_stale_socket(const std::string& path) {
    struct stat info{};
    if (::lstat(path.c_str(), &info) != 0 || !S_ISSOCK(info.st_mode))
        return;
    auto address = unix_address(path);
    if (!std::holds_alternative<sockaddr_un>(address))
        return;
    UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!probe)
        return;
    // Refused means no listener. A full backlog (EAGAIN) or an accepted
    // connection means a live one; a probe we may not make proves nothing.
    if (::connect(probe.get(), reinterpret_cast<const sockaddr*>(&std::get<sockaddr_un>(address)),
                  unix_address_length(path)) == 0 ||
        errno != ECONNREFUSED)
        return;
    (void)::unlink(path.c_str());
}

struct SocketAddress {
    sockaddr_storage storage{};
    socklen_t length = 0;
};

// Addresses in the resolver's order, or the failure's text.
using Resolution = std::variant<std::vector<SocketAddress>, std::string>;

[[nodiscard]] std::optional<SocketAddress> literal_address(const std::string& host, std::uint16_t port) {
    SocketAddress result;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&result.storage);
    if (::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        result.length = sizeof(sockaddr_in);
        return result;
    }
    result = {};
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&result.storage);
    if (::inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        result.length = sizeof(sockaddr_in6);
        return result;
    }
    return std::nullopt;
}

// Blocks in the system resolver: run it on the blocking pool.
[[nodiscard]] Resolution lookup(const std::string& host, std::uint16_t port) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &list);
    if (rc != 0) {
        const std::string reason =
            rc == EAI_SYSTEM ? SystemError::from_errno(errno).display() : ::gai_strerror(rc);
        return "failed to lookup address information: " + reason;
    }
    std::vector<SocketAddress> addresses;
    for (const addrinfo* entry = list; entry != nullptr; entry = entry->ai_next) {
        if (entry->ai_family != AF_INET && entry->ai_family != AF_INET6)
            continue;
        SocketAddress address;
        std::memcpy(&address.storage, entry->ai_addr, entry->ai_addrlen);
        address.length = entry->ai_addrlen;
        if (entry->ai_family == AF_INET)
            reinterpret_cast<sockaddr_in*>(&address.storage)->sin_port = htons(port);
        else
            reinterpret_cast<sockaddr_in6*>(&address.storage)->sin6_port = htons(port);
        addresses.push_back(address);
    }
    ::freeaddrinfo(list);
    return addresses;
}

// Errors after which the listener stays readable while accepting stays
// impossible for a while: retrying at once would only burn CPU.
[[nodiscard]] bool out_of_resources(int error) noexcept {
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

}  // namespace

asio::awaitable<ErrorReport> serve(const ServerArgs& args) {
    asio::co_spawn(worker_executor(), interrupt_watcher(), fault_on_exception);

    auto parsed = url::parse_url(args.socket);
    if (auto* failure = std::get_if<url::ParseError>(&parsed))
        co_return ErrorReport::wrap("Failed to parse socket url", std::move(failure->text));
    const url::Url& socket_url = std::get<url::Url>(parsed);
    const std::string debug_text = url::url_debug_text(socket_url);
    TW_LOG(log::Level::info, "Parsed url", log::field::debug("parsed_url", debug_text));

    if (socket_url.scheme == "unix") {
        ErrorReport cause = co_await serve_unix(socket_url.path, args.permission);
        co_return ErrorReport::wrap("Unix listener failed", std::move(cause));
    }
    if (socket_url.scheme == "tcp") {
        if (!socket_url.host)
            co_return ErrorReport::msg("Host not found");
        if (!socket_url.port)
            co_return ErrorReport::msg("Port not found");
        ErrorReport cause = co_await serve_tcp(*socket_url.host, *socket_url.port);
        co_return ErrorReport::wrap("TCP listener failed", std::move(cause));
    }
    std::string message = "Unexpected protocol: " + socket_url.scheme;
    TW_LOG(log::Level::error, message, log::field::debug("parsed_url", debug_text));
    co_return ErrorReport::msg(std::move(message));
}

asio::awaitable<ErrorReport> serve_unix(std::string path, std::optional<std::uint32_t> permission) {
    co_await run_blocking([&path] { remove_stale_socket(path); });

    TW_LOG(log::Level::info, "Listening on: " + path);

    auto address = unix_address(path);
    if (auto* cause = std::get_if<std::string>(&address))
        co_return ErrorReport::wrap("Failed to bind to socket", std::move(*cause));
    // Bound but not listening until the mode is in place: connecting before
    // then is refused, so the socket is never reachable under a looser mode
    // than asked for, whatever the umask.
    Opened opened = open_listener(AF_UNIX, reinterpret_cast<const sockaddr*>(&std::get<sockaddr_un>(address)),
                                  unix_address_length(path), false, false);
    if (opened.error != 0)
        co_return ErrorReport::wrap("Failed to bind to socket", SystemError::from_errno(opened.error).display());

    if (permission) {
        const auto mode = static_cast<mode_t>(*permission & 0xFFFFU);
        const int error = co_await run_blocking([&path, mode] {
            while (::chmod(path.c_str(), mode) != 0) {
                if (errno != EINTR)
                    return errno;
            }
            return 0;
        });
        if (error != 0)
            co_return ErrorReport::wrap("Failed to set permissions", SystemError::from_errno(error).display());
    }

    if (::listen(opened.fd.get(), listen_backlog) != 0)
        co_return ErrorReport::wrap("Failed to bind to socket", SystemError::from_errno(errno).display());
    asio::local::stream_protocol::acceptor listener(co_await asio::this_coro::executor);
    if (auto cause = adopt(listener, asio::local::stream_protocol(), std::move(opened.fd)))
        co_return ErrorReport::wrap("Failed to bind to socket", std::move(*cause));

    co_await accept_loop(listener);
    fatal_fault("The accept loop ended");
}

asio::awaitable<ErrorReport> serve_tcp(url::Host host, std::uint16_t port) {
    TW_LOG(log::Level::info, fmt::format("Listening on: {}:{}", host.text, port));

    const std::string name = url::resolvable_host(host);
    Resolution resolution;
    if (auto literal = literal_address(name, port))
        resolution = std::vector<SocketAddress>{*literal};
    else
        resolution = co_await run_blocking([&name, port] { return lookup(name, port); });
    if (auto* failure = std::get_if<std::string>(&resolution))
        co_return ErrorReport::wrap("Failed to bind to socket", std::move(*failure));

    asio::ip::tcp::acceptor listener(co_await asio::this_coro::executor);
    std::string last_error = "could not resolve to any address";
    bool listening = false;
    for (const SocketAddress& address : std::get<std::vector<SocketAddress>>(resolution)) {
        const int family = address.storage.ss_family;
        Opened opened =
            open_listener(family, reinterpret_cast<const sockaddr*>(&address.storage), address.length, true, true);
        if (opened.error != 0) {
            last_error = SystemError::from_errno(opened.error).display();
            continue;
        }
        const auto protocol = family == AF_INET6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4();
        if (auto failure = adopt(listener, protocol, std::move(opened.fd))) {
            last_error = std::move(*failure);
            continue;
        }
        listening = true;
        break;
    }
    if (!listening)
        co_return ErrorReport::wrap("Failed to bind to socket", std::move(last_error));

    co_await accept_loop(listener);
    fatal_fault("The accept loop ended");
}

template <class Protocol>
asio::awaitable<void> accept_loop(asio::basic_socket_acceptor<Protocol>& listener) {
    std::error_code ec;
    // Unix-domain and TCP connections share one exchange over a generic socket.
    const asio::generic::stream_protocol protocol(listener.local_endpoint(ec).protocol());
    asio::steady_timer pause(co_await asio::this_coro::executor);
    std::uint32_t thread_id = 0;

    for (;;) {
        const int fd = ::accept4(listener.native_handle(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            // Failed accepts leave no trace and use no number.
            const int error = errno;
            if (error == EAGAIN || error == EWOULDBLOCK) {
                auto [wait_ec] =
                    co_await listener.async_wait(asio::socket_base::wait_read, as_tuple(use_awaitable));
                (void)wait_ec;
            } else if (out_of_resources(error)) {
                pause.expires_after(exhausted_pause);
                auto [wait_ec] = co_await pause.async_wait(as_tuple(use_awaitable));
                (void)wait_ec;
            }
            continue;
        }

        // Everything of one connection runs on its own strand of the workers.
        auto strand = asio::make_strand(worker_executor());
        ExchangeSocket socket(strand);
        socket.assign(protocol, fd, ec);
        if (ec) {
            ::close(fd);
            continue;
        }
        TW_LOG(log::Level::info, "Accepted connection", log::field::num("thread_id", thread_id));
        asio::co_spawn(strand, connection_task(std::move(socket), thread_id), fault_on_exception);
        ++thread_id;
    }
}

asio::awaitable<void> connection_task(ExchangeSocket socket, std::uint32_t thread_id) {
    std::optional<ErrorReport> failure = co_await command_exchange(std::move(socket), thread_id);
    if (failure) {
        TW_LOG(log::Level::error, "Thread panicked", log::field::num("thread_id", thread_id),
               log::field::debug("e", failure->render()));
    } else {
        TW_LOG(log::Level::info, "Thread finished", log::field::num("thread_id", thread_id));
    }
    TW_LOG(log::Level::info, "Connection closed", log::field::num("thread_id", thread_id));
}

asio::awaitable<void> interrupt_watcher() {
    asio::signal_set signals(co_await asio::this_coro::executor);
    std::error_code ec;
    signals.add(SIGINT, ec);
    if (ec)
        fatal_fault("Failed to listen for ctrl-c: " + SystemError::from_errno(ec.value()).debug());
    auto [wait_ec, signal] = co_await signals.async_wait(as_tuple(use_awaitable));
    (void)signal;
    if (wait_ec)
        fatal_fault("Failed to listen for ctrl-c: " + SystemError::from_errno(wait_ec.value()).debug());
    // Nothing is drained or removed: the system closes every socket, and the
    // socket file stays for the next start to replace.
    std::fflush(stdout);
    ::_exit(0);
}

template asio::awaitable<void> accept_loop(asio::basic_socket_acceptor<asio::local::stream_protocol>&);
template asio::awaitable<void> accept_loop(asio::basic_socket_acceptor<asio::ip::tcp>&);

}  // namespace tidewire
