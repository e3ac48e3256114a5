// What the edge proved about a peer: Unix credentials, a verified certificate or a TCP address.
#pragma once

#include <openssl/types.h>
#include <sys/types.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <asio/ip/address.hpp>

#include "tidewire/common/result.hpp"

namespace tidewire {

// A peer on the Unix socket, as SO_PEERCRED tells it, with the names the
// user and group databases give those ids. The caller resolves the names (a
// blocking look-up; see resolve_unix_peer); absent names match no name rule.
struct UnixPeer {
    uid_t uid = 0;
    gid_t gid = 0;
    std::optional<std::string> user_name;
    std::optional<std::string> group_name;  // of the primary group
    std::vector<std::string> supplementary_groups;
};

// A subject alternative name of the kinds a policy can name.
struct AltName {
    enum class Kind : std::uint8_t { dns, email, uri };
    Kind kind;
    std::string text;  // the octets as the certificate holds them
};

// A TLS peer whose certificate the handshake verified. Names are kept as the
// certificate has them (the common name converted to UTF-8 where it could
// be): one that holds a NUL or is not UTF-8 is logged escaped but never
// matches a rule.
struct CertificatePeer {
    std::string common_name;  // empty when the subject has none
    std::vector<AltName> alt_names;
    std::array<std::uint8_t, 32> fingerprint{};  // SHA-256 over the DER certificate
};

// A peer on a plain TCP listener.
struct TcpPeer {
    asio::ip::address address;
    std::uint16_t port = 0;
};

using PeerIdentity = std::variant<UnixPeer, CertificatePeer, TcpPeer>;

// The identity of a verified certificate: its subject's common name (the
// last one, when the subject has several), its DNS, email and URI
// alternative names, and its fingerprint. Fails only when the library cannot
// encode or hash the certificate.
[[nodiscard]] Result<CertificatePeer, std::string> certificate_peer(X509* certificate);

// The names of `uid` and `gid` and the groups the group database lists the
// user in. Blocks in the user and group databases.
[[nodiscard]] UnixPeer resolve_unix_peer(uid_t uid, gid_t gid);

// One line for a log field: "unix uid=1000 gid=1000 user=alice group=alice",
// "tls cn=alice fingerprint=sha256:<64 hex digits>", "tcp 127.0.0.1:40000".
// Texts from the peer are escaped, quoted unless plain, and cut short, and
// the whole stays within max_identity_text octets, so a certificate can
// neither break the line nor pose as another field.
[[nodiscard]] std::string identity_text(const PeerIdentity& peer);

inline constexpr std::size_t max_identity_text = 1024;

}  // namespace tidewire
