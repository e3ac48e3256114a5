// The benchmark's blocking TLS client.
#include "tls_client.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>

namespace tidewire::bench {
namespace {

int context_index() {
    static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

std::string library_error() {
    char text[256] = "unknown failure";
    if (const unsigned long code = ERR_get_error(); code != 0) ERR_error_string_n(code, text, sizeof text);
    ERR_clear_error();
    return text;
}

}  // namespace

TlsClientContext::TlsClientContext(const std::string& cert, const std::string& key, const std::string& ca, bool resume)
    : resume_(resume) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    if (ctx == nullptr) return;
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_ciphersuites(ctx, "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256");
    SSL_CTX_set1_groups_list(ctx, "X25519:P-256:P-384");
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    // Every peer's end of output is its close: read as the end of the stream.
    SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
    // Whole records and more per read call, not a header and a body apart.
    SSL_CTX_set_read_ahead(ctx, 1);
    SSL_CTX_set_default_read_buffer_len(ctx, 64 * 1024);
    if (SSL_CTX_use_certificate_chain_file(ctx, cert.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_load_verify_locations(ctx, ca.c_str(), nullptr) != 1) {
        SSL_CTX_free(ctx);
        return;
    }
    SSL_CTX_set_ex_data(ctx, context_index(), this);
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    SSL_CTX_sess_set_new_cb(ctx, [](SSL* ssl, SSL_SESSION* session) {
        auto* self = static_cast<TlsClientContext*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), context_index()));
        if (self == nullptr || !self->resume_) return 0;
        self->keep(session);
        return 1;
    });
    ctx_ = ctx;
}

TlsClientContext::~TlsClientContext() {
    if (session_ != nullptr) SSL_SESSION_free(session_);
    if (ctx_ != nullptr) SSL_CTX_free(ctx_);
}

SSL_SESSION* TlsClientContext::session() {
    const std::lock_guard lock(mutex_);
    if (session_ != nullptr) SSL_SESSION_up_ref(session_);
    return session_;
}

void TlsClientContext::keep(SSL_SESSION* session) {
    const std::lock_guard lock(mutex_);
    if (session_ != nullptr) SSL_SESSION_free(session_);
    session_ = session;
}

std::unique_ptr<TlsConnection> TlsConnection::open(TlsClientContext& context, std::uint16_t port,
                                                   std::string& failure) {
    Fd fd = connect_tcp(port);
    if (!fd.valid()) {
        failure = "connect failed";
        return nullptr;
    }
    // As tidewire's own client: handshake flights and the command go out at once.
    const int one = 1;
    ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    SSL* ssl = SSL_new(context.get());
    std::unique_ptr<TlsConnection> connection(new TlsConnection(std::move(fd), ssl));
    SSL_set_fd(ssl, connection->fd_.get());
    SSL_set1_host(ssl, "localhost");
    SSL_set_tlsext_host_name(ssl, "localhost");
    if (context.resume()) {
        if (SSL_SESSION* session = context.session()) {
            SSL_set_session(ssl, session);
            SSL_SESSION_free(session);
        }
    }
    if (SSL_connect(ssl) != 1) {
        failure = "handshake: " + library_error();
        return nullptr;
    }
    return connection;
}

TlsConnection::~TlsConnection() {
    // close_notify, without waiting for the server's.
    SSL_shutdown(ssl_);
    SSL_free(ssl_);
}

bool TlsConnection::write_all(std::span<const std::uint8_t> data) {
    while (!data.empty()) {
        const int n = SSL_write(ssl_, data.data(), static_cast<int>(data.size()));
        if (n <= 0) return false;
        data = data.subspan(static_cast<std::size_t>(n));
    }
    return true;
}

long TlsConnection::read(std::uint8_t* data, std::size_t size) {
    const int n = SSL_read(ssl_, data, static_cast<int>(size));
    if (n > 0) return n;
    const int error = SSL_get_error(ssl_, n);
    ERR_clear_error();
    if (error == SSL_ERROR_ZERO_RETURN) return 0;
    return -1;
}

}  // namespace tidewire::bench
