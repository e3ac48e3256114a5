// Peer identities: their log text, what a certificate yields, and Unix names from the databases.
#include "tidewire/server/policy/identity.hpp"

#include <grp.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/tls_certs.hpp"
#include "tidewire/common/utf8.hpp"
#include "tidewire/server/policy/policy.hpp"

namespace tidewire {
namespace {

std::array<std::uint8_t, 32> counting_fingerprint() {
    std::array<std::uint8_t, 32> octets{};
    for (std::size_t i = 0; i < octets.size(); ++i) octets[i] = static_cast<std::uint8_t>(i);
    return octets;
}

constexpr std::string_view counting_hex = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

CertificatePeer certificate(std::string common_name, std::vector<AltName> alt_names = {}) {
    return CertificatePeer{std::move(common_name), std::move(alt_names), counting_fingerprint()};
}

TEST(IdentityTextTest, OneLineOfEachPeer) {
    struct Row {
        const char* name;
        PeerIdentity peer;
        std::string expected;
    };
    const std::string fingerprint = " fingerprint=sha256:" + std::string(counting_hex);
    const Row rows[] = {
        {"Unix peer", UnixPeer{1000, 1000, "alice", "alice", {}}, "unix uid=1000 gid=1000 user=alice group=alice"},
        {"Unix peer in groups", UnixPeer{1000, 100, "alice", "users", {"adm", "sudo"}},
         "unix uid=1000 gid=100 user=alice group=users groups=adm,sudo"},
        {"Unix peer without names", UnixPeer{4000, 4001, std::nullopt, std::nullopt, {}}, "unix uid=4000 gid=4001"},
        {"Unix names are escaped too", UnixPeer{1, 2, "a b", "c\nd", {"e,f"}},
         "unix uid=1 gid=2 user=\"a b\" group=\"c\\nd\" groups=\"e,f\""},
        {"TLS peer", certificate("alice"), "tls cn=alice" + fingerprint},
        {"TLS peer without a common name", certificate(""), "tls" + fingerprint},
        {"alternative names",
         certificate("ci", {{AltName::Kind::dns, "ci.example.org"},
                            {AltName::Kind::email, "ci@example.org"},
                            {AltName::Kind::uri, "spiffe://example.org/ci"}}),
         "tls cn=ci" + fingerprint + " san=dns:ci.example.org,email:ci@example.org,uri:spiffe://example.org/ci"},
        {"blank and quote", certificate("Jane \"JD\" Doe"), "tls cn=\"Jane \\\"JD\\\" Doe\"" + fingerprint},
        {"a forged field stays inside quotes", certificate("alice fingerprint=sha256:00"),
         "tls cn=\"alice fingerprint=sha256:00\"" + fingerprint},
        {"a forged line stays on this one", certificate("x\n2026-01-01T00:00:00Z  INFO Accepted"),
         "tls cn=\"x\\n2026-01-01T00:00:00Z  INFO Accepted\"" + fingerprint},
        {"terminal escape, NUL, not UTF-8", certificate(std::string("a\x1b[2J\0\xff", 7)),
         "tls cn=\"a\\u{1b}[2J\\0\\xff\"" + fingerprint},
        {"text turned around", certificate("abc\u202edcba"), "tls cn=\"abc\\u{202e}dcba\"" + fingerprint},
        {"comma in an alternative name", certificate("", {{AltName::Kind::email, "a,b@example.org"}}),
         "tls" + fingerprint + " san=email:\"a,b@example.org\""},
        {"UTF-8 name is quoted but kept", certificate("Zoë"), "tls cn=\"Zoë\"" + fingerprint},
        {"IPv4", TcpPeer{asio::ip::make_address("127.0.0.1"), 40000}, "tcp 127.0.0.1:40000"},
        {"IPv6", TcpPeer{asio::ip::make_address("2001:db8::1"), 7}, "tcp [2001:db8::1]:7"},
        {"IPv4-mapped", TcpPeer{asio::ip::make_address("::ffff:10.0.0.1"), 1}, "tcp [::ffff:10.0.0.1]:1"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(identity_text(row.peer), row.expected);
    }
}

TEST(IdentityTextTest, PeerTextsAreCutAndTheLineBounded) {
    const std::string fingerprint = "fingerprint=sha256:" + std::string(counting_hex);

    // One long name is cut on its own; what follows it still shows.
    const std::string long_cn = identity_text(certificate(std::string(100'000, 'a')));
    EXPECT_EQ(long_cn, "tls cn=" + std::string(256, 'a') + "… " + fingerprint);

    // Many names: the whole line stays within the bound, ends in an
    // ellipsis and is cut between characters.
    std::vector<AltName> many;
    for (int i = 0; i < 5000; ++i) many.push_back({AltName::Kind::dns, "é" + std::to_string(i)});
    const std::string text = identity_text(certificate("ci", std::move(many)));
    EXPECT_LE(text.size(), max_identity_text);
    EXPECT_GT(text.size(), max_identity_text - 8);
    EXPECT_TRUE(text.starts_with("tls cn=ci " + fingerprint + " san=dns:\"é0\",dns:\"é1\",")) << text;
    EXPECT_TRUE(text.ends_with("…")) << text;
    EXPECT_TRUE(utf8::is_valid(text));

    std::vector<std::string> groups(1000, std::string(200, 'g'));
    const std::string unix_text = identity_text(UnixPeer{1, 1, "u", "g", groups});
    EXPECT_LE(unix_text.size(), max_identity_text);
    EXPECT_TRUE(unix_text.ends_with("…"));
}

// ---------------------------------------------------------------------------

struct X509Free {
    void operator()(X509* certificate) const { X509_free(certificate); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

struct SubjectEntry {
    int type;  // V_ASN1_UTF8STRING, V_ASN1_BMPSTRING: stored as given, unchecked
    std::string octets;
};

struct San {
    int type;  // GEN_DNS, GEN_EMAIL, GEN_URI, GEN_IPADD
    std::string octets;
};

// A self-signed certificate with these common names and alternative names,
// built octet by octet so that names no CA should sign can be tried.
X509Ptr make_certificate(const std::vector<SubjectEntry>& common_names, const std::vector<San>& sans) {
    const std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), &EVP_PKEY_free);
    X509Ptr certificate(X509_new());
    if (!key || !certificate) return nullptr;
    X509_set_version(certificate.get(), X509_VERSION_3);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), 1);
    X509_gmtime_adj(X509_getm_notBefore(certificate.get()), 0);
    X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 3600);
    X509_NAME* subject = X509_get_subject_name(certificate.get());
    X509_NAME_add_entry_by_NID(subject, NID_organizationName, MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("tidewire tests"), -1, -1, 0);
    for (const SubjectEntry& entry : common_names) {
        if (X509_NAME_add_entry_by_NID(subject, NID_commonName, entry.type,
                                       reinterpret_cast<const unsigned char*>(entry.octets.data()),
                                       static_cast<int>(entry.octets.size()), -1, 0) != 1)
            return nullptr;
    }
    X509_set_issuer_name(certificate.get(), subject);
    if (!sans.empty()) {
        GENERAL_NAMES* names = GENERAL_NAMES_new();
        for (const San& san : sans) {
            ASN1_STRING* value = san.type == GEN_IPADD ? ASN1_OCTET_STRING_new() : ASN1_IA5STRING_new();
            ASN1_STRING_set(value, san.octets.data(), static_cast<int>(san.octets.size()));
            GENERAL_NAME* name = GENERAL_NAME_new();
            GENERAL_NAME_set0_value(name, san.type, value);
            sk_GENERAL_NAME_push(names, name);
        }
        const int added = X509_add1_ext_i2d(certificate.get(), NID_subject_alt_name, names, 0, X509V3_ADD_DEFAULT);
        GENERAL_NAMES_free(names);
        if (added != 1) return nullptr;
    }
    if (X509_set_pubkey(certificate.get(), key.get()) != 1 ||
        X509_sign(certificate.get(), key.get(), EVP_sha256()) <= 0)
        return nullptr;
    return certificate;
}

std::array<std::uint8_t, 32> sha256_of_der(X509* certificate) {
    unsigned char* der = nullptr;
    const int length = i2d_X509(certificate, &der);
    std::array<std::uint8_t, 32> digest{};
    unsigned int size = 0;
    EVP_Digest(der, static_cast<std::size_t>(length), digest.data(), &size, EVP_sha256(), nullptr);
    OPENSSL_free(der);
    return digest;
}

TEST(CertificatePeerTest, NamesAsTheCertificateHoldsThem) {
    struct Row {
        const char* name;
        std::vector<SubjectEntry> common_names;
        std::vector<San> sans;
        std::string common_name;
        std::vector<std::pair<AltName::Kind, std::string>> alt_names;
    };
    const Row rows[] = {
        {"plain", {{V_ASN1_UTF8STRING, "alice"}}, {}, "alice", {}},
        {"no common name", {}, {}, "", {}},
        {"last of several common names", {{V_ASN1_UTF8STRING, "first"}, {V_ASN1_UTF8STRING, "last"}}, {}, "last", {}},
        {"BMPString converted to UTF-8", {{V_ASN1_BMPSTRING, std::string("\0a\0l\0i\0c\0e", 10)}}, {}, "alice", {}},
        {"embedded NUL kept",
         {{V_ASN1_UTF8STRING, std::string("admin-x\0y", 9)}},
         {},
         std::string("admin-x\0y", 9),
         {}},
        {"not UTF-8 kept as octets", {{V_ASN1_UTF8STRING, "admin-\xff"}}, {}, "admin-\xff", {}},
        {"alternative names in order, addresses left out",
         {},
         {{GEN_DNS, "ci.example.org"},
          {GEN_IPADD, std::string("\x7f\0\0\x01", 4)},
          {GEN_EMAIL, "ci@example.org"},
          {GEN_URI, "spiffe://example.org/ci"},
          {GEN_DNS, std::string("a\0b", 3)}},
         "",
         {{AltName::Kind::dns, "ci.example.org"},
          {AltName::Kind::email, "ci@example.org"},
          {AltName::Kind::uri, "spiffe://example.org/ci"},
          {AltName::Kind::dns, std::string("a\0b", 3)}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const X509Ptr made = make_certificate(row.common_names, row.sans);
        ASSERT_TRUE(made);
        auto peer = certificate_peer(made.get());
        ASSERT_TRUE(peer.ok()) << peer.error();
        EXPECT_EQ(peer.value().common_name, row.common_name);
        std::vector<std::pair<AltName::Kind, std::string>> alt_names;
        for (const AltName& name : peer.value().alt_names) alt_names.emplace_back(name.kind, name.text);
        EXPECT_EQ(alt_names, row.alt_names);
        EXPECT_EQ(peer.value().fingerprint, sha256_of_der(made.get()));
    }
}

// A certificate made to slip past a prefix with a NUL gets nowhere: the name
// is read whole and then refused, not cut at the NUL.
TEST(CertificatePeerTest, NulInACommonNameMatchesNoRule) {
    const X509Ptr made = make_certificate({{V_ASN1_UTF8STRING, std::string("admin-x\0.evil", 13)}}, {});
    ASSERT_TRUE(made);
    auto peer = certificate_peer(made.get());
    ASSERT_TRUE(peer.ok());
    auto policy = Policy::parse("cert-cn=admin-* *\ncert-cn=admin-x *");
    ASSERT_TRUE(policy.ok());
    EXPECT_FALSE(policy.value().allows(peer.value(), {"root", "root"}));
    EXPECT_NE(identity_text(peer.value()).find("cn=\"admin-x\\0.evil\""), std::string::npos)
        << identity_text(peer.value());
}

// The fingerprint an operator copies from `openssl x509 -fingerprint` names
// the certificate the README's commands made.
TEST(CertificatePeerTest, OpensslFingerprintInARuleMatchesTheCertificate) {
    const test::TlsCerts certs;
    const std::string path = certs.file("client.pem");
    const std::string command = "openssl x509 -noout -fingerprint -sha256 -in '" + path + "'";
    std::unique_ptr<FILE, decltype(&::pclose)> pipe(::popen(command.c_str(), "r"), &::pclose);
    ASSERT_TRUE(pipe);
    char line[256] = {};
    ASSERT_NE(std::fgets(line, sizeof line, pipe.get()), nullptr);
    std::string printed(line);
    // "sha256 Fingerprint=AB:CD:...", then a line break.
    const auto equals = printed.find('=');
    ASSERT_NE(equals, std::string::npos) << printed;
    const std::string hex = printed.substr(equals + 1, printed.find_first_of("\r\n") - equals - 1);

    FILE* file = std::fopen(path.c_str(), "r");
    ASSERT_NE(file, nullptr);
    const X509Ptr loaded(PEM_read_X509(file, nullptr, nullptr, nullptr));
    std::fclose(file);
    ASSERT_TRUE(loaded);
    auto peer = certificate_peer(loaded.get());
    ASSERT_TRUE(peer.ok());
    EXPECT_EQ(peer.value().common_name, "alice");

    auto policy = Policy::parse("cert-fingerprint=sha256:" + hex + " *");
    ASSERT_TRUE(policy.ok()) << policy.error().reason;
    EXPECT_TRUE(policy.value().allows(peer.value(), {"root", "root"}));
    peer.value().fingerprint[31] ^= 1;
    EXPECT_FALSE(policy.value().allows(peer.value(), {"root", "root"}));
}

// ---------------------------------------------------------------------------

TEST(ResolveUnixPeerTest, NamesFromTheDatabases) {
    const UnixPeer root = resolve_unix_peer(0, 0);
    EXPECT_EQ(root.user_name, "root");
    EXPECT_EQ(root.group_name, "root");
    // The peer's own group is group_name, not repeated.
    EXPECT_EQ(std::count(root.supplementary_groups.begin(), root.supplementary_groups.end(), "root"), 0);

    // Under another group (newgrp), the database's primary group still counts.
    const group* other = ::getgrnam("nogroup");
    ASSERT_NE(other, nullptr);
    const UnixPeer switched = resolve_unix_peer(0, other->gr_gid);
    EXPECT_EQ(switched.group_name, "nogroup");
    EXPECT_EQ(std::count(switched.supplementary_groups.begin(), switched.supplementary_groups.end(), "root"), 1);

    const UnixPeer unknown = resolve_unix_peer(3'999'999, 3'999'999);
    EXPECT_EQ(unknown.user_name, std::nullopt);
    EXPECT_EQ(unknown.group_name, std::nullopt);
    EXPECT_TRUE(unknown.supplementary_groups.empty());
}

}  // namespace
}  // namespace tidewire
