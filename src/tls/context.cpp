// TLS contexts for both ends: reading the files, the protocol and cipher policy, and the texts of failures.
#include "tidewire/tls/context.hpp"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <utility>
#include <vector>

#include <asio/buffer.hpp>
#include <asio/ssl/error.hpp>

#include "tidewire/common/fd.hpp"
#include "tidewire/protocol/io_text.hpp"

namespace tidewire::tls {
namespace {

// Certificates and keys are a few KiB and CA bundles a few hundred; the
// bound keeps a path to a device from reading forever.
constexpr off_t max_file_size = 16 << 20;

// Forward secrecy (ECDHE) and authenticated encryption (GCM, ChaCha20-Poly1305)
// for TLS 1.2; TLS 1.3 has nothing else. AES-128-GCM first: the fastest with
// AES instructions, and as strong as the P-256 keys it protects.
constexpr const char* tls12_ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";
constexpr const char* tls13_suites = "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";
constexpr const char* groups = "X25519:P-256:P-384";

// Resumed sessions are only offered to contexts that set the same value.
constexpr unsigned char session_context[] = "tidewire";
constexpr long session_cache_size = 4096;

struct FileContent {
    std::vector<std::byte> data;
    FileIdentity identity;
};

// The whole file and the identity of the version read, or the system's reason.
[[nodiscard]] Result<FileContent, std::string> read_file(const std::string& path) {
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return protocol::os_error_text(errno);
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) return protocol::os_error_text(errno);
    if (S_ISDIR(info.st_mode)) return protocol::os_error_text(EISDIR);
    FileContent content{{}, FileIdentity::of(info)};
    content.data.resize(static_cast<std::size_t>(info.st_size > 0 ? info.st_size : 0) + 1);
    std::size_t used = 0;
    for (;;) {
        if (used == content.data.size()) {
            if (content.data.size() > static_cast<std::size_t>(max_file_size)) return std::string("file too large");
            content.data.resize(content.data.size() * 2);
        }
        const ssize_t n = ::read(fd.get(), content.data.data() + used, content.data.size() - used);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return protocol::os_error_text(errno);
        if (n == 0) break;
        used += static_cast<std::size_t>(n);
    }
    content.data.resize(used);
    return content;
}

// The certificate and the chain after it, as SSL_CTX_use_certificate_chain_file
// reads them but from memory; the library's own error stays queued, where
// Asio's version replaces it with a generic one.
[[nodiscard]] bool use_certificate_chain(SSL_CTX* ctx, const std::vector<std::byte>& pem) {
    BIO* in = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    if (in == nullptr) return false;
    bool used = false;
    if (X509* cert = PEM_read_bio_X509_AUX(in, nullptr, nullptr, nullptr)) {
        used = SSL_CTX_use_certificate(ctx, cert) == 1 && SSL_CTX_clear_chain_certs(ctx) == 1;
        X509_free(cert);
        while (used) {
            X509* issuer = PEM_read_bio_X509(in, nullptr, nullptr, nullptr);
            if (issuer == nullptr) {
                // The end of the file ends the chain; anything else is an error.
                const unsigned long error = ERR_peek_last_error();
                if (ERR_GET_LIB(error) == ERR_LIB_PEM && ERR_GET_REASON(error) == PEM_R_NO_START_LINE)
                    ERR_clear_error();
                else
                    used = false;
                break;
            }
            used = SSL_CTX_add0_chain_cert(ctx, issuer) == 1;
            if (!used) X509_free(issuer);
        }
    }
    BIO_free(in);
    return used;
}

// The library's reason for the last failure of a call that set no error code.
[[nodiscard]] std::string last_library_error() {
    const unsigned long code = ::ERR_peek_last_error();
    ::ERR_clear_error();
    if (code == 0) return "unknown failure";
    return std::error_code(static_cast<int>(code), asio::error::get_ssl_category()).message();
}

// No password is ever asked for: an encrypted key fails to load instead of
// prompting on a terminal.
int no_password(char*, int, int, void*) { return 0; }

// The key, taken only if it is the certificate's own: the library would take
// a key of another type as well and then fail every handshake.
[[nodiscard]] Status<std::string> use_private_key(SSL_CTX* ctx, X509* leaf, const std::vector<std::byte>& pem) {
    BIO* in = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    if (in == nullptr) return last_library_error();
    EVP_PKEY* key = PEM_read_bio_PrivateKey(in, nullptr, no_password, nullptr);
    BIO_free(in);
    if (key == nullptr) return last_library_error();
    const bool matches = X509_check_private_key(leaf, key) == 1;
    const bool used = matches && SSL_CTX_use_PrivateKey(ctx, key) == 1;
    EVP_PKEY_free(key);
    if (!used) return last_library_error();
    return Ok{};
}

// Every certificate of the CA bundle; a bundle without one would refuse
// every client.
[[nodiscard]] Status<std::string> trust_authorities(SSL_CTX* ctx, const std::vector<std::byte>& pem) {
    BIO* in = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    if (in == nullptr) return last_library_error();
    X509_STORE* store = SSL_CTX_get_cert_store(ctx);
    int added = 0;
    Status<std::string> outcome = Ok{};
    while (X509* cert = PEM_read_bio_X509(in, nullptr, nullptr, nullptr)) {
        const bool stored = X509_STORE_add_cert(store, cert) == 1;
        X509_free(cert);
        if (!stored) {
            outcome = last_library_error();
            break;
        }
        ++added;
    }
    BIO_free(in);
    if (outcome.failed()) return outcome;
    // The end of the file ends the bundle; anything else is an error.
    const unsigned long error = ERR_peek_last_error();
    if (error != 0 && !(ERR_GET_LIB(error) == ERR_LIB_PEM && ERR_GET_REASON(error) == PEM_R_NO_START_LINE))
        return last_library_error();
    ERR_clear_error();
    if (added == 0) return std::string("no certificate in the file");
    return Ok{};
}

// When a certificate stops being valid, in seconds since the epoch.
[[nodiscard]] std::time_t not_after(const X509* cert) {
    std::tm end{};
    if (ASN1_TIME_to_tm(X509_get0_notAfter(cert), &end) != 1) return 0;
    return ::timegm(&end);
}

// The time of the full handshake a session (or the session it was copied
// from on resumption) was made in, kept with the session.
int authenticated_at_index() {
    static const int index = SSL_SESSION_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

// A session resumes until session_lifetime after its full handshake and
// never past the end of `cert`, the client's: TLS 1.3 issues a new ticket
// at each resumption, and without this bound a chain of them would go on
// after the certificate expired.
void bound_session(SSL_SESSION* session, const X509* cert, std::time_t now) {
    auto authenticated = static_cast<std::time_t>(
        reinterpret_cast<std::intptr_t>(SSL_SESSION_get_ex_data(session, authenticated_at_index())));
    if (authenticated == 0) {
        authenticated = now;
        SSL_SESSION_set_ex_data(session, authenticated_at_index(),
                                reinterpret_cast<void*>(static_cast<std::intptr_t>(now)));
    }
    const std::time_t end = std::min<std::time_t>(authenticated + session_lifetime, not_after(cert));
    SSL_SESSION_set_timeout(session, std::max<long>(0, static_cast<long>(end - now)));
}

// After the library's own check of the client's chain: the session of a
// full handshake starts its life here.
int bound_new_session(int verified, X509_STORE_CTX* store) {
    if (verified != 1 || X509_STORE_CTX_get_error_depth(store) != 0) return verified;
    auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    SSL_SESSION* session = ssl != nullptr ? SSL_get_session(ssl) : nullptr;
    const X509* cert = X509_STORE_CTX_get_current_cert(store);
    if (session != nullptr && cert != nullptr) {
        // A new session: nothing carried over from one this connection offered.
        SSL_SESSION_set_ex_data(session, authenticated_at_index(), nullptr);
        bound_session(session, cert, std::time(nullptr));
    }
    return verified;
}

// Each ticket, also one issued on resumption, gets what is left.
int bound_ticket(SSL* ssl, void*) {
    SSL_SESSION* session = SSL_get_session(ssl);
    if (session == nullptr) return 1;
    if (const X509* cert = SSL_SESSION_get0_peer(session)) bound_session(session, cert, std::time(nullptr));
    return 1;
}

// The policy both ends share. Fails only when the library lacks every
// cipher or group named, which a Debian OpenSSL never does.
[[nodiscard]] bool apply_policy(SSL_CTX* ctx, Role role) {
    SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION |
                                 (role == Role::server ? SSL_OP_CIPHER_SERVER_PREFERENCE : 0));
    if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 || SSL_CTX_set_cipher_list(ctx, tls12_ciphers) != 1 ||
        SSL_CTX_set_ciphersuites(ctx, tls13_suites) != 1 || SSL_CTX_set1_groups_list(ctx, groups) != 1)
        return false;
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT,
                       role == Role::server ? bound_new_session : nullptr);
    // The peer's certificate must allow what the peer does: a client
    // certificate client authentication, a server certificate serving.
    if (X509_VERIFY_PARAM_set_purpose(SSL_CTX_get0_param(ctx),
                                      role == Role::server ? X509_PURPOSE_SSL_CLIENT : X509_PURPOSE_SSL_SERVER) != 1)
        return false;
    if (role == Role::server) {
        if (SSL_CTX_set_session_id_context(ctx, session_context, sizeof session_context - 1) != 1) return false;
        // One ticket per handshake: a client resumes from the newest one.
        if (SSL_CTX_set_num_tickets(ctx, 1) != 1) return false;
        // Tickets name sessions kept in the context's cache instead of
        // carrying them: taking a session with its client certificate back
        // out of a ticket cost OpenSSL 3.0 about 0.6 ms of server time per
        // resumption (1.4 ms per exchange of `true` against 0.8 ms).
        // The cache holds at most this many sessions, a few KiB each; a
        // context loaded anew starts with an empty one, so nothing resumes
        // across a change of files.
        SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
        SSL_CTX_sess_set_cache_size(ctx, session_cache_size);
        SSL_CTX_set_timeout(ctx, session_lifetime);
        if (SSL_CTX_set_session_ticket_cb(ctx, bound_ticket, nullptr, nullptr) != 1) return false;
    }
    return true;
}

}  // namespace

FileIdentities identify(const Files& files) {
    return {identify_file(files.cert), identify_file(files.key), identify_file(files.ca)};
}

Result<LoadedContext, LoadError> load_context(Role role, const Files& files) {
    using File = LoadError::File;
    auto context = std::make_shared<asio::ssl::context>(role == Role::server ? asio::ssl::context::tls_server
                                                                             : asio::ssl::context::tls_client);
    SSL_CTX* ctx = context->native_handle();
    ::ERR_clear_error();
    if (!apply_policy(ctx, role)) return LoadError{File::certificate, last_library_error()};
    LoadedContext loaded{std::move(context), {}};
    auto cert = read_file(files.cert);
    if (cert.failed()) return LoadError{File::certificate, std::move(cert).error()};
    loaded.identities[0] = cert.value().identity;
    if (!use_certificate_chain(ctx, cert.value().data)) return LoadError{File::certificate, last_library_error()};
    X509* const leaf = SSL_CTX_get0_certificate(ctx);
    loaded.not_after = not_after(leaf);

    auto key = read_file(files.key);
    if (key.failed()) return LoadError{File::private_key, std::move(key).error()};
    loaded.identities[1] = key.value().identity;
    auto used = use_private_key(ctx, leaf, key.value().data);
    ::OPENSSL_cleanse(key.value().data.data(), key.value().data.size());
    if (used.failed()) return LoadError{File::private_key, std::move(used).error()};

    auto ca = read_file(files.ca);
    if (ca.failed()) return LoadError{File::ca, std::move(ca).error()};
    loaded.identities[2] = ca.value().identity;
    if (auto trusted = trust_authorities(ctx, ca.value().data); trusted.failed())
        return LoadError{File::ca, std::move(trusted).error()};
    return loaded;
}

std::string peer_subject(SSL* ssl, std::size_t limit) {
    X509* cert = SSL_get0_peer_certificate(ssl);
    if (cert == nullptr) return {};
    BIO* out = BIO_new(BIO_s_mem());
    if (out == nullptr) return {};
    std::string subject;
    if (X509_NAME_print_ex(out, X509_get_subject_name(cert), 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB) >= 0) {
        char* data = nullptr;
        const long size = BIO_get_mem_data(out, &data);
        if (size > 0) subject.assign(data, static_cast<std::size_t>(size));
    }
    BIO_free(out);
    if (subject.size() > limit) {
        // Not inside a UTF-8 sequence: the log escapes what is not UTF-8.
        std::size_t end = limit;
        while (end > 0 && (static_cast<unsigned char>(subject[end]) & 0xC0) == 0x80) --end;
        subject.resize(end);
        subject += "...";
    }
    return subject;
}

bool resumed_certificate_is_current(SSL* ssl) {
    if (SSL_session_reused(ssl) != 1) return true;
    const X509* cert = SSL_get0_peer_certificate(ssl);
    return cert != nullptr && X509_cmp_current_time(X509_get0_notBefore(cert)) < 0 &&
           X509_cmp_current_time(X509_get0_notAfter(cert)) > 0;
}

}  // namespace tidewire::tls
