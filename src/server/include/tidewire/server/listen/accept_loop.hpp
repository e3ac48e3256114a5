// The accept loop, the task of each connection, and the SIGINT watcher.
#pragma once

#include <cstdint>

#include <asio/awaitable.hpp>
#include <asio/basic_socket_acceptor.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/local/stream_protocol.hpp>

#include "tidewire/server/exchange/exchange.hpp"

namespace tidewire {

class TlsEdge;

// Accepts for the life of the process; each connection gets the next number
// (wrapping) and a detached task on a strand of its own. With `tls`, each
// connection's task begins with the TLS handshake.
template <class Protocol>
asio::awaitable<void> accept_loop(asio::basic_socket_acceptor<Protocol>& listener, TlsEdge* tls = nullptr);

// Runs the connection's exchange and logs how it ended.
asio::awaitable<void> connection_task(ExchangeSocket socket, std::uint32_t thread_id);

// Ends the process with status 0 at the first SIGINT.
asio::awaitable<void> interrupt_watcher();

extern template asio::awaitable<void> accept_loop(asio::basic_socket_acceptor<asio::local::stream_protocol>&, TlsEdge*);
extern template asio::awaitable<void> accept_loop(asio::basic_socket_acceptor<asio::ip::tcp>&, TlsEdge*);

}  // namespace tidewire
