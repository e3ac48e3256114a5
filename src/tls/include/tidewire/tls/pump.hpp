// The pump that joins a TLS stream to one end of a local socket pair, so that code above it sees a plain socket.
#pragma once

#include <string>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "tidewire/common/result.hpp"
#include "tidewire/tls/context.hpp"
#include "tidewire/tls/stream.hpp"

namespace tidewire::tls {

// A connected pair of local stream sockets, close-on-exec and non-blocking,
// or the system's reason.
[[nodiscard]] Result<std::pair<Socket, Socket>, std::string> socket_pair(const asio::any_io_executor& executor);

// Copies decrypted data between `stream` (its handshake done) and `near`
// (one end of a socket pair) in both directions until both have ended, then
// closes both. Ends map as on a plain connection:
// - the peer's close_notify, or its end of stream without one, becomes a
//   shutdown of `near`'s sending side: the other end of the pair reads end
//   of stream and may still send;
// - the other end of the pair closing becomes close_notify and the close of
//   the connection, once everything it sent is out (it never half-closes);
// - a peer that is gone (a failed read or write) shuts `near` down both
//   ways, so the other end's next send fails as towards a reset connection.
// A peer that does not take the close_notify within 10 s is cut off. Runs
// its two directions side by side on the calling coroutine's executor,
// which must be one thread or a strand. Data passes through a buffer of
// the thread; a connection holds its own only while a socket is full.
[[nodiscard]] asio::awaitable<void> pump(Stream stream, Socket near);

}  // namespace tidewire::tls
