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

#include "tidewire/common/file_identity.hpp"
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

// Certificate, key and CA, in that order; nothing for a file that cannot be looked at.
using FileIdentities = std::array<std::optional<FileIdentity>, 3>;

// What the files are now. Blocks in the file system.
[[nodiscard]] FileIdentities identify(const Files& files);

enum class Role : std::uint8_t { server, client };

// How long a client may resume after a full handshake, at the most.
inline constexpr long session_lifetime = 3600;

// A context, the identities of the file versions it was built from, and
// when its own certificate stops being valid.
struct LoadedContext {
    std::shared_ptr<asio::ssl::context> context;
    FileIdentities identities;
    std::time_t not_after = 0;
};

// Reads the files and builds a context for `role`: TLS 1.3, or TLS 1.2 with
// ECDHE key exchange and AEAD ciphers only; no renegotiation; the peer must
// present a certificate that chains to the CA, is within its dates and may
// be used for the peer's side (client or server authentication). Only a set
// that can serve is taken: the key must belong to the certificate and the
// CA file must hold a certificate. A server issues a session ticket per
// handshake so that clients that reconnect resume; a session lasts at most
// session_lifetime from its last full handshake and never past the end of
// the client certificate it was made with. The key is never part of a text
// this returns. Blocks in the file system.
[[nodiscard]] Result<LoadedContext, LoadError> load_context(Role role, const Files& files);

// The subject of the peer's certificate (RFC 2253 form, UTF-8 kept), at
// most `limit` octets and then "...", or an empty text when there is none.
[[nodiscard]] std::string peer_subject(SSL* ssl, std::size_t limit = 1024);

// Whether the certificate of a resumed session is within its dates now: a
// session outlives no certificate, whatever the clock did since it was made.
[[nodiscard]] bool resumed_certificate_is_current(SSL* ssl);

}  // namespace tidewire::tls
