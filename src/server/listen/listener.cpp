// Listeners for the socket URL: parsing it, preparing the socket, serving on it.
#include "tidewire/server/listen/listener.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/core.h>

#include "tidewire/common/fd.hpp"
#include "tidewire/common/result.hpp"
#include "tidewire/server/listen/accept_loop.hpp"
#include "tidewire/server/listen/tls_edge.hpp"
#include "tidewire/server/daemon/blocking.hpp"
#include "tidewire/server/daemon/fatal.hpp"
#include "tidewire/server/daemon/log.hpp"
#include "tidewire/server/daemon/runtime.hpp"
#include "tidewire/server/policy/access.hpp"
#include "tidewire/common/system_error.hpp"
#include "tidewire/url/address.hpp"

namespace tidewire {
namespace {

using url::SocketAddress;

constexpr int listen_backlog = 1024;

// A socket bound to `address`, and listening when asked. With `umask`, the
// bind runs under that mask, and the process's own is put back at once.
Result<UniqueFd, SystemError> open_listener(const SocketAddress& address, bool reuse_address, bool listen,
                                            std::optional<mode_t> umask = std::nullopt) {
    UniqueFd fd(::socket(address.storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd) return SystemError::from_errno(errno);
    const int one = 1;
    if (reuse_address && ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0)
        return SystemError::from_errno(errno);
    const mode_t saved = umask ? ::umask(*umask) : 0;
    const int bound = ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address.storage), address.length);
    const int bind_error = errno;
    if (umask) ::umask(saved);
    if (bound != 0) return SystemError::from_errno(bind_error);
    if (listen && ::listen(fd.get(), listen_backlog) != 0) return SystemError::from_errno(errno);
    return fd;
}

// Makes sure the socket file at `path` has `mode`, for the bits a umask cannot
// give (set-id, sticky) or that a default ACL overrode. The file is taken
// without following a link, and only if it is still a socket of ours: a path
// swapped in its directory never sends the change elsewhere. Blocks: run it
// on the pool. Returns an errno value, 0 on success.
int settle_socket_mode(const std::string& path, mode_t mode) {
#if defined(O_PATH)
    const UniqueFd node(::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!node) return errno;
    struct stat info {};
    if (::fstat(node.get(), &info) != 0) return errno;
    if (S_ISLNK(info.st_mode)) return ELOOP;
    if (!S_ISSOCK(info.st_mode)) return ENOTSOCK;
    if (info.st_uid != ::geteuid()) return EPERM;
    if ((info.st_mode & 07777) == mode) return 0;
    // The descriptor's own entry reaches the file we checked, not the path.
    const std::string own = "/proc/self/fd/" + std::to_string(node.get());
    while (::chmod(own.c_str(), mode) != 0) {
        if (errno != EINTR) return errno;
    }
    return 0;
#else
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return errno;
    if (!S_ISSOCK(info.st_mode)) return S_ISLNK(info.st_mode) ? ELOOP : ENOTSOCK;
    if ((info.st_mode & 07777) == mode) return 0;
    while (::fchmodat(AT_FDCWD, path.c_str(), mode, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != EINTR) return errno;
    }
    return 0;
#endif
}

// Hands the descriptor to the reactor; on failure it is closed here.
template <class Protocol>
[[nodiscard]] Status<std::string> adopt(asio::basic_socket_acceptor<Protocol>& acceptor, const Protocol& protocol,
                                        UniqueFd fd) {
    std::error_code ec;
    acceptor.assign(protocol, fd.get(), ec);
    if (ec) return error_display(ec);
    (void)fd.release();
    return Ok{};
}

// The Unix-domain address of `path`, or the cause of "Failed to bind to socket".
[[nodiscard]] Result<SocketAddress, std::string> unix_address(const std::string& path) {
    auto address = url::unix_socket_address(path);
    if (address.ok()) return address.value();
    switch (address.error()) {
        case url::UnixPathFault::nul: return std::string("paths must not contain interior null bytes");
        case url::UnixPathFault::too_long: return std::string("path must be shorter than SUN_LEN");
        case url::UnixPathFault::empty: return SystemError::from_errno(EINVAL).display();
    }
    return SystemError::from_errno(EINVAL).display();  // every fault is named above
}

// A socket file that nobody listens on is left over from an earlier run and
// goes. Anything else stays, so that the bind fails instead of destroying a
// file or taking over a live server's socket. Blocks: run it on the pool.
void remove_stale_socket(const std::string& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0 || !S_ISSOCK(info.st_mode)) return;
    const auto address = url::unix_socket_address(path);
    if (address.failed()) return;
    UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!probe) return;
    // Refused means no listener. A full backlog (EAGAIN) or an accepted
    // connection means a live one; a probe we may not make proves nothing.
    if (::connect(probe.get(), reinterpret_cast<const sockaddr*>(&address.value().storage), address.value().length) ==
            0 ||
        errno != ECONNREFUSED)
        return;
    (void)::unlink(path.c_str());
}

// Addresses in the resolver's order. Blocks: run it on the blocking pool.
[[nodiscard]] Result<std::vector<SocketAddress>, std::string> lookup(const std::string& host, std::uint16_t port) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &list);
    if (rc != 0) {
        const std::string reason = rc == EAI_SYSTEM ? SystemError::from_errno(errno).display() : ::gai_strerror(rc);
        return "failed to lookup address information: " + reason;
    }
    std::vector<SocketAddress> addresses;
    for (const addrinfo* entry = list; entry != nullptr; entry = entry->ai_next) {
        if (entry->ai_family != AF_INET && entry->ai_family != AF_INET6) continue;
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

// The accept loop runs on the first worker: a connection that stays there
// starts at once on the accepting thread, with no hand-off.
template <class Protocol>
asio::awaitable<void> run_accept_loop(asio::basic_socket_acceptor<Protocol>& listener, TlsEdge* tls,
                                      AccessPolicy* access) {
    co_await asio::co_spawn(worker_executor(), accept_loop(listener, tls, access), asio::use_awaitable);
}

}  // namespace

asio::awaitable<ErrorReport> serve(const ServerArgs& args, AccessPolicy* access) {
    asio::co_spawn(worker_executor(), interrupt_watcher(), fault_on_exception);
    // Beside the accept loop, on its thread: the loop reads what this
    // publishes and never waits for it.
    if (access != nullptr) asio::co_spawn(worker_executor(), access->watch(), fault_on_exception);

    auto parsed = url::parse_url(args.socket);
    if (auto* failure = std::get_if<url::ParseError>(&parsed))
        co_return ErrorReport::wrap("Failed to parse socket url", std::move(failure->text));
    const url::Url& socket_url = std::get<url::Url>(parsed);
    const std::string debug_text = url::url_debug_text(socket_url);
    TW_LOG(log::Level::info, "Parsed url", log::field::debug("parsed_url", debug_text));

    if (socket_url.scheme == "unix") {
        ErrorReport cause = co_await serve_unix(socket_url.path, args.permission, access);
        co_return ErrorReport::wrap("Unix listener failed", std::move(cause));
    }
    if (socket_url.scheme == "tcp") {
        if (!socket_url.host) co_return ErrorReport::msg("Host not found");
        if (!socket_url.port) co_return ErrorReport::msg("Port not found");
        ErrorReport cause = co_await serve_tcp(*socket_url.host, *socket_url.port, nullptr, access);
        co_return ErrorReport::wrap("TCP listener failed", std::move(cause));
    }
    if (socket_url.scheme == "tls") {
        if (!socket_url.host) co_return ErrorReport::msg("Host not found");
        if (!socket_url.port) co_return ErrorReport::msg("Port not found");
        ErrorReport cause = co_await serve_tls(*socket_url.host, *socket_url.port, socket_url.query, access);
        co_return ErrorReport::wrap("TLS listener failed", std::move(cause));
    }
    std::string message = "Unexpected protocol: " + socket_url.scheme;
    TW_LOG(log::Level::error, message, log::field::debug("parsed_url", debug_text));
    co_return ErrorReport::msg(std::move(message));
}

asio::awaitable<ErrorReport> serve_unix(std::string path, std::optional<std::uint32_t> permission,
                                        AccessPolicy* access) {
    co_await run_blocking([&path] { remove_stale_socket(path); });

    TW_LOG(log::Level::info, "Listening on: " + path);

    auto address = unix_address(path);
    if (address.failed()) co_return ErrorReport::wrap("Failed to bind to socket", std::move(address).error());
    // The file is made with the mode asked for: bound under a umask that
    // leaves exactly those bits, so it is never reachable under a looser
    // one. Start-up is the only thread that makes files now. Listening waits
    // until the last bits are in place: connecting before then is refused.
    std::optional<mode_t> mode;
    if (permission) mode = static_cast<mode_t>(*permission & 0xFFFFU);
    auto bound = open_listener(address.value(), false, false,
                               mode ? std::optional<mode_t>(static_cast<mode_t>(~*mode & 0777)) : std::nullopt);
    if (bound.failed()) co_return ErrorReport::wrap("Failed to bind to socket", bound.error().display());

    if (mode) {
        const int error = co_await run_blocking([&path, mode] { return settle_socket_mode(path, *mode); });
        if (error != 0)
            co_return ErrorReport::wrap("Failed to set permissions", SystemError::from_errno(error).display());
    }

    if (::listen(bound.value().get(), listen_backlog) != 0)
        co_return ErrorReport::wrap("Failed to bind to socket", SystemError::from_errno(errno).display());
    asio::local::stream_protocol::acceptor listener(worker_executor());
    if (auto adopted = adopt(listener, asio::local::stream_protocol(), std::move(bound).value()); adopted.failed())
        co_return ErrorReport::wrap("Failed to bind to socket", std::move(adopted).error());

    co_await run_accept_loop(listener, nullptr, access);
    fatal_fault("The accept loop ended");
}

asio::awaitable<ErrorReport> serve_tcp(url::Host host, std::uint16_t port, TlsEdge* tls, AccessPolicy* access) {
    TW_LOG(log::Level::info, fmt::format("Listening on: {}:{}", host.text, port));

    const std::string name = url::resolvable_host(host);
    Result<std::vector<SocketAddress>, std::string> resolution = std::vector<SocketAddress>{};
    if (auto literal = url::literal_address(name, port))
        resolution = std::vector<SocketAddress>{*literal};
    else
        resolution = co_await run_blocking([&name, port] { return lookup(name, port); });
    if (resolution.failed()) co_return ErrorReport::wrap("Failed to bind to socket", std::move(resolution).error());

    asio::ip::tcp::acceptor listener(worker_executor());
    std::string last_error = "could not resolve to any address";
    bool listening = false;
    for (const SocketAddress& address : resolution.value()) {
        auto opened = open_listener(address, true, true);
        if (opened.failed()) {
            last_error = opened.error().display();
            continue;
        }
        const auto protocol = address.storage.ss_family == AF_INET6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4();
        if (auto adopted = adopt(listener, protocol, std::move(opened).value()); adopted.failed()) {
            last_error = std::move(adopted).error();
            continue;
        }
        listening = true;
        break;
    }
    if (!listening) co_return ErrorReport::wrap("Failed to bind to socket", std::move(last_error));

    co_await run_accept_loop(listener, tls, access);
    fatal_fault("The accept loop ended");
}

asio::awaitable<ErrorReport> serve_tls(url::Host host, std::uint16_t port, std::optional<std::string> query,
                                       AccessPolicy* access) {
    // The files are checked before anything binds: a bad one ends start-up
    // without a listener that refuses every handshake.
    auto files = tls_files_from_query(query);
    if (files.failed()) co_return std::move(files).error();
    auto edge = co_await TlsEdge::load(std::move(files).value());
    if (edge.failed()) co_return std::move(edge).error();
    // Beside the accept loop, on its thread: the loop reads what this
    // publishes and never waits for it.
    asio::co_spawn(worker_executor(), edge.value()->watch(), fault_on_exception);
    co_return co_await serve_tcp(std::move(host), port, edge.value().get(), access);
}

}  // namespace tidewire
