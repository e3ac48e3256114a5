// The pump between a TLS stream and one end of a local socket pair.
#include "tidewire/tls/pump.hpp"

#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

#include <asio/buffer.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ssl/error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "tidewire/protocol/io_text.hpp"

namespace tidewire::tls {
namespace {

using namespace asio::experimental::awaitable_operators;

constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

// Large enough that a bulk transfer moves several TLS records per call.
constexpr std::size_t buffer_size = 64 * 1024;
constexpr auto close_grace = std::chrono::seconds(10);

class Pump {
public:
    Pump(Stream stream, Socket near)
        : stream_(std::move(stream)),
          near_(std::move(near)),
          // Not zeroed: an idle connection's buffers stay untouched pages.
          inbound_buffer_(std::make_unique_for_overwrite<std::uint8_t[]>(buffer_size)),
          outbound_buffer_(std::make_unique_for_overwrite<std::uint8_t[]>(buffer_size)) {}

    asio::awaitable<void> run() {
        co_await (inbound() && outbound());
        std::error_code ignored;
        stream_.next_layer().close(ignored);
        near_.close(ignored);
    }

private:
    // Peer to pair.
    asio::awaitable<void> inbound() {
        for (;;) {
            auto [ec, n] = co_await stream_.async_read_some(asio::buffer(inbound_buffer_.get(), buffer_size), use_tuple);
            if (stopping_) co_return;
            if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) {
                std::error_code ignored;
                near_.shutdown(Socket::shutdown_send, ignored);
                co_return;
            }
            if (ec) {
                cut_off();
                co_return;
            }
            auto [write_ec, written] =
                co_await asio::async_write(near_, asio::buffer(inbound_buffer_.get(), n), use_tuple);
            (void)written;
            // The other end closed: the outbound side sees it and closes the connection.
            if (write_ec) co_return;
        }
    }

    // Pair to peer.
    asio::awaitable<void> outbound() {
        for (;;) {
            auto [ec, n] = co_await near_.async_read_some(asio::buffer(outbound_buffer_.get(), buffer_size), use_tuple);
            if (stopping_) co_return;
            if (ec) {
                // End of stream, or a reset when input was left unread: the
                // other end is closed and all it sent has been passed on.
                stop_inbound();
                co_await close_notify();
                co_return;
            }
            auto [write_ec, written] =
                co_await asio::async_write(stream_, asio::buffer(outbound_buffer_.get(), n), use_tuple);
            (void)written;
            if (stopping_) co_return;
            if (write_ec) {
                cut_off();
                co_return;
            }
        }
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
        stream_.next_layer().cancel(ignored);
        near_.cancel(ignored);
    }

    // Sends close_notify without waiting for the peer's: nothing more is
    // read once the other end has closed.
    asio::awaitable<void> close_notify() {
        SSL* ssl = stream_.native_handle();
        SSL_set_shutdown(ssl, SSL_get_shutdown(ssl) | SSL_RECEIVED_SHUTDOWN);
        asio::steady_timer deadline(co_await asio::this_coro::executor, close_grace);
        (void)co_await (stream_.async_shutdown(use_tuple) || deadline.async_wait(use_tuple));
    }

    Stream stream_;
    Socket near_;
    std::unique_ptr<std::uint8_t[]> inbound_buffer_;
    std::unique_ptr<std::uint8_t[]> outbound_buffer_;
    bool stopping_ = false;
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
