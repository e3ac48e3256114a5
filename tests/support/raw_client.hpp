// A client on a raw socket, plain or TLS, for what the client library never does.
#pragma once

#include <openssl/ssl.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tidewire/protocol/frame_cutter.hpp"
#include "tidewire/protocol/protocol.hpp"

namespace tidewire::test {

// The frame of `message`: the four-octet length, then the body.
[[nodiscard]] std::string frame_of(const protocol::Protocol& message);

// Where a connection is and how to secure it: a Unix socket path, or a
// loopback TCP port with, for TLS, the client's files and its highest
// protocol version.
struct RawTarget {
    std::string unix_path;
    std::uint16_t port = 0;
    bool tls = false;
    std::string ca;
    std::string cert;
    std::string key;
    int max_tls_version = 0;         // 0: the library's highest
    SSL_SESSION* session = nullptr;  // offered for resumption; the caller keeps it

    [[nodiscard]] static RawTarget unix_socket(std::string path) {
        RawTarget target;
        target.unix_path = std::move(path);
        return target;
    }
    [[nodiscard]] static RawTarget tcp(std::uint16_t port) {
        RawTarget target;
        target.port = port;
        return target;
    }
    [[nodiscard]] static RawTarget tls_with(std::uint16_t port, std::string ca, std::string cert, std::string key,
                                            int max_version = 0) {
        RawTarget target = tcp(port);
        target.tls = true;
        target.ca = std::move(ca);
        target.cert = std::move(cert);
        target.key = std::move(key);
        target.max_tls_version = max_version;
        return target;
    }
};

// Sends and reads at the same time on one non-blocking socket, so that
// neither side stalls the other, and keeps every message the server sent:
// a client that queues input the server never asked for, sends after Exit
// or ends its stream in odd ways.
class RawClient {
public:
    // How the server's stream ended.
    enum class End : std::uint8_t {
        open,             // not yet, or not within the time given
        clean,            // end of stream; over TLS after close_notify
        no_close_notify,  // TLS only: end of stream without close_notify
        reset,            // ECONNRESET
        failed,           // anything else
    };

    explicit RawClient(const RawTarget& target);
    ~RawClient();
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    [[nodiscard]] bool connected() const noexcept { return connected_; }
    // TLS: whether the server took the session offered, and the session to
    // offer next time (with TLS 1.3 only once its ticket has been read).
    [[nodiscard]] bool resumed() const noexcept { return ssl_ != nullptr && SSL_session_reused(ssl_) == 1; }
    [[nodiscard]] std::unique_ptr<SSL_SESSION, void (*)(SSL_SESSION*)> session() const {
        return {ssl_ != nullptr ? SSL_get1_session(ssl_) : nullptr, SSL_SESSION_free};
    }

    // Sends all of `data`, reading whatever arrives meanwhile. False when a
    // send failed or the time ran out.
    bool send(std::string_view data, std::chrono::milliseconds timeout = std::chrono::seconds(20));
    // Ends the client's stream (shutdown, or close_notify) and goes on reading.
    bool end_stream();
    // Reads until Exit has come; false when the stream ended or the time ran out first.
    bool read_until_exit(std::chrono::milliseconds timeout = std::chrono::seconds(20));
    // Reads until the server's stream ends or the time runs out.
    End read_to_end(std::chrono::milliseconds timeout = std::chrono::seconds(20));

    [[nodiscard]] const std::vector<protocol::Protocol>& messages() const noexcept { return messages_; }
    [[nodiscard]] bool exit_received() const;
    [[nodiscard]] End end() const noexcept { return end_; }

private:
    // Takes in what is there now; false once the stream has ended.
    bool read_available();
    // Writes what the socket takes now: the octets written, or -1 on failure.
    long write_some(std::string_view data);
    bool wait(short events, std::chrono::steady_clock::time_point deadline);

    int fd_ = -1;
    SSL_CTX* ctx_ = nullptr;
    SSL* ssl_ = nullptr;
    bool connected_ = false;
    End end_ = End::open;
    protocol::FrameCutter cutter_;
    std::vector<protocol::Protocol> messages_;
};

[[nodiscard]] std::string_view end_name(RawClient::End end);

}  // namespace tidewire::test
