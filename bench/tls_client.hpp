// A lean blocking TLS client for the benchmark: OpenSSL on a blocking socket, with or without resumed sessions.
#pragma once

#include <openssl/ssl.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "blocking_client.hpp"

namespace tidewire::bench {

// The client's certificate, key and CA, the policy tidewire's client uses,
// and the last session a server issued when resuming.
class TlsClientContext {
public:
    TlsClientContext(const std::string& cert, const std::string& key, const std::string& ca, bool resume);
    ~TlsClientContext();
    TlsClientContext(const TlsClientContext&) = delete;
    TlsClientContext& operator=(const TlsClientContext&) = delete;

    [[nodiscard]] bool ok() const noexcept { return ctx_ != nullptr; }
    [[nodiscard]] SSL_CTX* get() const noexcept { return ctx_; }
    [[nodiscard]] bool resume() const noexcept { return resume_; }

    // The session to offer next (a new reference), or null.
    [[nodiscard]] SSL_SESSION* session();
    void keep(SSL_SESSION* session);

private:
    SSL_CTX* ctx_ = nullptr;
    bool resume_;
    std::mutex mutex_;
    SSL_SESSION* session_ = nullptr;
};

// One connection to a TLS server on the loopback port, checked against the name "localhost".
class TlsConnection {
public:
    // Nothing on failure, with the reason in `failure`.
    [[nodiscard]] static std::unique_ptr<TlsConnection> open(TlsClientContext& context, std::uint16_t port,
                                                             std::string& failure);
    ~TlsConnection();
    TlsConnection(const TlsConnection&) = delete;
    TlsConnection& operator=(const TlsConnection&) = delete;

    [[nodiscard]] bool write_all(std::span<const std::uint8_t> data);
    // As recv: octets, 0 at the end of the stream (close_notify or not), -1 on failure.
    [[nodiscard]] long read(std::uint8_t* data, std::size_t size);
    [[nodiscard]] ReadSome reader() {
        return [this](std::uint8_t* data, std::size_t size) { return read(data, size); };
    }

private:
    TlsConnection(Fd fd, SSL* ssl) : fd_(std::move(fd)), ssl_(ssl) {}
    Fd fd_;
    SSL* ssl_;
};

}  // namespace tidewire::bench
