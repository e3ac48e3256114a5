// Peer identities: reading them from a certificate or the user database, and their log text.
#include "tidewire/server/policy/identity.hpp"

#include <grp.h>
#include <openssl/asn1.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "tidewire/common/text.hpp"
#include "tidewire/common/utf8.hpp"

namespace tidewire {
namespace {

// Past this a name says nothing more to a reader, and the rest of the line
// (the fingerprint) must still fit.
constexpr std::size_t max_peer_text = 256;
constexpr std::string_view ellipsis = "…";

// A database that keeps answering ERANGE is broken; stop growing somewhere.
constexpr std::size_t max_buffer = std::size_t{1} << 24;

std::string octets_of(const ASN1_STRING* text) {
    if (text == nullptr) return {};
    const int length = ASN1_STRING_length(text);
    if (length <= 0) return {};
    return {reinterpret_cast<const char*>(ASN1_STRING_get0_data(text)), static_cast<std::size_t>(length)};
}

// A subject entry in UTF-8, whatever string type the certificate chose; an
// entry that does not convert keeps its octets, and then matches nothing.
std::string utf8_of(const ASN1_STRING* text) {
    unsigned char* converted = nullptr;
    const int length = ASN1_STRING_to_UTF8(&converted, text);
    if (length < 0) {
        // The failure must not linger in the thread's queue, where the next
        // TLS call on this thread would take it for its own.
        ERR_clear_error();
        return octets_of(text);
    }
    std::string result(reinterpret_cast<const char*>(converted), static_cast<std::size_t>(length));
    OPENSSL_free(converted);
    return result;
}

std::optional<std::string> user_name_of(uid_t uid, gid_t* primary) {
    const long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(hint > 0 ? static_cast<std::size_t>(hint) : 1024);
    for (;;) {
        passwd record{};
        passwd* found = nullptr;
        const int err = ::getpwuid_r(uid, &record, buffer.data(), buffer.size(), &found);
        if (err == ERANGE && buffer.size() < max_buffer) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (err == EINTR) continue;
        if (err != 0 || found == nullptr || record.pw_name == nullptr) return std::nullopt;
        *primary = record.pw_gid;
        return std::string(record.pw_name);
    }
}

std::optional<std::string> group_name_of(gid_t gid) {
    const long hint = ::sysconf(_SC_GETGR_R_SIZE_MAX);
    std::vector<char> buffer(hint > 0 ? static_cast<std::size_t>(hint) : 1024);
    for (;;) {
        group record{};
        group* found = nullptr;
        const int err = ::getgrgid_r(gid, &record, buffer.data(), buffer.size(), &found);
        if (err == ERANGE && buffer.size() < max_buffer) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (err == EINTR) continue;
        if (err != 0 || found == nullptr || record.gr_name == nullptr) return std::nullopt;
        return std::string(record.gr_name);
    }
}

std::vector<gid_t> group_ids_of(const std::string& user, gid_t primary) {
    std::vector<gid_t> ids(16);
    for (;;) {
        int count = static_cast<int>(ids.size());
        if (::getgrouplist(user.c_str(), primary, ids.data(), &count) >= 0) {
            ids.resize(static_cast<std::size_t>(count));
            return ids;
        }
        // `count` now says how many there are; a count that does not grow
        // would loop forever.
        if (static_cast<std::size_t>(count) <= ids.size()) return {};
        ids.resize(static_cast<std::size_t>(count));
    }
}

// Text that cannot be taken for another field or item: printable ASCII
// without blanks, quotes, backslashes or commas.
bool plain(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return c > ' ' && c < 0x7f && c != '"' && c != '\\' && c != ',';
    });
}

void append_peer_text(std::string& out, std::string_view text) {
    const std::string_view kept = text.substr(0, utf8::prefix_within(text, max_peer_text));
    if (plain(kept))
        out += kept;
    else
        out += text::quoted(kept, text::Escape::invisible);
    if (kept.size() < text.size()) out += ellipsis;
}

std::string_view kind_text(AltName::Kind kind) {
    switch (kind) {
        case AltName::Kind::dns: return "dns";
        case AltName::Kind::email: return "email";
        case AltName::Kind::uri: return "uri";
    }
    return "?";  // not an enumerator: a value cast from elsewhere
}

void append_text(std::string& out, const UnixPeer& peer) {
    fmt::format_to(std::back_inserter(out), "unix uid={} gid={}", peer.uid, peer.gid);
    if (peer.user_name) {
        out += " user=";
        append_peer_text(out, *peer.user_name);
    }
    if (peer.group_name) {
        out += " group=";
        append_peer_text(out, *peer.group_name);
    }
    const char* separator = " groups=";
    for (const std::string& name : peer.supplementary_groups) {
        out += separator;
        separator = ",";
        append_peer_text(out, name);
        if (out.size() > max_identity_text) return;
    }
}

void append_text(std::string& out, const CertificatePeer& peer) {
    out += "tls";
    if (!peer.common_name.empty()) {
        out += " cn=";
        append_peer_text(out, peer.common_name);
    }
    out += " fingerprint=sha256:";
    for (const std::uint8_t octet : peer.fingerprint) fmt::format_to(std::back_inserter(out), "{:02x}", octet);
    const char* separator = " san=";
    for (const AltName& name : peer.alt_names) {
        out += separator;
        separator = ",";
        out += kind_text(name.kind);
        out += ':';
        append_peer_text(out, name.text);
        // A certificate may list thousands; the rest would be cut anyway.
        if (out.size() > max_identity_text) return;
    }
}

void append_text(std::string& out, const TcpPeer& peer) {
    if (peer.address.is_v6())
        fmt::format_to(std::back_inserter(out), "tcp [{}]:{}", peer.address.to_string(), peer.port);
    else
        fmt::format_to(std::back_inserter(out), "tcp {}:{}", peer.address.to_string(), peer.port);
}

}  // namespace

Result<CertificatePeer, std::string> certificate_peer(X509* certificate) {
    if (certificate == nullptr) return std::string("no certificate");
    CertificatePeer peer;

    const X509_NAME* subject = X509_get_subject_name(certificate);
    int last = -1;
    for (int at = -1; (at = X509_NAME_get_index_by_NID(subject, NID_commonName, at)) >= 0;) last = at;
    if (last >= 0) peer.common_name = utf8_of(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, last)));

    // A certificate with two alternative-name extensions gets none: the
    // library returns nothing rather than choose.
    auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(certificate, NID_subject_alt_name, nullptr, nullptr));
    if (names != nullptr) {
        for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
            const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
            switch (name->type) {
                case GEN_DNS: peer.alt_names.push_back({AltName::Kind::dns, octets_of(name->d.dNSName)}); break;
                case GEN_EMAIL: peer.alt_names.push_back({AltName::Kind::email, octets_of(name->d.rfc822Name)}); break;
                case GEN_URI:
                    peer.alt_names.push_back({AltName::Kind::uri, octets_of(name->d.uniformResourceIdentifier)});
                    break;
                default: break;  // addresses and the rest: no rule names them
            }
        }
        GENERAL_NAMES_free(names);
    }
    ERR_clear_error();

    unsigned int length = 0;
    if (X509_digest(certificate, EVP_sha256(), peer.fingerprint.data(), &length) != 1 ||
        length != peer.fingerprint.size()) {
        ERR_clear_error();
        return std::string("cannot compute the certificate's SHA-256 fingerprint");
    }
    return peer;
}

UnixPeer resolve_unix_peer(uid_t uid, gid_t gid) {
    UnixPeer peer;
    peer.uid = uid;
    peer.gid = gid;
    gid_t database_primary = gid;
    peer.user_name = user_name_of(uid, &database_primary);
    peer.group_name = group_name_of(gid);
    if (!peer.user_name) return peer;
    // The group the database names as primary counts even when the peer
    // runs under another one (newgrp); the peer's own is group_name.
    for (const gid_t id : group_ids_of(*peer.user_name, database_primary)) {
        if (id == gid) continue;
        if (auto name = group_name_of(id);
            name && std::find(peer.supplementary_groups.begin(), peer.supplementary_groups.end(), *name) ==
                        peer.supplementary_groups.end())
            peer.supplementary_groups.push_back(std::move(*name));
    }
    return peer;
}

std::string identity_text(const PeerIdentity& peer) {
    std::string out;
    std::visit([&out](const auto& known) { append_text(out, known); }, peer);
    if (out.size() <= max_identity_text) return out;
    out.resize(utf8::prefix_within(out, max_identity_text - ellipsis.size()));
    out += ellipsis;
    return out;
}

}  // namespace tidewire
