// The accept loop, connection tasks and the SIGINT watcher.
#include "tidewire/server/listen/accept_loop.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <optional>
#include <system_error>

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "tidewire/server/listen/tls_edge.hpp"
#include "tidewire/server/daemon/blocking.hpp"
#include "tidewire/server/daemon/fatal.hpp"
#include "tidewire/server/daemon/log.hpp"
#include "tidewire/server/daemon/runtime.hpp"
#include "tidewire/server/policy/access.hpp"
#include "tidewire/common/system_error.hpp"

using asio::use_awaitable;
using asio::experimental::as_tuple;

namespace tidewire {
namespace {

// Long enough that a process out of descriptors does not spin on a listener
// that stays readable, short enough that serving resumes promptly.
constexpr auto exhausted_pause = std::chrono::milliseconds(50);

// Errors after which the listener stays readable while accepting stays
// impossible for a while: retrying at once would only burn CPU.
[[nodiscard]] bool out_of_resources(int error) noexcept {
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

// The worker counts the connection until its task has ended, before the
// next accept on that worker can run.
asio::awaitable<void> leased_connection([[maybe_unused]] WorkerLease worker, ExchangeSocket socket,
                                        std::uint32_t thread_id, AccessGate gate) {
    co_await connection_task(std::move(socket), thread_id, std::move(gate));
}

asio::awaitable<void> leased_tls_connection([[maybe_unused]] WorkerLease worker, ExchangeSocket socket,
                                            std::uint32_t thread_id, std::shared_ptr<asio::ssl::context> context,
                                            HandshakeSlot slot, AccessGate gate) {
    co_await tls_connection_task(std::move(socket), thread_id, std::move(context), std::move(slot), std::move(gate));
}

// What the kernel says of the peer: its credentials on a Unix socket, with
// the names the databases give them (looked up on the blocking pool, which
// may be slow), or its address.
asio::awaitable<Result<PeerIdentity, ErrorReport>> identify_peer(ExchangeSocket& socket) {
    const int fd = socket.native_handle();
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        co_return ErrorReport::wrap("Failed to identify peer", SystemError::from_errno(errno).display());
    if (address.ss_family == AF_UNIX) {
        ucred credentials{};
        socklen_t size = sizeof credentials;
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0)
            co_return ErrorReport::wrap("Failed to identify peer", SystemError::from_errno(errno).display());
        const uid_t uid = credentials.uid;
        const gid_t gid = credentials.gid;
        co_return PeerIdentity(co_await run_blocking([&uid, &gid] { return resolve_unix_peer(uid, gid); }));
    }
    if (address.ss_family == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
        asio::ip::address_v4::bytes_type octets;
        std::memcpy(octets.data(), &v4.sin_addr, octets.size());
        co_return PeerIdentity(TcpPeer{asio::ip::address_v4(octets), ntohs(v4.sin_port)});
    }
    if (address.ss_family == AF_INET6) {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
        asio::ip::address_v6::bytes_type octets;
        std::memcpy(octets.data(), &v6.sin6_addr, octets.size());
        co_return PeerIdentity(TcpPeer{asio::ip::address_v6(octets, v6.sin6_scope_id), ntohs(v6.sin6_port)});
    }
    co_return ErrorReport::wrap("Failed to identify peer", "unknown address family");
}

}  // namespace

template <class Protocol>
asio::awaitable<void> accept_loop(asio::basic_socket_acceptor<Protocol>& listener, TlsEdge* tls, AccessPolicy* access) {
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
                auto [wait_ec] = co_await listener.async_wait(asio::socket_base::wait_read, as_tuple(use_awaitable));
                (void)wait_ec;
            } else if (out_of_resources(error)) {
                pause.expires_after(exhausted_pause);
                auto [wait_ec] = co_await pause.async_wait(as_tuple(use_awaitable));
                (void)wait_ec;
            }
            continue;
        }

        // Everything of one connection runs on one worker, a single thread:
        // on this one unless another has fewer connections to serve.
        WorkerLease worker = lease_worker();
        ExchangeSocket socket(worker.executor());
        socket.assign(protocol, fd, ec);
        if (ec) {
            ::close(fd);
            continue;
        }
        std::optional<HandshakeSlot> slot;
        if (tls != nullptr) slot.emplace(tls->admit(worker.executor()));
        AccessGate gate;
        if (access != nullptr) gate = AccessGate{access->current(), &access->own_account()};
        TW_LOG(log::Level::info, "Accepted connection", log::field::num("thread_id", thread_id));
        const asio::any_io_executor executor = worker.executor();
        if (slot)
            asio::co_spawn(executor,
                           leased_tls_connection(std::move(worker), std::move(socket), thread_id, tls->current(),
                                                 std::move(*slot), std::move(gate)),
                           fault_on_exception);
        else
            asio::co_spawn(executor,
                           leased_connection(std::move(worker), std::move(socket), thread_id, std::move(gate)),
                           fault_on_exception);
        ++thread_id;
    }
}

asio::awaitable<void> connection_task(ExchangeSocket socket, std::uint32_t thread_id, AccessGate gate,
                                      std::optional<PeerIdentity> proven) {
    std::optional<PeerTrust> trust;
    Status<ErrorReport> outcome = Ok{};
    if (gate.policy) {
        Result<PeerIdentity, ErrorReport> identity = ErrorReport::msg("Failed to identify peer");
        if (proven)
            identity = std::move(*proven);
        else
            identity = co_await identify_peer(socket);
        if (identity.ok()) {
            TW_LOG(log::Level::info, "Peer identified", log::field::num("thread_id", thread_id),
                   log::field::display("identity", identity_text(identity.value())));
            trust.emplace(PeerTrust{std::move(identity).value(), std::move(gate.policy), gate.own_account});
        } else {
            outcome = std::move(identity).error();
        }
    }
    if (outcome.ok()) outcome = co_await command_exchange(std::move(socket), thread_id, trust ? &*trust : nullptr);
    if (outcome.failed()) {
        TW_LOG(log::Level::error, "Thread panicked", log::field::num("thread_id", thread_id),
               log::field::debug("e", outcome.error().render()));
    } else {
        TW_LOG(log::Level::info, "Thread finished", log::field::num("thread_id", thread_id));
    }
    TW_LOG(log::Level::info, "Connection closed", log::field::num("thread_id", thread_id));
}

asio::awaitable<void> interrupt_watcher() {
    asio::signal_set signals(co_await asio::this_coro::executor);
    std::error_code ec;
    signals.add(SIGINT, ec);
    if (ec) fatal_fault("Failed to listen for ctrl-c: " + SystemError::from_errno(ec.value()).debug());
    auto [wait_ec, signal] = co_await signals.async_wait(as_tuple(use_awaitable));
    (void)signal;
    if (wait_ec) fatal_fault("Failed to listen for ctrl-c: " + SystemError::from_errno(wait_ec.value()).debug());
    // Nothing is drained or removed: the system closes every socket, and the
    // socket file stays for the next start to replace.
    std::fflush(stdout);
    ::_exit(0);
}

template asio::awaitable<void> accept_loop(asio::basic_socket_acceptor<asio::local::stream_protocol>&, TlsEdge*,
                                           AccessPolicy*);
template asio::awaitable<void> accept_loop(asio::basic_socket_acceptor<asio::ip::tcp>&, TlsEdge*, AccessPolicy*);

}  // namespace tidewire
