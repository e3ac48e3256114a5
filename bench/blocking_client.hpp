// A lean blocking client of the wire protocol, so that what the benchmark measures is the server.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "tidewire/protocol/protocol.hpp"

namespace tidewire::bench {

// An owned descriptor.
class Fd {
public:
    explicit Fd(int fd = -1) noexcept : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        std::swap(fd_, other.fd_);
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd();

    [[nodiscard]] int get() const noexcept { return fd_; }
    [[nodiscard]] bool valid() const noexcept { return fd_ >= 0; }
    void reset() noexcept;

private:
    int fd_;
};

// A blocking stream connection to the Unix socket at `path`; invalid on failure.
// Reads give up after `read_timeout_s` seconds, so a stuck peer fails the run instead of hanging it.
[[nodiscard]] Fd connect_unix(const std::string& path, int read_timeout_s = 60);

// A blocking TCP connection to the loopback port; invalid on failure. Reads
// give up as connect_unix's do.
[[nodiscard]] Fd connect_tcp(std::uint16_t port, int read_timeout_s = 60);

// Writes every octet; false on failure.
[[nodiscard]] bool write_all(int fd, std::span<const std::uint8_t> data);

// Appends the frame (length prefix and body) of `message` to `out`.
void append_frame(const protocol::Protocol& message, protocol::Bytes& out);
// Appends the frame of a Stdin, Stdout or Stderr message holding `data`.
void append_data_frame(protocol::DataKind kind, std::span<const std::uint8_t> data, protocol::Bytes& out);

// What the server sent on one connection, read until it closed.
struct ExchangeOutcome {
    std::optional<std::int32_t> exit_code;
    std::uint64_t stdout_octets = 0;
    std::uint64_t stderr_octets = 0;
    std::string failure;  // empty when every frame decoded and the stream ended cleanly

    [[nodiscard]] bool ok(std::int32_t expected_code = 0) const {
        return failure.empty() && exit_code == expected_code;
    }
};

using ChunkSink = std::function<void(std::span<const std::uint8_t>)>;

// Reads into the buffer like recv: octets read, 0 at the end of the stream,
// or -1 with errno set.
using ReadSome = std::function<long(std::uint8_t* data, std::size_t size)>;

// Reads and decodes frames until the server closes the stream; Stdout data goes to `on_stdout` when given.
[[nodiscard]] ExchangeOutcome read_exchange(int fd, const ChunkSink& on_stdout = {});
[[nodiscard]] ExchangeOutcome read_exchange(const ReadSome& read, const ChunkSink& on_stdout = {});

// Reads raw octets until the peer closes; the count, or nothing on a read failure.
[[nodiscard]] std::optional<std::uint64_t> drain(int fd);
[[nodiscard]] std::optional<std::uint64_t> drain(const ReadSome& read);

}  // namespace tidewire::bench
