// The client's side of tls:// URLs: settings from the query and the environment, contexts, sessions, the handshake.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "tidewire/client/client.hpp"
#include "tidewire/common/result.hpp"
#include "tidewire/tls/context.hpp"
#include "tidewire/url/url.hpp"

namespace tidewire::client::detail {

// The files and the name the server's certificate must match.
struct TlsSettings {
    tls::Files files;
    std::string name;
};

// From the query (cert, key, ca, name), with TIDEWIRE_TLS_CERT, _KEY and
// _CA filling what it leaves out; the name defaults to the URL's host.
[[nodiscard]] Result<TlsSettings, std::string> tls_settings(const std::optional<std::string>& query,
                                                            const url::Host& host);

// A context for the files, shared by connections while the files stay as they are.
class TlsClient;
[[nodiscard]] Result<std::shared_ptr<TlsClient>, std::string> tls_client(const tls::Files& files);

// The handshake on `connected` (a TCP connection to `port`), checking the
// server's certificate against the settings' name; then the socket that
// the caller uses, with the pump started on the calling coroutine's
// executor (through a strand).
[[nodiscard]] asio::awaitable<Result<Socket, std::string>> start_tls(Socket connected, const TlsSettings& settings,
                                                                     std::shared_ptr<TlsClient> client,
                                                                     std::uint16_t port);

}  // namespace tidewire::client::detail
