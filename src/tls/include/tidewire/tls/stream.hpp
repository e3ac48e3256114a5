// A TLS connection on a non-blocking stream socket: OpenSSL driven directly, waiting on the reactor's readiness.
#pragma once

#include <openssl/ssl.h>

#include <cstddef>
#include <string>

#include <asio/awaitable.hpp>

#include "tidewire/common/result.hpp"
#include "tidewire/tls/context.hpp"

namespace tidewire::tls {

// OpenSSL reads and writes the socket itself (with MSG_NOSIGNAL: a peer
// that is gone never raises SIGPIPE), reads ahead and writes through a
// buffer, so that bulk data costs one system call per 64 KiB each way.
// Readiness alone does not say whether a read can go on: decrypted data
// and whole records may wait in OpenSSL while the socket is empty. The
// operations here therefore wait only when OpenSSL asks for it.
class Stream {
public:
    // Takes the socket (non-blocking) and a new SSL of `context` on it.
    Stream(Socket socket, asio::ssl::context& context);
    Stream(Stream&& other) noexcept;
    Stream& operator=(Stream&&) = delete;
    Stream(const Stream&) = delete;
    ~Stream();

    [[nodiscard]] SSL* native_handle() const noexcept { return ssl_; }
    [[nodiscard]] Socket& socket() noexcept { return socket_; }

    // The handshake as `role`, or why it failed (as failure() words it).
    [[nodiscard]] asio::awaitable<Status<std::string>> handshake(Role role);

    // Sends what writes left in the buffer; false when the socket failed.
    // Writes (SSL_write, SSL_shutdown) end with it.
    [[nodiscard]] asio::awaitable<bool> flush();

    // Why the call that returned `result` failed, in the library's words,
    // with the certificate check's own reason when that check failed:
    // "certificate verify failed (SSL routines): certificate has expired".
    [[nodiscard]] std::string failure(int result);

private:
    Socket socket_;
    SSL* ssl_;
};

}  // namespace tidewire::tls
