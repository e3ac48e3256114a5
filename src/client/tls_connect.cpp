// The client's side of tls:// URLs: settings, cached contexts and sessions, the handshake and the pump.
#include "tls_connect.hpp"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "tidewire/tls/pump.hpp"
#include "tidewire/tls/stream.hpp"

namespace tidewire::client::detail {
namespace {

using namespace asio::experimental::awaitable_operators;

constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

struct QueryKey {
    std::string_view name;
    const char* environment;  // fills the value when the query has none
};
constexpr std::array<QueryKey, 4> query_keys{{
    {"cert", "TIDEWIRE_TLS_CERT"},
    {"key", "TIDEWIRE_TLS_KEY"},
    {"ca", "TIDEWIRE_TLS_CA"},
    {"name", nullptr},
}};

[[nodiscard]] bool is_ip_literal(const std::string& text) {
    unsigned char address[16];
    return ::inet_pton(AF_INET, text.c_str(), address) == 1 || ::inet_pton(AF_INET6, text.c_str(), address) == 1;
}

// A session a server issued, kept per files and target so that the next
// connection resumes it and skips the certificate exchange.
struct SessionKey {
    std::string text;
};

// While connect waits for the server's verdict on its certificate: the
// flag that the arrival of a session ticket sets.
int verdict_index() {
    static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

int session_key_index() {
    static const int index = SSL_get_ex_new_index(
        0, nullptr, nullptr, nullptr,
        [](void*, void* key, CRYPTO_EX_DATA*, int, long, void*) { delete static_cast<SessionKey*>(key); });
    return index;
}

// The handshake, then, with TLS 1.3, the server's verdict on our
// certificate: its Finished came before it saw the certificate, and it
// either sends a session ticket once it has accepted it, or an alert. A
// command sent before then would be cut off unread with the connection, and
// the alert with it. A server that sends no ticket is taken as accepting
// after a second; one that speaks first, at once (its data stays buffered).
asio::awaitable<Status<std::string>> secure(tls::Stream& stream) {
    SSL* ssl = stream.native_handle();
    auto shaken = co_await stream.handshake(tls::Role::client);
    if (shaken.failed() || SSL_version(ssl) < TLS1_3_VERSION) co_return shaken;

    bool ticket = false;
    SSL_set_ex_data(ssl, verdict_index(), &ticket);
    asio::steady_timer patience(co_await asio::this_coro::executor, std::chrono::seconds(1));
    Status<std::string> verdict = Ok{};
    for (;;) {
        ERR_clear_error();
        char octet = 0;
        const int n = SSL_peek(ssl, &octet, 1);
        if (n > 0 || ticket) break;
        const int error = SSL_get_error(ssl, n);
        if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) {
            verdict = stream.failure(n);
            break;
        }
        auto waiting = stream.socket().async_wait(error == SSL_ERROR_WANT_READ ? Socket::wait_read : Socket::wait_write,
                                                  use_tuple) ||
                       patience.async_wait(use_tuple);
        if ((co_await std::move(waiting)).index() == 1) break;
    }
    SSL_set_ex_data(ssl, verdict_index(), nullptr);
    co_return verdict;
}

}  // namespace

// Contexts and sessions are shared by every thread that connects.
class TlsClient {
public:
    explicit TlsClient(std::shared_ptr<asio::ssl::context> context) : context_(std::move(context)) {
        SSL_CTX* ctx = context_->native_handle();
        SSL_CTX_set_ex_data(ctx, context_index(), this);
        SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
        SSL_CTX_sess_set_new_cb(ctx, [](SSL* ssl, SSL_SESSION* session) {
            if (auto* ticket = static_cast<bool*>(SSL_get_ex_data(ssl, verdict_index()))) *ticket = true;
            auto* client = static_cast<TlsClient*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), context_index()));
            const auto* key = static_cast<const SessionKey*>(SSL_get_ex_data(ssl, session_key_index()));
            if (client == nullptr || key == nullptr) return 0;
            client->keep(key->text, session);
            return 1;  // the reference is ours now
        });
    }
    ~TlsClient() {
        for (auto& [target, session] : sessions_) SSL_SESSION_free(session);
    }
    TlsClient(const TlsClient&) = delete;
    TlsClient& operator=(const TlsClient&) = delete;

    [[nodiscard]] asio::ssl::context& context() noexcept { return *context_; }

    // Offers the last session for `target` and files the next one under it.
    void prepare(SSL* ssl, const std::string& target) {
        SSL_set_ex_data(ssl, session_key_index(), new SessionKey{target});
        const std::lock_guard lock(mutex_);
        if (auto found = sessions_.find(target); found != sessions_.end()) SSL_set_session(ssl, found->second);
    }

private:
    static int context_index() {
        static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
        return index;
    }

    void keep(const std::string& target, SSL_SESSION* session) {
        const std::lock_guard lock(mutex_);
        auto [at, added] = sessions_.try_emplace(target, session);
        if (!added) {
            SSL_SESSION_free(at->second);
            at->second = session;
        }
    }

    std::shared_ptr<asio::ssl::context> context_;
    std::mutex mutex_;
    std::map<std::string, SSL_SESSION*> sessions_;
};

Result<TlsSettings, std::string> tls_settings(const std::optional<std::string>& query, const url::Host& host) {
    std::array<std::optional<std::string>, query_keys.size()> values;
    for (auto& [name, value] : url::query_pairs(query.value_or(""))) {
        std::size_t at = 0;
        while (at < query_keys.size() && query_keys[at].name != name) ++at;
        if (at == query_keys.size())
            return "unknown key '" + name + "' in the socket URL's query (expected cert, key, ca or name)";
        if (values[at]) return "the socket URL's query names " + name + " twice";
        values[at] = std::move(value);
    }
    for (std::size_t at = 0; at < query_keys.size(); ++at) {
        const char* fallback =
            query_keys[at].environment != nullptr ? std::getenv(query_keys[at].environment) : nullptr;
        if (!values[at] && fallback != nullptr && *fallback != '\0') values[at] = fallback;
        if (!values[at] && query_keys[at].environment != nullptr)
            return "the socket URL names no " + std::string(query_keys[at].name) + " (query " +
                   std::string(query_keys[at].name) + "= or " + query_keys[at].environment + ")";
    }
    // An empty name would turn the check of the server's name off.
    std::string name = values[3].value_or(url::resolvable_host(host));
    if (name.empty()) return std::string("the socket URL's name is empty");
    return TlsSettings{{std::move(*values[0]), std::move(*values[1]), std::move(*values[2])}, std::move(name)};
}

Result<std::shared_ptr<TlsClient>, std::string> tls_client(const tls::Files& files) {
    struct Cached {
        tls::FileIdentities identities;
        std::shared_ptr<TlsClient> client;
    };
    static std::mutex mutex;
    static std::map<std::string, Cached> cache;

    std::string files_key = files.cert;
    files_key.append(1, '\0').append(files.key).append(1, '\0').append(files.ca);
    // Files replaced since (a renewed certificate) give a new context.
    const tls::FileIdentities now = tls::identify(files);
    {
        const std::lock_guard lock(mutex);
        if (auto found = cache.find(files_key); found != cache.end() && found->second.identities == now)
            return found->second.client;
    }
    auto loaded = tls::load_context(tls::Role::client, files);
    if (loaded.failed()) {
        const tls::LoadError& error = loaded.error();
        switch (error.file) {
            case tls::LoadError::File::certificate:
                return "cannot load the client certificate " + files.cert + ": " + error.reason;
            case tls::LoadError::File::private_key:
                return "cannot load the client key " + files.key + ": " + error.reason;
            case tls::LoadError::File::ca: return "cannot load the CA " + files.ca + ": " + error.reason;
        }
        return "cannot load the CA " + files.ca + ": " + error.reason;  // every file is named above
    }
    auto client = std::make_shared<TlsClient>(std::move(loaded.value().context));
    const std::lock_guard lock(mutex);
    cache.insert_or_assign(files_key, Cached{loaded.value().identities, client});
    return client;
}

asio::awaitable<Result<Socket, std::string>> start_tls(Socket connected, const TlsSettings& settings,
                                                       std::shared_ptr<TlsClient> client, std::uint16_t port) {
    tls::Stream stream(std::move(connected), client->context());
    SSL* ssl = stream.native_handle();
    if (ssl == nullptr) co_return std::string("cannot make a TLS connection: out of memory");
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    bool named = false;
    if (is_ip_literal(settings.name)) {
        named = X509_VERIFY_PARAM_set1_ip_asc(param, settings.name.c_str()) == 1;
    } else {
        X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        named = X509_VERIFY_PARAM_set1_host(param, settings.name.c_str(), settings.name.size()) == 1 &&
                SSL_set_tlsext_host_name(ssl, settings.name.c_str()) == 1;
    }
    if (!named) co_return "cannot check the server's certificate for the name " + settings.name;
    client->prepare(ssl, settings.name + '\0' + std::to_string(port));

    auto securing = secure(stream);
    auto secured = co_await std::move(securing);
    if (secured.failed()) co_return "TLS handshake failed: " + secured.error();

    const auto executor = co_await asio::this_coro::executor;
    auto pair = tls::socket_pair(executor);
    if (pair.failed()) co_return std::move(pair).error();
    auto& [near, far] = pair.value();
    // The pump's two directions share the stream: on an executor that runs
    // on several threads they take turns through a strand. The client
    // object stays with it, so the context outlives the stream.
    asio::co_spawn(
        asio::make_strand(executor),
        [](tls::Stream stream, Socket far, std::shared_ptr<TlsClient>) -> asio::awaitable<void> {
            co_await tls::pump(std::move(stream), std::move(far));
        }(std::move(stream), std::move(far), std::move(client)),
        asio::detached);
    co_return std::move(near);
}

}  // namespace tidewire::client::detail
