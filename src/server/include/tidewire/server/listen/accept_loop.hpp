// The accept loop, the task of each connection, and the SIGINT watcher.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include <asio/awaitable.hpp>
#include <asio/basic_socket_acceptor.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/local/stream_protocol.hpp>

#include "tidewire/server/exchange/exchange.hpp"
#include "tidewire/server/policy/identity.hpp"
#include "tidewire/server/policy/policy.hpp"

namespace tidewire {

class TlsEdge;
class AccessPolicy;

// The rules a connection was accepted under; none without a policy.
struct AccessGate {
    std::shared_ptr<const Policy> policy;
    const AccountNames* own_account = nullptr;
};

// Accepts for the life of the process; each connection gets the next number
// (wrapping) and a detached task on a strand of its own. With `tls`, each
// connection's task begins with the TLS handshake; with `access`, each runs
// under the rules in force when it was accepted.
template <class Protocol>
asio::awaitable<void> accept_loop(asio::basic_socket_acceptor<Protocol>& listener, TlsEdge* tls = nullptr,
                                  AccessPolicy* access = nullptr);

// Runs the connection's exchange and logs how it ended. Under a policy the
// peer is identified first ("Peer identified"): by `proven`, what its TLS
// handshake proved, or else by its socket's credentials or address.
asio::awaitable<void> connection_task(ExchangeSocket socket, std::uint32_t thread_id, AccessGate gate = {},
                                      std::optional<PeerIdentity> proven = std::nullopt);

// Ends the process with status 0 at the first SIGINT.
asio::awaitable<void> interrupt_watcher();

extern template asio::awaitable<void> accept_loop(asio::basic_socket_acceptor<asio::local::stream_protocol>&, TlsEdge*,
                                                  AccessPolicy*);
extern template asio::awaitable<void> accept_loop(asio::basic_socket_acceptor<asio::ip::tcp>&, TlsEdge*, AccessPolicy*);

}  // namespace tidewire
