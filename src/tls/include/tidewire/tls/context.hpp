// TLS contexts for both ends of a connection: the files, the policy, and the texts of a failed handshake.
#pragma once

#include <openssl/ssl.h>
#include <sys/types.h>

#include <array>
#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <string>

#include <asio/generic/stream_protocol.hpp>
#include <asio/ssl/context.hpp>

#include "tidewire/common/result.hpp"

namespace tidewire::tls {

using Socket = asio::generic::stream_protocol::socket;

// The files of one end: its certificate chain, its private key, and the CA
// bundle that the other end's certificate must chain to.
struct Files {
    std::string cert;
    std::string key;
    std::string ca;
};

// Which of the three files failed to load, and the library's or the system's reason.
struct LoadError {
    enum class File : std::uint8_t { certificate, private_key, ca };
    File file;
    std::string reason;
};

// One version of a file as the system tells them apart: a file replaced or
// rewritten in place gets a new identity.
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified{};

    friend bool operator==(const FileIdentity& a, const FileIdentity& b) noexcept {
        return a.device == b.device && a.inode == b.inode && a.size == b.size &&
               a.modified.tv_sec == b.modified.tv_sec && a.modified.tv_nsec == b.modified.tv_nsec;
    }
};

// Certificate, key and CA, in that order; nothing for a file that cannot be looked at.
using FileIdentities = std::array<std::optional<FileIdentity>, 3>;

// What the files are now. Blocks in the file system.
[[nodiscard]] FileIdentities identify(const Files& files);

enum class Role : std::uint8_t { server, client };

// A context and the identities of the file versions it was built from.
struct LoadedContext {
    std::shared_ptr<asio::ssl::context> context;
    FileIdentities identities;
};

// Reads the files and builds a context for `role`: TLS 1.3, or TLS 1.2 with
// ECDHE key exchange and AEAD ciphers only; no renegotiation; the peer must
// present a certificate that chains to the CA, is within its dates and may
// be used for the peer's side (client or server authentication). A server
// issues a session ticket per handshake so that clients that reconnect
// resume. The key is never part of a text this returns. Blocks in the file
// system.
[[nodiscard]] Result<LoadedContext, LoadError> load_context(Role role, const Files& files);

// The subject of the peer's certificate (RFC 2253 form, UTF-8 kept), or an
// empty text when there is none.
[[nodiscard]] std::string peer_subject(SSL* ssl);

}  // namespace tidewire::tls
