// A TLS connection driven through OpenSSL on a non-blocking socket.
#include "tidewire/tls/stream.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <utility>

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

#include "tidewire/protocol/io_text.hpp"

namespace tidewire::tls {
namespace {

constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

// Reads ahead this much: a bulk transfer arrives in few reads.
constexpr std::size_t read_buffer_size = 64 * 1024;

[[nodiscard]] int fd_of(BIO* bio) { return static_cast<int>(reinterpret_cast<std::intptr_t>(BIO_get_data(bio))); }

// A socket BIO that sends with MSG_NOSIGNAL: OpenSSL's own writes with
// write(), which raises SIGPIPE towards a peer that is gone, and a client
// program may not ignore SIGPIPE.
BIO_METHOD* socket_method() {
    static BIO_METHOD* const method = [] {
        BIO_METHOD* m =
            BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR, "tidewire socket");
        BIO_meth_set_create(m, [](BIO* bio) {
            BIO_set_init(bio, 1);
            return 1;
        });
        BIO_meth_set_write(m, [](BIO* bio, const char* data, int size) -> int {
            BIO_clear_retry_flags(bio);
            const ssize_t n = ::send(fd_of(bio), data, static_cast<std::size_t>(size), MSG_NOSIGNAL);
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_write(bio);
            return static_cast<int>(n);
        });
        BIO_meth_set_read(m, [](BIO* bio, char* data, int size) -> int {
            BIO_clear_retry_flags(bio);
            const ssize_t n = ::recv(fd_of(bio), data, static_cast<std::size_t>(size), 0);
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_read(bio);
            return static_cast<int>(n);
        });
        BIO_meth_set_ctrl(m, [](BIO* bio, int command, long, void* out) -> long {
            switch (command) {
                case BIO_CTRL_FLUSH: return 1;
                case BIO_C_GET_FD:
                    if (out != nullptr) *static_cast<int*>(out) = fd_of(bio);
                    return fd_of(bio);
                default: return 0;
            }
        });
        return m;
    }();
    return method;
}

}  // namespace

Stream::Stream(Socket socket, asio::ssl::context& context)
    : socket_(std::move(socket)), ssl_(SSL_new(context.native_handle())) {
    if (ssl_ == nullptr) return;
    // Every write is a flush of whole records, often the last of a flight
    // (the client's Finished, then its command): Nagle's algorithm would
    // hold it for the peer's delayed acknowledgement.
    const int one = 1;
    (void)::setsockopt(socket_.native_handle(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    BIO* bio = BIO_new(socket_method());
    // Records are written into a buffer and sent by flush(): the several
    // records of one bulk write leave in one system call.
    BIO* buffered = BIO_new(BIO_f_buffer());
    if (bio != nullptr && buffered != nullptr) {
        BIO_set_data(bio, reinterpret_cast<void*>(static_cast<std::intptr_t>(socket_.native_handle())));
        BIO_up_ref(bio);
        SSL_set_bio(ssl_, bio, BIO_push(buffered, bio));
    } else {
        BIO_free(bio);
        BIO_free(buffered);
    }
    // Partial writes: a write returns once a record is out, so that a full
    // socket never makes a caller hold data already encrypted.
    // A write that must wait is retried from a copy of the same octets. An
    // idle connection gives its record buffers back (1000 idle connections
    // held 68 KiB of the server each with them, 50 KiB without); bulk
    // transfers, which keep them busy, cost no more CPU for it.
    SSL_set_mode(ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_RELEASE_BUFFERS);
    SSL_set_read_ahead(ssl_, 1);
    SSL_set_default_read_buffer_len(ssl_, read_buffer_size);
}

Stream::Stream(Stream&& other) noexcept : socket_(std::move(other.socket_)), ssl_(std::exchange(other.ssl_, nullptr)) {}

Stream::~Stream() {
    if (ssl_ != nullptr) SSL_free(ssl_);
}

asio::awaitable<Status<std::string>> Stream::handshake(Role role) {
    if (ssl_ == nullptr || SSL_get_rbio(ssl_) == nullptr) co_return std::string("out of memory");
    if (role == Role::server)
        SSL_set_accept_state(ssl_);
    else
        SSL_set_connect_state(ssl_);
    for (;;) {
        ERR_clear_error();
        const int result = SSL_do_handshake(ssl_);
        if (result == 1) co_return Ok{};
        const int error = SSL_get_error(ssl_, result);
        if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) {
            std::string reason = failure(result);
            // The alert that tells the peer why, if the socket takes it now.
            (void)BIO_flush(SSL_get_wbio(ssl_));
            co_return reason;
        }
        auto [ec] = co_await socket_.async_wait(error == SSL_ERROR_WANT_READ ? Socket::wait_read : Socket::wait_write,
                                                use_tuple);
        if (ec) co_return ec.message();
    }
}

asio::awaitable<bool> Stream::flush() {
    BIO* out = SSL_get_wbio(ssl_);
    while (BIO_flush(out) != 1) {
        if (!BIO_should_retry(out)) co_return false;
        auto [ec] = co_await socket_.async_wait(Socket::wait_write, use_tuple);
        if (ec) co_return false;
    }
    co_return true;
}

std::string Stream::failure(int result) {
    const int saved_errno = errno;
    const int error = SSL_get_error(ssl_, result);
    std::string reason;
    if (error == SSL_ERROR_SYSCALL && ERR_peek_last_error() == 0) {
        reason = saved_errno != 0 ? protocol::os_error_text(saved_errno) : "unexpected end of stream";
    } else if (error == SSL_ERROR_ZERO_RETURN) {
        reason = "the peer ended the connection";
    } else {
        const unsigned long code = ERR_peek_last_error();
        const char* text = ERR_reason_error_string(code);
        reason = text != nullptr ? text : "unknown failure";
        if (const char* library = ERR_lib_error_string(code)) reason += std::string(" (") + library + ")";
    }
    ERR_clear_error();
    if (const long verified = SSL_get_verify_result(ssl_); verified != X509_V_OK) {
        reason += ": ";
        reason += X509_verify_cert_error_string(verified);
    }
    return reason;
}

}  // namespace tidewire::tls
