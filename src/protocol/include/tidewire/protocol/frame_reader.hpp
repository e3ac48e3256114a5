// FrameReader: messages from a connected Asio stream socket, one frame at a time.
#pragma once

#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <span>
#include <optional>

#include <asio/awaitable.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

#include "tidewire/protocol/frame_cutter.hpp"
#include "tidewire/protocol/io_text.hpp"

namespace tidewire::protocol {

// Reads frames from `Socket` (any Asio stream socket: Unix-domain, TCP) and
// decodes them. The reader only waits for readiness and reads what is there, so
// a wait that is abandoned loses nothing: the partial frame stays buffered.
template <class Socket>
class FrameReader {
public:
    explicit FrameReader(Socket& socket) : socket_(socket) {}

    // A message, a failure or end of stream, once one is available.
    [[nodiscard]] asio::awaitable<ReadResult> next_message() {
        for (;;) {
            if (auto result = try_next_message()) co_return std::move(*result);
            auto [ec] =
                co_await socket_.async_wait(Socket::wait_read, asio::experimental::as_tuple(asio::use_awaitable));
            if (ec) co_return IoFailure{ec.message()};
        }
    }

    // What next_message would return without waiting, or nothing when the
    // socket has no octets to give now.
    [[nodiscard]] std::optional<ReadResult> try_next_message() {
        for (;;) {
            if (auto result = cutter_.next()) return result;
            // Until its first octets come, a connection reads into the
            // thread's buffer: one that stays silent holds none of its own.
            const bool first = cutter_.unused();
            const auto space = first ? std::span<std::uint8_t>(first_read_buffer()) : cutter_.free_space();
            const ssize_t n = ::recv(socket_.native_handle(), space.data(), space.size(), MSG_DONTWAIT);
            if (n > 0 && first) {
                cutter_.put(space.first(static_cast<std::size_t>(n)));
            } else if (n >= 0) {
                cutter_.commit(static_cast<std::size_t>(n));
            } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
                return std::nullopt;
            } else if (errno != EINTR) {
                cutter_.fail(os_error_text(errno));
            }
        }
    }

private:
    static std::array<std::uint8_t, 8192>& first_read_buffer() {
        thread_local std::array<std::uint8_t, 8192> buffer;
        return buffer;
    }

    Socket& socket_;
    FrameCutter cutter_;
};

}  // namespace tidewire::protocol
