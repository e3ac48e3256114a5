// The tls scheme's edge: the server's TLS context, kept current as its files change, and each connection's handshake.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>
#include <asio/ssl/context.hpp>

#include "tidewire/common/result.hpp"
#include "tidewire/server/exchange/exchange.hpp"
#include "tidewire/server/daemon/error_report.hpp"
#include "tidewire/tls/context.hpp"

namespace tidewire {

// A handshake that has not completed by then is dropped, so that peers
// without a certificate cannot hold connections.
inline constexpr std::chrono::seconds tls_handshake_timeout{10};

// The certificate, key and CA files named by the query of a tls:// URL
// (cert, key and ca, all three, nothing else), or the report why not.
[[nodiscard]] Result<tls::Files, ErrorReport> tls_files_from_query(const std::optional<std::string>& query);

// The server's TLS context. Files that changed since the last look are
// loaded again for new connections; a set that fails to load is logged and
// the previous one stays.
class TlsEdge {
public:
    // Loads the files on the blocking pool; the report names the file that failed.
    [[nodiscard]] static asio::awaitable<Result<std::unique_ptr<TlsEdge>, ErrorReport>> load(tls::Files files);

    // The context for a connection just accepted. Looks at the files at
    // most once a second, on the blocking pool.
    [[nodiscard]] asio::awaitable<std::shared_ptr<asio::ssl::context>> context_for_next_connection();

private:
    TlsEdge(tls::Files files, tls::LoadedContext loaded);

    tls::Files files_;
    tls::LoadedContext current_;
    // The identities last seen, loaded or not: a broken set is reported once.
    tls::FileIdentities seen_;
    std::chrono::steady_clock::time_point next_look_;
};

// Runs the handshake, then the exchange over a socket pair joined to the
// TLS stream, and logs how the connection went. `context` is the one the
// connection started with; it lives as long as the connection.
asio::awaitable<void> tls_connection_task(ExchangeSocket socket, std::uint32_t thread_id,
                                          std::shared_ptr<asio::ssl::context> context);

}  // namespace tidewire
