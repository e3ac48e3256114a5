// The tls scheme's edge: loading and reloading the server's TLS files, and each connection's handshake.
#include "tidewire/server/listen/tls_edge.hpp"

#include <arpa/inet.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <ctime>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/core.h>

#include "tidewire/common/text.hpp"
#include "tidewire/server/listen/accept_loop.hpp"
#include "tidewire/server/daemon/blocking.hpp"
#include "tidewire/server/daemon/log.hpp"
#include "tidewire/server/policy/identity.hpp"
#include "tidewire/tls/pump.hpp"
#include "tidewire/tls/stream.hpp"
#include "tidewire/url/url.hpp"

namespace tidewire {
namespace {

using namespace asio::experimental::awaitable_operators;
namespace field = log::field;
using log::Level;

constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);
constexpr auto look_interval = std::chrono::seconds(1);

[[nodiscard]] ErrorReport load_failure(const tls::LoadError& error) {
    switch (error.file) {
        case tls::LoadError::File::certificate: return ErrorReport::wrap("Failed to load certificate", error.reason);
        case tls::LoadError::File::private_key: return ErrorReport::wrap("Failed to load private key", error.reason);
        case tls::LoadError::File::ca: return ErrorReport::wrap("Failed to load CA", error.reason);
    }
    return ErrorReport::wrap("Failed to load CA", error.reason);  // every file is named above
}

// "192.0.2.1:40000", "[2001:db8::1]:40000", or "unknown" once the peer is gone.
[[nodiscard]] std::string peer_address(int fd) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return "unknown";
    char host[INET6_ADDRSTRLEN] = {};
    if (address.ss_family == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(&address);
        ::inet_ntop(AF_INET, &v4->sin_addr, host, sizeof host);
        return fmt::format("{}:{}", host, ntohs(v4->sin_port));
    }
    if (address.ss_family == AF_INET6) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&address);
        ::inet_ntop(AF_INET6, &v6->sin6_addr, host, sizeof host);
        return fmt::format("[{}]:{}", host, ntohs(v6->sin6_port));
    }
    return "unknown";
}

void log_closed(std::uint32_t thread_id) {
    TW_LOG(Level::info, "Connection closed", field::num("thread_id", thread_id));
}

// A flood of this many handshakes or more is worth giving memory back after.
constexpr int trim_after_peak = 64;

// An operator renewing in time hears of it for a month.
constexpr auto expiry_warning = std::chrono::days(30);

[[nodiscard]] std::string utc_text(std::time_t when) {
    std::tm utc{};
    ::gmtime_r(&when, &utc);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
                       utc.tm_hour, utc.tm_min, utc.tm_sec);
}

void warn_if_expiring(const tls::LoadedContext& loaded, const std::string& path) {
    const auto now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    if (loaded.not_after <= now) {
        TW_LOG(Level::warn, "TLS certificate has expired", field::text("file", path),
               field::display("not_after", utc_text(loaded.not_after)));
    } else if (loaded.not_after - now <= std::chrono::duration_cast<std::chrono::seconds>(expiry_warning).count()) {
        TW_LOG(Level::warn, "TLS certificate expires soon", field::text("file", path),
               field::display("not_after", utc_text(loaded.not_after)));
    }
}

}  // namespace

// A connection in its handshake. Its place in the edge's list is kept
// under the edge's mutex; its timer and whether it was closed for a newer
// one belong to its executor.
struct PendingHandshake {
    asio::any_io_executor executor;
    std::list<std::shared_ptr<PendingHandshake>>::iterator position;
    bool listed = false;
    asio::steady_timer* deadline = nullptr;
    bool cut = false;
};

Result<tls::Files, ErrorReport> tls_files_from_query(const std::optional<std::string>& query) {
    std::array<std::optional<std::string>, 3> values;  // cert, key, ca
    constexpr std::array<std::string_view, 3> names = {"cert", "key", "ca"};
    for (auto& [name, value] : url::query_pairs(query.value_or(""))) {
        std::size_t at = 0;
        while (at < names.size() && names[at] != name) ++at;
        if (at == names.size())
            return ErrorReport::msg("Unknown query key: " + text::quoted(name, text::Escape::invisible));
        if (values[at]) return ErrorReport::msg("Repeated query key: " + std::string(names[at]));
        values[at] = std::move(value);
    }
    for (std::size_t at = 0; at < names.size(); ++at) {
        if (!values[at]) return ErrorReport::msg("Missing query key: " + std::string(names[at]));
    }
    return tls::Files{std::move(*values[0]), std::move(*values[1]), std::move(*values[2])};
}

TlsEdge::TlsEdge(tls::Files files, tls::LoadedContext loaded)
    : files_(std::move(files)), current_(std::move(loaded)), seen_(current_.identities) {}

asio::awaitable<Result<std::unique_ptr<TlsEdge>, ErrorReport>> TlsEdge::load(tls::Files files) {
    auto loaded = co_await run_blocking([&files] { return tls::load_context(tls::Role::server, files); });
    if (loaded.failed()) co_return load_failure(loaded.error());
    warn_if_expiring(loaded.value(), files.cert);
    co_return std::unique_ptr<TlsEdge>(new TlsEdge(std::move(files), std::move(loaded).value()));
}

asio::awaitable<void> TlsEdge::watch() {
    struct Look {
        tls::FileIdentities identities;
        std::optional<Result<tls::LoadedContext, tls::LoadError>> loaded;  // only when something changed
    };
    asio::steady_timer tick(co_await asio::this_coro::executor);
    for (;;) {
        tick.expires_after(look_interval);
        (void)co_await tick.async_wait(use_tuple);
        // Only this loop writes files_ and seen_, and it waits meanwhile.
        Look look = co_await run_blocking([this] {
            Look result{tls::identify(files_), std::nullopt};
            if (result.identities != seen_) result.loaded = tls::load_context(tls::Role::server, files_);
            return result;
        });
        if (!look.loaded) continue;
        if (look.loaded->failed()) {
            seen_ = look.identities;
            const ErrorReport report = load_failure(look.loaded->error());
            TW_LOG(Level::error, "Failed to reload TLS files", field::debug("e", report.render()));
            continue;
        }
        current_ = std::move(*look.loaded).value();
        seen_ = current_.identities;
        TW_LOG(Level::info, "Reloaded TLS files");
        warn_if_expiring(current_, files_.cert);
    }
}

HandshakeSlot TlsEdge::admit(const asio::any_io_executor& executor) {
    auto pending = std::make_shared<PendingHandshake>();
    pending->executor = executor;
    std::shared_ptr<PendingHandshake> oldest;
    bool burst_began = false;
    std::size_t burst_ended_after = 0;
    {
        const std::lock_guard lock(mutex_);
        if (pending_.size() >= max_pending_handshakes) {
            oldest = std::move(pending_.front());
            pending_.pop_front();
            oldest->listed = false;
            burst_began = !std::exchange(limit_reached_, true);
            ++cut_in_burst_;
        } else if (limit_reached_) {
            limit_reached_ = false;
            burst_ended_after = std::exchange(cut_in_burst_, 0);
        }
        pending->position = pending_.insert(pending_.end(), pending);
        pending->listed = true;
        peak_ = std::max(peak_, pending_.size());
    }
    if (oldest) {
        // Its timer lives on its own thread: the close is handed over there.
        asio::post(oldest->executor, [oldest] {
            oldest->cut = true;
            if (oldest->deadline != nullptr) oldest->deadline->cancel();
        });
    }
    if (burst_began)
        TW_LOG(Level::warn, "Too many TLS handshakes in progress, closing the oldest",
               field::num("limit", max_pending_handshakes));
    if (burst_ended_after > 0)
        TW_LOG(Level::info, "TLS handshakes below their limit again", field::num("closed", burst_ended_after));
    return HandshakeSlot(this, std::move(pending));
}

void TlsEdge::handshake_ended(PendingHandshake& pending) noexcept {
    bool trim = false;
    {
        const std::lock_guard lock(mutex_);
        if (pending.listed) {
            pending_.erase(pending.position);
            pending.listed = false;
        }
        // The last of a flood: what its handshakes took goes back to the
        // system, which the allocator's arenas would otherwise keep.
        if (pending_.empty() && peak_ >= trim_after_peak) {
            peak_ = 0;
            trim = true;
        }
    }
#if defined(__GLIBC__)
    if (trim) asio::post(blocking_executor(), [] { ::malloc_trim(0); });
#else
    (void)trim;
#endif
}

HandshakeSlot::HandshakeSlot(TlsEdge* edge, std::shared_ptr<PendingHandshake> pending) noexcept
    : edge_(edge), pending_(std::move(pending)) {}

HandshakeSlot::HandshakeSlot(HandshakeSlot&& other) noexcept
    : edge_(std::exchange(other.edge_, nullptr)), pending_(std::move(other.pending_)) {}

HandshakeSlot::~HandshakeSlot() { release(); }

bool HandshakeSlot::watch(asio::steady_timer& deadline) noexcept {
    pending_->deadline = &deadline;
    return !pending_->cut;
}

bool HandshakeSlot::cut() const noexcept { return pending_ != nullptr && pending_->cut; }

void HandshakeSlot::release() noexcept {
    if (edge_ == nullptr) return;
    pending_->deadline = nullptr;
    std::exchange(edge_, nullptr)->handshake_ended(*pending_);
}

asio::awaitable<void> tls_connection_task(ExchangeSocket socket, std::uint32_t thread_id,
                                          std::shared_ptr<asio::ssl::context> context, HandshakeSlot slot,
                                          AccessGate gate) {
    const std::string peer = peer_address(socket.native_handle());
    asio::steady_timer deadline(socket.get_executor(), tls_handshake_timeout);
    // The timer outlives the slot's hold on it on every path.
    const auto failed = [&](std::string_view reason) {
        slot.release();
        TW_LOG(Level::warn, "TLS handshake failed", field::num("thread_id", thread_id), field::display("peer", peer),
               field::text("reason", reason));
        log_closed(thread_id);
    };
    const auto gave_up = [&] {
        return slot.cut() ? fmt::format("closed for a newer handshake: {} were pending", max_pending_handshakes)
                          : fmt::format("no handshake within {} s", tls_handshake_timeout.count());
    };
    if (!slot.watch(deadline)) {
        failed(gave_up());
        co_return;
    }

    // A peer that has sent nothing costs its socket: the TLS state is made
    // once its first octets are there.
    auto first = socket.async_wait(ExchangeSocket::wait_read, use_tuple) || deadline.async_wait(use_tuple);
    if (auto came = co_await std::move(first); came.index() == 1) {
        failed(gave_up());
        co_return;
    }
    tls::Stream stream(std::move(socket), *context);
    auto handshake = stream.handshake(tls::Role::server) || deadline.async_wait(use_tuple);
    auto done = co_await std::move(handshake);
    std::string failure;
    if (done.index() == 1) {
        failure = gave_up();
    } else if (auto& shaken = std::get<0>(done); shaken.failed()) {
        failure = std::move(shaken).error();
    } else if (!tls::resumed_certificate_is_current(stream.native_handle())) {
        // The session goes: the client's next attempt is a full handshake,
        // which its certificate no longer passes.
        SSL_CTX_remove_session(context->native_handle(), SSL_get_session(stream.native_handle()));
        failure = "the certificate of the resumed session is no longer valid";
    }
    if (!failure.empty()) {
        failed(failure);
        co_return;
    }
    slot.release();
    TW_LOG(Level::info, "TLS client authenticated", field::num("thread_id", thread_id),
           field::text("subject", tls::peer_subject(stream.native_handle())),
           field::display("resumed", SSL_session_reused(stream.native_handle()) == 1 ? "true" : "false"));

    std::optional<PeerIdentity> identity;
    if (gate.policy) {
        auto named = certificate_peer(SSL_get0_peer_certificate(stream.native_handle()));
        if (named.failed()) {
            const ErrorReport report = ErrorReport::wrap("Failed to identify peer", named.error());
            TW_LOG(Level::error, "Thread panicked", field::num("thread_id", thread_id),
                   field::debug("e", report.render()));
            log_closed(thread_id);
            co_return;
        }
        identity = std::move(named).value();
    }

    // The exchange gets a plain socket: TLS ends at the pump.
    auto pair = tls::socket_pair(stream.socket().get_executor());
    if (pair.failed()) {
        const ErrorReport report = ErrorReport::wrap("Failed to create socket pair", pair.error());
        TW_LOG(Level::error, "Thread panicked", field::num("thread_id", thread_id), field::debug("e", report.render()));
        log_closed(thread_id);
        co_return;
    }
    auto& [exchange_end, pump_end] = pair.value();
    auto both = connection_task(std::move(exchange_end), thread_id, std::move(gate), std::move(identity)) &&
                tls::pump(std::move(stream), std::move(pump_end));
    co_await std::move(both);
}

}  // namespace tidewire
