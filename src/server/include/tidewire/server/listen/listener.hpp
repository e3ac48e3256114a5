// The listener named by the socket URL: parsing it, preparing the socket, serving on it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "tidewire/server/daemon/args.hpp"
#include "tidewire/server/daemon/error_report.hpp"
#include "tidewire/url/url.hpp"

namespace tidewire {

class AccessPolicy;
class TlsEdge;

// Starts the SIGINT watcher, parses the socket URL and serves on it, every
// command under `access` when there is one. Returns only with the report that
// ends the process.
[[nodiscard]] asio::awaitable<ErrorReport> serve(const ServerArgs& args, AccessPolicy* access = nullptr);

// Listens on the Unix socket file at `path`: a stale socket there is removed
// first, and the mode (the low 16 bits of `permission`) is set before the
// socket listens.
[[nodiscard]] asio::awaitable<ErrorReport> serve_unix(std::string path, std::optional<std::uint32_t> permission,
                                                      AccessPolicy* access = nullptr);

// Listens on the first address of `host` that binds; with `tls`, each
// connection begins with the TLS handshake.
[[nodiscard]] asio::awaitable<ErrorReport> serve_tcp(url::Host host, std::uint16_t port, TlsEdge* tls = nullptr,
                                                     AccessPolicy* access = nullptr);

// Loads the certificate, key and CA that the query names, then listens as
// serve_tcp does, with TLS on every connection.
[[nodiscard]] asio::awaitable<ErrorReport> serve_tls(url::Host host, std::uint16_t port,
                                                     std::optional<std::string> query, AccessPolicy* access = nullptr);

}  // namespace tidewire
