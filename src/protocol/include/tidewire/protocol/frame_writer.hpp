// FrameWriter: messages to a connected Asio stream socket, encoded in place.
#pragma once

#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <span>

#include <asio/awaitable.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

#include "tidewire/common/result.hpp"
#include "tidewire/protocol/frame_cutter.hpp"
#include "tidewire/protocol/io_text.hpp"
#include "tidewire/protocol/protocol.hpp"

namespace tidewire::protocol {

// Writes frames to `Socket`. Messages are encoded straight into the write
// buffer; send_message flushes each one before it returns. queue_* and flush
// let a caller put several frames into one system call.
template <class Socket>
class FrameWriter {
public:
    static constexpr std::size_t high_water_mark = 8192;

    explicit FrameWriter(Socket& socket) : socket_(socket) {}

    // Writes the frame of `message`, and anything buffered before it.
    [[nodiscard]] asio::awaitable<Status<IoFailure>> send_message(const Protocol& message) {
        if (pending() >= high_water_mark) {
            auto flushed = co_await flush();
            if (flushed.failed()) co_return flushed;
        }
        auto queued = queue_message(message);
        if (queued.failed()) co_return queued;
        co_return co_await flush();
    }

    // Appends the frame of `message` without writing it.
    [[nodiscard]] Status<IoFailure> queue_message(const Protocol& message) {
        const std::size_t start = begin_frame();
        encode_message(message, buffer_);
        return end_frame(start);
    }

    // Appends a Stdin, Stdout or Stderr frame holding `data` without writing it.
    [[nodiscard]] Status<IoFailure> queue_data(DataKind kind, std::span<const std::uint8_t> data) {
        // Only data near the limit is worth counting exactly.
        if (data_message_size_bound(kind, data.size()) > max_frame_size &&
            data_message_size(kind, data) > max_frame_size)
            return IoFailure{"frame size too big"};
        const std::size_t start = begin_frame();
        encode_data_message(kind, data, buffer_);
        return end_frame(start);
    }

    // Writes everything buffered, waiting while the socket is full. On failure
    // the unwritten octets stay buffered.
    [[nodiscard]] asio::awaitable<Status<IoFailure>> flush() {
        for (;;) {
            const int error = write_now();
            if (error == 0) co_return Ok{};
            if (error == nothing_written) co_return IoFailure{"failed to write frame to transport"};
            if (error != EAGAIN && error != EWOULDBLOCK) co_return IoFailure{os_error_text(error)};
            auto [ec] =
                co_await socket_.async_wait(Socket::wait_write, asio::experimental::as_tuple(asio::use_awaitable));
            if (ec) co_return IoFailure{ec.message()};
        }
    }

    // Writes what the socket takes now without waiting; the rest stays buffered.
    void try_flush() noexcept { (void)write_now(); }

    // Octets queued and not yet accepted by the socket.
    [[nodiscard]] std::size_t pending() const noexcept { return buffer_.size() - sent_; }

private:
    static constexpr int nothing_written = -1;

    // Sends until the buffer is empty (0) or the socket refuses: the errno, or
    // nothing_written.
    int write_now() noexcept {
        while (pending() > 0) {
            const ssize_t n =
                ::send(socket_.native_handle(), buffer_.data() + sent_, pending(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                sent_ += static_cast<std::size_t>(n);
            } else if (n == 0) {
                return nothing_written;
            } else if (errno != EINTR) {
                return errno;
            }
        }
        buffer_.clear();
        sent_ = 0;
        return 0;
    }

    std::size_t begin_frame() {
        if (buffer_.capacity() == 0) buffer_.reserve(high_water_mark);
        const std::size_t start = buffer_.size();
        buffer_.resize(start + 4);
        return start;
    }

    Status<IoFailure> end_frame(std::size_t start) {
        const std::size_t size = buffer_.size() - start - 4;
        if (size > max_frame_size) {
            buffer_.resize(start);
            return IoFailure{"frame size too big"};
        }
        std::uint8_t* p = buffer_.data() + start;
        p[0] = static_cast<std::uint8_t>(size >> 24);
        p[1] = static_cast<std::uint8_t>(size >> 16);
        p[2] = static_cast<std::uint8_t>(size >> 8);
        p[3] = static_cast<std::uint8_t>(size);
        return Ok{};
    }

    Socket& socket_;
    Bytes buffer_;
    std::size_t sent_ = 0;  // octets at the front already accepted by the socket
};

}  // namespace tidewire::protocol
