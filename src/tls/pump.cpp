// The pump between a TLS stream and one end of a local socket pair.
#include "tidewire/tls/pump.hpp"

#include <openssl/err.h>
#include <poll.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "tidewire/protocol/io_text.hpp"

namespace tidewire::tls {
namespace {

using namespace asio::experimental::awaitable_operators;

constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

// Large enough that a bulk transfer moves several TLS records per call, and
// that the relay's writes (64 KiB of output and its framing) fit whole, so
// that they are not cut into a full record and a tiny one.
constexpr std::size_t buffer_size = 96 * 1024;
constexpr auto close_grace = std::chrono::seconds(10);

// One buffer per thread, not per connection: data passes through it
// without the pump suspending, and only what a full socket leaves over is
// copied into the connection's own backlog. Idle connections and short
// exchanges hold no buffer.
std::uint8_t* scratch() {
    thread_local const auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(buffer_size);
    return buffer.get();
}

class Pump {
public:
    Pump(Stream stream, Socket near) : stream_(std::move(stream)), near_(std::move(near)) {}

    asio::awaitable<void> run() {
        auto both = inbound() && outbound();
        co_await std::move(both);
        std::error_code ignored;
        stream_.socket().close(ignored);
        near_.close(ignored);
    }

private:
    enum class Read : std::uint8_t { data, wait_read, wait_write, end, failed };

    // One SSL_read into `buffer` from `used` on.
    Read read_some(std::uint8_t* buffer, std::size_t& used) {
        ERR_clear_error();
        const int n = SSL_read(ssl(), buffer + used, static_cast<int>(buffer_size - used));
        if (n > 0) {
            used += static_cast<std::size_t>(n);
            return Read::data;
        }
        switch (SSL_get_error(ssl(), n)) {
            case SSL_ERROR_WANT_READ: return Read::wait_read;
            case SSL_ERROR_WANT_WRITE: return Read::wait_write;
            case SSL_ERROR_ZERO_RETURN: return Read::end;
            // A peer that closes without close_notify has ended its stream
            // too; a framed protocol tells a cut-off message by itself.
            case SSL_ERROR_SYSCALL:
                if (ERR_peek_last_error() == 0 && n == 0) return Read::end;
                return Read::failed;
            default:
                if (ERR_GET_REASON(ERR_peek_last_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING) return Read::end;
                return Read::failed;
        }
    }

    // Peer to pair. Reads while OpenSSL has data, decrypted or not, and
    // waits on the socket only when it asks for more. Goes on after our
    // close_notify: the other end may only have half-closed, and reads
    // what the peer still sends until it closes for good.
    asio::awaitable<void> inbound() {
        for (;;) {
            std::uint8_t* const buffer = scratch();
            std::size_t used = 0;
            Read state = Read::data;
            while (used < buffer_size && (state = read_some(buffer, used)) == Read::data) {
            }
            if (used > 0 && !co_await write_near(buffer, used)) break;  // the other end is closed
            if (state == Read::data) continue;
            if (state == Read::end) {
                std::error_code ignored;
                near_.shutdown(Socket::shutdown_send, ignored);
                break;
            }
            if (state == Read::failed) {
                cut_off();
                break;
            }
            auto [ec] = co_await stream_.socket().async_wait(
                state == Read::wait_read ? Socket::wait_read : Socket::wait_write, use_tuple);
            if (stopping_) break;
            if (ec) {
                cut_off();
                break;
            }
        }
        inbound_done_ = true;
        // The outbound side may wait for the other end's close, which
        // nothing inbound can now bring about.
        if (awaiting_close_) {
            std::error_code ignored;
            near_.cancel(ignored);
        }
    }

    // Sends `data` (in the scratch buffer) to the pair; false once the
    // other end is closed.
    [[nodiscard]] asio::awaitable<bool> write_near(const std::uint8_t* data, std::size_t size) {
        for (;;) {
            const ssize_t n = ::send(near_.native_handle(), data, size, MSG_NOSIGNAL);
            if (n >= 0) {
                data += n;
                size -= static_cast<std::size_t>(n);
                if (size == 0) co_return true;
                continue;
            }
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) co_return false;
            if (data != inbound_backlog_.data()) {
                inbound_backlog_.assign(data, data + size);
                data = inbound_backlog_.data();
            }
            auto [ec] = co_await near_.async_wait(Socket::wait_write, use_tuple);
            if (ec || stopping_) co_return false;
        }
    }

    // Pair to peer.
    asio::awaitable<void> outbound() {
        for (;;) {
            std::uint8_t* const buffer = scratch();
            const ssize_t n = ::recv(near_.native_handle(), buffer, buffer_size, 0);
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
                auto [ec] = co_await near_.async_wait(Socket::wait_read, use_tuple);
                if (stopping_) co_return;
                if (!ec) continue;
            }
            if (n <= 0) {
                // End of stream, or a reset when input was left unread: the
                // other end sends no more and all it sent has been passed on.
                co_await close_notify();
                if (!stopping_) co_await other_end_closed();
                stop_inbound();
                co_return;
            }
            if (!co_await write_peer(buffer, static_cast<std::size_t>(n))) {
                if (!stopping_) cut_off();
                co_return;
            }
        }
    }

    // Until the other end has closed its socket (a shutdown of its sending
    // side only is a half-close: it may still read) or nothing more comes
    // from the peer. Only then may the connection close: a socket closed
    // with the peer's data unread is reset, and a reset throws away what
    // is still on its way to the peer.
    asio::awaitable<void> other_end_closed() {
        while (!inbound_done_) {
            pollfd state{near_.native_handle(), 0, 0};
            if (::poll(&state, 1, 0) != 0) break;  // POLLHUP: closed both ways, or an error
            // A close after the look above comes as an event for this wait.
            awaiting_close_ = true;
            (void)co_await near_.async_wait(Socket::wait_error, use_tuple);
            awaiting_close_ = false;
            if (stopping_) break;
        }
    }

    // Encrypts and sends `data` (in the scratch buffer).
    [[nodiscard]] asio::awaitable<bool> write_peer(const std::uint8_t* data, std::size_t size) {
        if (size > bulk_write && !bulk_) {
            // The buffer is empty here: every write ends with a flush.
            bulk_ = BIO_set_write_buffer_size(SSL_get_wbio(ssl()), bulk_buffer_size) == 1;
        }
        while (size > 0) {
            ERR_clear_error();
            const int n = SSL_write(ssl(), data, static_cast<int>(size));
            if (n > 0) {
                data += n;
                size -= static_cast<std::size_t>(n);
                continue;
            }
            const int error = SSL_get_error(ssl(), n);
            if (error != SSL_ERROR_WANT_WRITE && error != SSL_ERROR_WANT_READ) co_return false;
            // The retry passes the same octets from the backlog.
            if (data != outbound_backlog_.data()) {
                outbound_backlog_.assign(data, data + size);
                data = outbound_backlog_.data();
            }
            auto [ec] = co_await stream_.socket().async_wait(
                error == SSL_ERROR_WANT_WRITE ? Socket::wait_write : Socket::wait_read, use_tuple);
            if (ec || stopping_) co_return false;
        }
        co_return co_await stream_.flush() && !stopping_;
    }

    // The peer is gone: the other end's sends now fail and its reads end.
    void cut_off() {
        stop_inbound();
        std::error_code ignored;
        near_.shutdown(Socket::shutdown_both, ignored);
    }

    void stop_inbound() {
        stopping_ = true;
        std::error_code ignored;
        stream_.socket().cancel(ignored);
        near_.cancel(ignored);
    }

    // Sends close_notify without waiting for the peer's, which inbound()
    // reads like any end of the peer's stream. The deadline is armed only
    // when the socket is full.
    asio::awaitable<void> close_notify() {
        ERR_clear_error();
        int result = SSL_shutdown(ssl());
        if (result >= 0 && flush_now()) co_return;
        asio::steady_timer deadline(co_await asio::this_coro::executor, close_grace);
        for (;;) {
            if (result < 0 && SSL_get_error(ssl(), result) != SSL_ERROR_WANT_WRITE) co_return;
            if (result >= 0) {
                auto flushing = stream_.flush() || deadline.async_wait(use_tuple);
                (void)co_await std::move(flushing);
                co_return;
            }
            auto waiting = stream_.socket().async_wait(Socket::wait_write, use_tuple) || deadline.async_wait(use_tuple);
            const auto outcome = co_await std::move(waiting);
            if (outcome.index() == 1 || std::get<0>(std::get<0>(outcome))) co_return;
            ERR_clear_error();
            result = SSL_shutdown(ssl());
        }
    }

    // True when what is buffered has left, or cannot leave at all.
    [[nodiscard]] bool flush_now() {
        BIO* out = SSL_get_wbio(ssl());
        return BIO_flush(out) == 1 || !BIO_should_retry(out);
    }

    [[nodiscard]] SSL* ssl() const noexcept { return stream_.native_handle(); }

    // Writes larger than a record get a buffer that takes what the pump
    // writes at most as full records with their framing, so that they
    // leave in one system call; a connection that never writes in bulk
    // keeps the small one.
    static constexpr std::size_t bulk_write = 16 * 1024;
    static constexpr long bulk_buffer_size = 6 * (16 * 1024 + 256);

    Stream stream_;
    Socket near_;
    std::vector<std::uint8_t> inbound_backlog_;
    std::vector<std::uint8_t> outbound_backlog_;
    bool stopping_ = false;
    bool bulk_ = false;
    bool inbound_done_ = false;
    bool awaiting_close_ = false;
};

}  // namespace

Result<std::pair<Socket, Socket>, std::string> socket_pair(const asio::any_io_executor& executor) {
    int fds[2] = {-1, -1};
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0)
        return protocol::os_error_text(errno);
    std::pair<Socket, Socket> pair{Socket(executor), Socket(executor)};
    const asio::generic::stream_protocol local(AF_UNIX, 0);
    std::error_code ec;
    pair.first.assign(local, fds[0], ec);
    if (ec) {
        ::close(fds[0]);
        ::close(fds[1]);
        return ec.message();
    }
    pair.second.assign(local, fds[1], ec);
    if (ec) {
        ::close(fds[1]);
        return ec.message();
    }
    return pair;
}

asio::awaitable<void> pump(Stream stream, Socket near) {
    Pump pump(std::move(stream), std::move(near));
    co_await pump.run();
}

}  // namespace tidewire::tls
