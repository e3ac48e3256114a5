// The tls scheme's edge: loading and reloading the server's TLS files, and each connection's handshake.
#include "tidewire/server/listen/tls_edge.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/core.h>

#include "tidewire/common/text.hpp"
#include "tidewire/server/listen/accept_loop.hpp"
#include "tidewire/server/daemon/blocking.hpp"
#include "tidewire/server/daemon/log.hpp"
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

}  // namespace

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
    : files_(std::move(files)),
      current_(std::move(loaded)),
      seen_(current_.identities),
      next_look_(std::chrono::steady_clock::now() + look_interval) {}

asio::awaitable<Result<std::unique_ptr<TlsEdge>, ErrorReport>> TlsEdge::load(tls::Files files) {
    auto loaded = co_await run_blocking([&files] { return tls::load_context(tls::Role::server, files); });
    if (loaded.failed()) co_return load_failure(loaded.error());
    co_return std::unique_ptr<TlsEdge>(new TlsEdge(std::move(files), std::move(loaded).value()));
}

asio::awaitable<std::shared_ptr<asio::ssl::context>> TlsEdge::context_for_next_connection() {
    const auto now = std::chrono::steady_clock::now();
    if (now < next_look_) co_return current_.context;
    next_look_ = now + look_interval;

    struct Look {
        tls::FileIdentities identities;
        std::optional<Result<tls::LoadedContext, tls::LoadError>> loaded;  // only when something changed
    };
    Look look = co_await run_blocking([this] {
        Look result{tls::identify(files_), std::nullopt};
        if (result.identities != seen_) result.loaded = tls::load_context(tls::Role::server, files_);
        return result;
    });
    if (!look.loaded) co_return current_.context;
    if (look.loaded->failed()) {
        seen_ = look.identities;
        const ErrorReport report = load_failure(look.loaded->error());
        TW_LOG(Level::error, "Failed to reload TLS files", field::debug("e", report.render()));
        co_return current_.context;
    }
    current_ = std::move(*look.loaded).value();
    seen_ = current_.identities;
    TW_LOG(Level::info, "Reloaded TLS files");
    co_return current_.context;
}

asio::awaitable<void> tls_connection_task(ExchangeSocket socket, std::uint32_t thread_id,
                                          std::shared_ptr<asio::ssl::context> context) {
    const std::string peer = peer_address(socket.native_handle());
    tls::Stream stream(std::move(socket), *context);

    asio::steady_timer deadline(stream.socket().get_executor(), tls_handshake_timeout);
    auto handshake = stream.handshake(tls::Role::server) || deadline.async_wait(use_tuple);
    auto done = co_await std::move(handshake);
    std::string failure;
    if (done.index() == 1)
        failure = fmt::format("no handshake within {} s", tls_handshake_timeout.count());
    else if (auto& shaken = std::get<0>(done); shaken.failed())
        failure = std::move(shaken).error();
    if (!failure.empty()) {
        TW_LOG(Level::warn, "TLS handshake failed", field::num("thread_id", thread_id), field::display("peer", peer),
               field::text("reason", failure));
        log_closed(thread_id);
        co_return;
    }
    TW_LOG(Level::info, "TLS client authenticated", field::num("thread_id", thread_id),
           field::text("subject", tls::peer_subject(stream.native_handle())),
           field::display("resumed", SSL_session_reused(stream.native_handle()) == 1 ? "true" : "false"));

    // The exchange gets a plain socket: TLS ends at the pump.
    auto pair = tls::socket_pair(stream.socket().get_executor());
    if (pair.failed()) {
        const ErrorReport report = ErrorReport::wrap("Failed to create socket pair", pair.error());
        TW_LOG(Level::error, "Thread panicked", field::num("thread_id", thread_id), field::debug("e", report.render()));
        log_closed(thread_id);
        co_return;
    }
    auto& [exchange_end, pump_end] = pair.value();
    auto both =
        connection_task(std::move(exchange_end), thread_id) && tls::pump(std::move(stream), std::move(pump_end));
    co_await std::move(both);
}

}  // namespace tidewire
