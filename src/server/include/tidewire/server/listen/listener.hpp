// The listener named by the socket URL, the accept loop, connection tasks and the SIGINT watcher.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>
#include <asio/basic_socket_acceptor.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/local/stream_protocol.hpp>

#include <tidewire/url/url.hpp>

#include "tidewire/server/process/args.hpp"
#include "tidewire/server/process/error_report.hpp"
#include "tidewire/server/exchange/exchange.hpp"

namespace tidewire {

// Starts the SIGINT watcher, parses the socket URL and serves on it. Returns
// only with the report that ends the process.
[[nodiscard]] asio::awaitable<ErrorReport> serve(const ServerArgs& args);

// Listens on the Unix socket file at `path` (stale file removed first, mode set
// from the low 16 bits of `permission` before the first accept).
[[nodiscard]] asio::awaitable<ErrorReport> serve_unix(std::string path,
                                                      std::optional<std::uint32_t> permission);

// Listens on the first address of `host` that binds.
[[nodiscard]] asio::awaitable<ErrorReport> serve_tcp(url::Host host, std::uint16_t port);

// Accepts for the life of the process; each connection gets the next number
// (wrapping) and a detached task on a strand of its own.
template <class Protocol>
asio::awaitable<void> accept_loop(asio::basic_socket_acceptor<Protocol>& listener);

// Runs the connection's exchange and logs how it ended.
asio::awaitable<void> connection_task(ExchangeSocket socket, std::uint32_t thread_id);

// Ends the process with status 0 at the first SIGINT.
asio::awaitable<void> interrupt_watcher();

extern template asio::awaitable<void> accept_loop(
    asio::basic_socket_acceptor<asio::local::stream_protocol>&);
extern template asio::awaitable<void> accept_loop(asio::basic_socket_acceptor<asio::ip::tcp>&);

}  // namespace tidewire
