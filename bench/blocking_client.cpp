// A lean blocking client of the wire protocol: large reads, frames cut in place, every body decoded.
#include "blocking_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <variant>
#include <vector>

#include <fmt/format.h>

namespace tidewire::bench {

namespace {

// Large reads keep the client's share of the machine small next to the server's.
constexpr std::size_t read_size = 256 * 1024;
constexpr std::size_t header_size = 4;

void put_length(std::uint8_t* p, std::size_t size) {
    p[0] = static_cast<std::uint8_t>(size >> 24);
    p[1] = static_cast<std::uint8_t>(size >> 16);
    p[2] = static_cast<std::uint8_t>(size >> 8);
    p[3] = static_cast<std::uint8_t>(size);
}

}  // namespace

Fd::~Fd() { reset(); }

void Fd::reset() noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

Fd connect_unix(const std::string& path, int read_timeout_s) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) return Fd{};
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) return fd;
    const timeval timeout{read_timeout_s, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    while (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        if (errno != EINTR) return Fd{};
    }
    return fd;
}

Fd connect_tcp(std::uint16_t port, int read_timeout_s) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) return fd;
    const timeval timeout{read_timeout_s, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    while (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        if (errno != EINTR) return Fd{};
    }
    return fd;
}

bool write_all(int fd, std::span<const std::uint8_t> data) {
    while (!data.empty()) {
        const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data = data.subspan(static_cast<std::size_t>(n));
    }
    return true;
}

void append_frame(const protocol::Protocol& message, protocol::Bytes& out) {
    const std::size_t start = out.size();
    out.resize(start + header_size);
    protocol::encode_message(message, out);
    put_length(out.data() + start, out.size() - start - header_size);
}

void append_data_frame(protocol::DataKind kind, std::span<const std::uint8_t> data, protocol::Bytes& out) {
    const std::size_t start = out.size();
    out.resize(start + header_size);
    protocol::encode_data_message(kind, data, out);
    put_length(out.data() + start, out.size() - start - header_size);
}

ExchangeOutcome read_exchange(int fd, const ChunkSink& on_stdout) {
    return read_exchange([fd](std::uint8_t* data, std::size_t size) { return ::recv(fd, data, size, 0); }, on_stdout);
}

ExchangeOutcome read_exchange(const ReadSome& read, const ChunkSink& on_stdout) {
    ExchangeOutcome outcome;
    std::vector<std::uint8_t> buffer(read_size);
    std::size_t begin = 0;
    std::size_t end = 0;
    for (;;) {
        // Hand out every complete frame in the buffer.
        while (end - begin >= header_size) {
            const std::uint8_t* p = buffer.data() + begin;
            const std::size_t size =
                (std::size_t{p[0]} << 24) | (std::size_t{p[1]} << 16) | (std::size_t{p[2]} << 8) | std::size_t{p[3]};
            if (size > protocol::max_frame_size) {
                outcome.failure = "frame size too big";
                return outcome;
            }
            if (end - begin < header_size + size) {
                if (buffer.size() < header_size + size) buffer.resize(header_size + size);
                break;
            }
            auto decoded = protocol::decode_message({p + header_size, size});
            begin += header_size + size;
            auto* message = std::get_if<protocol::Protocol>(&decoded);
            if (message == nullptr) {
                outcome.failure = std::get<protocol::DecodeError>(decoded).text;
                return outcome;
            }
            if (auto* out = std::get_if<protocol::Stdout>(message)) {
                outcome.stdout_octets += out->data.size();
                if (on_stdout) on_stdout(out->data);
            } else if (auto* err = std::get_if<protocol::Stderr>(message)) {
                outcome.stderr_octets += err->data.size();
            } else if (auto* exit = std::get_if<protocol::Exit>(message)) {
                outcome.exit_code = exit->code;
            } else {
                outcome.failure = "unexpected message from the server";
                return outcome;
            }
        }
        if (begin > 0) {
            std::memmove(buffer.data(), buffer.data() + begin, end - begin);
            end -= begin;
            begin = 0;
        }
        const long n = read(buffer.data() + end, buffer.size() - end);
        if (n == 0) {
            if (end != 0) outcome.failure = "bytes remaining on stream";
            return outcome;
        }
        if (n < 0) {
            if (errno == EINTR) continue;
            outcome.failure = fmt::format("read failed: {}", std::strerror(errno));
            return outcome;
        }
        end += static_cast<std::size_t>(n);
    }
}

std::optional<std::uint64_t> drain(int fd) {
    return drain([fd](std::uint8_t* data, std::size_t size) { return ::recv(fd, data, size, 0); });
}

std::optional<std::uint64_t> drain(const ReadSome& read) {
    std::vector<std::uint8_t> buffer(read_size);
    std::uint64_t total = 0;
    for (;;) {
        const long n = read(buffer.data(), buffer.size());
        if (n == 0) return total;
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        total += static_cast<std::uint64_t>(n);
    }
}

}  // namespace tidewire::bench
