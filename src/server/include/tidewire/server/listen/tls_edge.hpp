// The tls scheme's edge: the server's TLS context, kept current as its files change, and each connection's handshake.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ssl/context.hpp>
#include <asio/steady_timer.hpp>

#include "tidewire/common/result.hpp"
#include "tidewire/server/daemon/error_report.hpp"
#include "tidewire/server/exchange/exchange.hpp"
#include "tidewire/tls/context.hpp"

namespace tidewire {

// A handshake that has not completed by then is dropped, so that peers
// without a certificate cannot hold connections.
inline constexpr std::chrono::seconds tls_handshake_timeout{10};

// Connections in their handshake, at most: beyond it the oldest of them is
// closed for each new one, so that peers without a certificate cannot make
// the server hold memory without bound, while a client whose handshake takes
// milliseconds is still served during a flood of slow ones. Connections
// past their handshake do not count.
inline constexpr std::size_t max_pending_handshakes = 256;

// The certificate, key and CA files named by the query of a tls:// URL
// (cert, key and ca, all three, nothing else), or the report why not.
[[nodiscard]] Result<tls::Files, ErrorReport> tls_files_from_query(const std::optional<std::string>& query);

class TlsEdge;
struct PendingHandshake;

// One connection's place among the pending handshakes, given back when the
// handshake ended, either way. Used on the connection's executor.
class HandshakeSlot {
public:
    HandshakeSlot(TlsEdge* edge, std::shared_ptr<PendingHandshake> pending) noexcept;
    HandshakeSlot(HandshakeSlot&& other) noexcept;
    HandshakeSlot& operator=(HandshakeSlot&&) = delete;
    ~HandshakeSlot();

    // The timer that bounds the handshake: closing this connection for a
    // newer one cancels it. False when that has happened already.
    [[nodiscard]] bool watch(asio::steady_timer& deadline) noexcept;
    // Whether the connection was closed for a newer one.
    [[nodiscard]] bool cut() const noexcept;
    void release() noexcept;

private:
    TlsEdge* edge_;
    std::shared_ptr<PendingHandshake> pending_;
};

// The server's TLS context and the files behind it.
class TlsEdge {
public:
    // Loads the files on the blocking pool; the report names the file that failed.
    [[nodiscard]] static asio::awaitable<Result<std::unique_ptr<TlsEdge>, ErrorReport>> load(tls::Files files);

    // The context for a connection just accepted. Never waits: the files
    // are looked at by watch(), apart from accepting.
    [[nodiscard]] const std::shared_ptr<asio::ssl::context>& current() const noexcept { return current_.context; }

    // Looks at the files once a second on the blocking pool; a changed set
    // that can serve becomes current(), one that cannot is reported and the
    // previous one stays. Runs for the life of the process on the executor
    // of the accept loop, the only reader of current().
    [[nodiscard]] asio::awaitable<void> watch();

    // A place for the handshake of a new connection served on `executor`;
    // at the limit, the oldest pending handshake is closed to make room.
    // Called by the accept loop only.
    [[nodiscard]] HandshakeSlot admit(const asio::any_io_executor& executor);

private:
    friend class HandshakeSlot;

    TlsEdge(tls::Files files, tls::LoadedContext loaded);
    void handshake_ended(PendingHandshake& pending) noexcept;

    tls::Files files_;
    tls::LoadedContext current_;
    // The identities last seen, loaded or not: a broken set is reported once.
    tls::FileIdentities seen_;

    std::mutex mutex_;  // the pending handshakes, oldest first, and their counts
    std::list<std::shared_ptr<PendingHandshake>> pending_;
    std::size_t peak_ = 0;          // the most pending since memory was last given back
    std::size_t cut_in_burst_ = 0;  // closed for newer ones since the limit was last reached
    bool limit_reached_ = false;
};

struct AccessGate;

// Runs the handshake, then the exchange over a socket pair joined to the
// TLS stream, and logs how the connection went. `context` is the one the
// connection started with; it lives as long as the connection. Under a
// policy, the peer is who its verified certificate names.
asio::awaitable<void> tls_connection_task(ExchangeSocket socket, std::uint32_t thread_id,
                                          std::shared_ptr<asio::ssl::context> context, HandshakeSlot slot,
                                          AccessGate gate);

}  // namespace tidewire
