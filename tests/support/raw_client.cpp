// A client on a raw socket, plain or TLS, sending and reading at once.
#include "support/raw_client.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tidewire::test {
namespace {

using Clock = std::chrono::steady_clock;

int connect_to(const RawTarget& target) {
    if (!target.unix_path.empty()) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, target.unix_path.c_str(), sizeof address.sun_path - 1);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return fd;
        ::close(fd);
        return -1;
    }
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(target.port);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return fd;
    ::close(fd);
    return -1;
}

}  // namespace

std::string frame_of(const protocol::Protocol& message) {
    protocol::Bytes frame(4);
    protocol::encode_message(message, frame);
    const std::size_t size = frame.size() - 4;
    for (int k = 0; k < 4; ++k) frame[static_cast<std::size_t>(k)] = static_cast<std::uint8_t>(size >> (24 - 8 * k));
    return {frame.begin(), frame.end()};
}

std::string_view end_name(RawClient::End end) {
    switch (end) {
        case RawClient::End::open: return "still open";
        case RawClient::End::clean: return "clean end of stream";
        case RawClient::End::no_close_notify: return "end of stream without close_notify";
        case RawClient::End::reset: return "connection reset";
        case RawClient::End::failed: return "failed read";
    }
    return "?";
}

RawClient::RawClient(const RawTarget& target) {
    fd_ = connect_to(target);
    if (fd_ < 0) return;
    if (target.tls) {
        ctx_ = SSL_CTX_new(TLS_client_method());
        SSL_CTX_load_verify_locations(ctx_, target.ca.c_str(), nullptr);
        SSL_CTX_use_certificate_chain_file(ctx_, target.cert.c_str());
        SSL_CTX_use_PrivateKey_file(ctx_, target.key.c_str(), SSL_FILETYPE_PEM);
        if (target.max_tls_version != 0) SSL_CTX_set_max_proto_version(ctx_, target.max_tls_version);
        // Sessions are the test's to keep: a cache of the context's own would
        // mark them spent as it goes.
        SSL_CTX_set_session_cache_mode(ctx_, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
        ssl_ = SSL_new(ctx_);
        SSL_set_fd(ssl_, fd_);
        if (target.session != nullptr) SSL_set_session(ssl_, target.session);
        // The handshake blocks; the exchange does not.
        if (SSL_connect(ssl_) != 1) return;
        SSL_set_mode(ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    }
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
    connected_ = true;
}

RawClient::~RawClient() {
    if (ssl_ != nullptr) {
        // Marked as shut down without a word: a session the test took
        // stays resumable.
        SSL_set_quiet_shutdown(ssl_, 1);
        (void)SSL_shutdown(ssl_);
        SSL_free(ssl_);
    }
    if (ctx_ != nullptr) SSL_CTX_free(ctx_);
    if (fd_ >= 0) ::close(fd_);
}

bool RawClient::exit_received() const {
    return !messages_.empty() && std::holds_alternative<protocol::Exit>(messages_.back());
}

bool RawClient::read_available() {
    for (;;) {
        while (auto item = cutter_.next()) {
            if (auto* message = std::get_if<protocol::Protocol>(&*item)) messages_.push_back(std::move(*message));
        }
        if (end_ != End::open) return false;
        const auto space = cutter_.free_space();
        if (ssl_ != nullptr) {
            ERR_clear_error();
            errno = 0;
            const int n = SSL_read(ssl_, space.data(), static_cast<int>(space.size()));
            if (n > 0) {
                cutter_.commit(static_cast<std::size_t>(n));
                continue;
            }
            const int error = SSL_get_error(ssl_, n);
            if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) return true;
            if (error == SSL_ERROR_ZERO_RETURN)
                end_ = End::clean;
            else if (errno == ECONNRESET)
                end_ = End::reset;
            else if (error == SSL_ERROR_SYSCALL && n == 0)
                end_ = End::no_close_notify;
            else if (ERR_GET_REASON(ERR_peek_last_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING)
                end_ = End::no_close_notify;
            else
                end_ = End::failed;
        } else {
            const ssize_t n = ::recv(fd_, space.data(), space.size(), 0);
            if (n > 0) {
                cutter_.commit(static_cast<std::size_t>(n));
                continue;
            }
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return true;
            end_ = n == 0 ? End::clean : errno == ECONNRESET ? End::reset : End::failed;
        }
        cutter_.commit(0);
    }
}

long RawClient::write_some(std::string_view data) {
    if (ssl_ != nullptr) {
        ERR_clear_error();
        const int n = SSL_write(ssl_, data.data(), static_cast<int>(data.size()));
        if (n > 0) return n;
        const int error = SSL_get_error(ssl_, n);
        return error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE ? 0 : -1;
    }
    const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n >= 0) return n;
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? 0 : -1;
}

bool RawClient::wait(short events, Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd ready{fd_, events, 0};
    return ::poll(&ready, 1, static_cast<int>(left.count())) >= 0;
}

bool RawClient::send(std::string_view data, std::chrono::milliseconds timeout) {
    if (!connected_) return false;
    const auto deadline = Clock::now() + timeout;
    while (!data.empty()) {
        (void)read_available();
        const long n = write_some(data);
        if (n < 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
        if (n == 0 && !wait(POLLIN | POLLOUT, deadline)) return false;
    }
    return true;
}

bool RawClient::end_stream() {
    if (!connected_) return false;
    if (ssl_ != nullptr) return SSL_shutdown(ssl_) >= 0;
    return ::shutdown(fd_, SHUT_WR) == 0;
}

bool RawClient::read_until_exit(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (connected_ && read_available() && !exit_received()) {
        if (!wait(POLLIN, deadline)) break;
    }
    return exit_received();
}

RawClient::End RawClient::read_to_end(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (connected_ && read_available()) {
        if (!wait(POLLIN, deadline)) break;
    }
    return end_;
}

}  // namespace tidewire::test
