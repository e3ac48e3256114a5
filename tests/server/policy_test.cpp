// The access policy: its text as parsed and described, refusals of bad lines, decisions, and the example file.
#include "tidewire/server/policy/policy.hpp"

#include <pwd.h>
#include <grp.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "support/text_files.hpp"

using namespace std::string_view_literals;

namespace tidewire {
namespace {

std::string describe(std::string_view text) {
    auto parsed = Policy::parse(text);
    if (parsed.failed()) return "error at line " + std::to_string(parsed.error().line) + ": " + parsed.error().reason;
    return parsed.value().describe();
}

TEST(PolicyParseTest, RulesAreDescribedAsUnderstood) {
    struct Row {
        const char* name;
        std::string_view text;
        std::string_view described;
    };
    static constexpr Row rows[] = {
        {"common name prefix, any account", "cert-cn=admin-*  *",
         "1: a TLS client whose certificate's common name begins with \"admin-\" may run as any account\n"},
        {"fingerprint with colons, upper case",
         "cert-fingerprint=SHA256:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:"
         "00:11:22:33:44:55:66:77:88:99:aa:bb:cc:dd:ee:ff deploy:deploy",
         "1: a TLS client whose certificate's SHA-256 fingerprint is "
         "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff may run as user \"deploy\" and group "
         "\"deploy\"\n"},
        {"fingerprint without colons",
         "cert-fingerprint=sha256:00112233445566778899aabbccddeeff00112233445566778899AABBCCDDEEFF *",
         "1: a TLS client whose certificate's SHA-256 fingerprint is "
         "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff may run as any account\n"},
        {"alternative name, two accounts", "cert-san=ci.example.org deploy:deploy www-data:www-data",
         "1: a TLS client whose certificate has the alternative name \"ci.example.org\" may run as user \"deploy\" "
         "and group \"deploy\" or user \"www-data\" and group \"www-data\"\n"},
        {"three accounts", "any a b:c *",
         "1: any client may run as user \"a\" and group \"a\", user \"b\" and group \"c\" or any account\n"},
        {"group", "unix-group=ops *", "1: a Unix-socket client in group \"ops\" may run as any account\n"},
        {"every named user as themselves", "unix-user=* self",
         "1: a Unix-socket client whose user has a name may run as their own user and primary group\n"},
        {"uid, account of one name", "unix-uid=0 root",
         "1: a Unix-socket client with uid 0 may run as user \"root\" and group \"root\"\n"},
        {"largest uid", "unix-uid=4294967294 *",
         "1: a Unix-socket client with uid 4294967294 may run as any account\n"},
        {"IPv4 network", "tcp-from=127.0.0.0/8 nobody:nogroup",
         "1: a TCP client from 127.0.0.0/8 may run as user \"nobody\" and group \"nogroup\"\n"},
        {"bare IPv4 address is one host", "tcp-from=10.1.2.3 *",
         "1: a TCP client from 10.1.2.3/32 may run as any account\n"},
        {"IPv6 network written in capitals", "tcp-from=2001:DB8::/32 *",
         "1: a TCP client from 2001:db8::/32 may run as any account\n"},
        {"bare IPv6 address", "tcp-from=::1 *", "1: a TCP client from ::1/128 may run as any account\n"},
        {"IPv4-mapped network is IPv4", "tcp-from=::ffff:10.0.0.0/104 *",
         "1: a TCP client from 10.0.0.0/8 may run as any account\n"},
        {"every IPv4 address", "tcp-from=0.0.0.0/0 *", "1: a TCP client from 0.0.0.0/0 may run as any account\n"},
        {"any client", "any nobody:nogroup", "1: any client may run as user \"nobody\" and group \"nogroup\"\n"},
        {"tabs, blanks and comments", "\t any\t*   # like today\n# only a comment\n   \n",
         "1: any client may run as any account\n"},
        {"prefix of one name", "unix-user=dev-* ci-*",
         "1: a Unix-socket client whose user name begins with \"dev-\" may run as a user and group of one name "
         "beginning with \"ci-\"\n"},
        {"any user, group prefix", "any *:www-*",
         "1: any client may run as any user and a group whose name begins with \"www-\"\n"},
        {"user, any group", "unix-group=g* deploy:*",
         "1: a Unix-socket client in a group whose name begins with \"g\" may run as user \"deploy\" and any "
         "group\n"},
        {"self is a keyword only alone", "any self:self",
         "1: any client may run as user \"self\" and group \"self\"\n"},
        {"escaped blank", "cert-cn=Jane%20Doe *",
         "1: a TLS client whose certificate's common name is \"Jane Doe\" may run as any account\n"},
        {"escaped percent and star", "cert-cn=100%25%2a *",
         "1: a TLS client whose certificate's common name is \"100%*\" may run as any account\n"},
        {"escaped star before the prefix star", "cert-san=%2A.example.org* *",
         "1: a TLS client whose certificate has an alternative name beginning with \"*.example.org\" may run as "
         "any account\n"},
        {"any alternative name", "cert-san=* *",
         "1: a TLS client whose certificate has an alternative name may run as any account\n"},
        {"UTF-8 name", "cert-cn=Zoë *",
         "1: a TLS client whose certificate's common name is \"Zoë\" may run as any account\n"},
        {"line numbers count comments and blank lines", "# header\n\nany *\n\nunix-uid=7 *",
         "3: any client may run as any account\n5: a Unix-socket client with uid 7 may run as any account\n"},
        {"CR LF line ends", "# made on Windows\r\nany *\r\nunix-uid=7 *\r\n",
         "2: any client may run as any account\n3: a Unix-socket client with uid 7 may run as any account\n"},
        {"byte order mark",
         "\xef\xbb\xbf"
         "any *\n",
         "1: any client may run as any account\n"},
        {"comment with other scripts and tabs", "any * # \xe2\x80\xae\tanything",
         "1: any client may run as any account\n"},
        {"empty text", "", "no rules: every command is refused\n"},
        {"only comments", "# any *\n#\n", "no rules: every command is refused\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(describe(row.text), row.described);
    }
}

TEST(PolicyParseTest, FirstBadLineIsRefusedWithItsNumberAndReason) {
    struct Row {
        const char* name;
        std::string_view text;
        std::size_t line;
        std::string_view reason;
    };
    static constexpr Row rows[] = {
        {"unknown kind", "cert-name=admin *", 1, "unknown kind 'cert-name'"},
        {"account where WHO belongs", "deploy:deploy", 1, "unknown kind 'deploy:deploy'"},
        {"no account", "any", 1, "no account after 'any'"},
        {"account inside the comment", "cert-cn=a # *", 1, "no account after 'cert-cn=a'"},
        {"kind without value", "unix-user *", 1, "'unix-user' needs a value: unix-user=NAME"},
        {"network without value", "tcp-from *", 1, "'tcp-from' needs a value: tcp-from=ADDRESS/PREFIX"},
        {"any with a value", "any=x *", 1, "'any' takes no value: 'any=x'"},
        {"empty name", "unix-user= *", 1, "empty user name"},
        {"star inside a name", "cert-cn=a*b *", 1,
         "'*' in the middle of common name 'a*b' (only a final '*' is a prefix; %2A is a literal one)"},
        {"two stars", "cert-san=** *", 1,
         "'*' in the middle of alternative name '**' (only a final '*' is a prefix; %2A is a literal one)"},
        {"percent without digits", "cert-cn=100% *", 1,
         "bad escape in common name '100%' ('%' takes two hex digits; %25 is a literal one)"},
        {"percent with one digit", "unix-group=a%4 *", 1,
         "bad escape in group name 'a%4' ('%' takes two hex digits; %25 is a literal one)"},
        {"escaped NUL", "cert-cn=a%00 *", 1, "NUL in common name 'a%00'"},
        {"escape that is not UTF-8", "cert-cn=caf%e9 *", 1, "common name 'caf%e9' is not UTF-8"},
        {"negative uid", "unix-uid=-1 *", 1, "bad uid '-1' (a decimal number up to 4294967294)"},
        {"uid of all ones", "unix-uid=4294967295 *", 1, "bad uid '4294967295' (a decimal number up to 4294967294)"},
        {"uid with a letter", "unix-uid=12a *", 1, "bad uid '12a' (a decimal number up to 4294967294)"},
        {"uid with a sign", "unix-uid=+1 *", 1, "bad uid '+1' (a decimal number up to 4294967294)"},
        {"empty uid", "unix-uid= *", 1, "bad uid '' (a decimal number up to 4294967294)"},
        {"fingerprint of another hash", "cert-fingerprint=md5:00112233445566778899aabbccddeeff *", 1,
         "bad fingerprint: write sha256: and 64 hex digits"},
        {"fingerprint of 63 digits",
         "cert-fingerprint=sha256:00112233445566778899aabbccddeeff00112233445566778899aabbccddeef *", 1,
         "bad fingerprint: 63 hex digits; SHA-256 has 64"},
        {"fingerprint of 66 digits",
         "cert-fingerprint=sha256:00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff00 *", 1,
         "bad fingerprint: 66 hex digits; SHA-256 has 64"},
        {"fingerprint with a letter past f",
         "cert-fingerprint=sha256:g0112233445566778899aabbccddeeff00112233445566778899aabbccddeeff *", 1,
         "bad fingerprint: 'g' is not a hex digit"},
        {"colon inside a pair",
         "cert-fingerprint=sha256:0:0112233445566778899aabbccddeeff00112233445566778899aabbccddeeff *", 1,
         "bad fingerprint: ':' goes only between two octets"},
        {"trailing colon",
         "cert-fingerprint=sha256:00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff: *", 1,
         "bad fingerprint: ':' goes only between two octets"},
        {"IPv4 octet too large", "tcp-from=256.0.0.1 *", 1,
         "bad address '256.0.0.1' (an IPv4 or IPv6 address, without brackets)"},
        {"IPv6 in brackets", "tcp-from=[::1] *", 1, "bad address '[::1]' (an IPv4 or IPv6 address, without brackets)"},
        {"IPv6 with a zone", "tcp-from=fe80::1%eth0 *", 1,
         "bad address 'fe80::1%eth0' (an IPv4 or IPv6 address, without brackets)"},
        {"prefix alone", "tcp-from=/8 *", 1, "bad address '' (an IPv4 or IPv6 address, without brackets)"},
        {"IPv4 prefix too long", "tcp-from=10.0.0.0/33 *", 1, "bad prefix '/33' (0 to 32 for an IPv4 address)"},
        {"IPv6 prefix too long", "tcp-from=::/129 *", 1, "bad prefix '/129' (0 to 128 for an IPv6 address)"},
        {"empty prefix", "tcp-from=10.0.0.0/ *", 1, "bad prefix '/' (0 to 32 for an IPv4 address)"},
        {"signed prefix", "tcp-from=10.0.0.0/+8 *", 1, "bad prefix '/+8' (0 to 32 for an IPv4 address)"},
        {"host bits set", "tcp-from=127.0.0.1/8 *", 1,
         "'127.0.0.1/8' has bits set past the prefix (the network is 127.0.0.0/8)"},
        {"IPv6 host bits set", "tcp-from=fe80::1/10 *", 1,
         "'fe80::1/10' has bits set past the prefix (the network is fe80::/10)"},
        {"three pieces", "any a:b:c", 1, "more than one ':' in account 'a:b:c'"},
        {"empty user", "any :root", 1, "empty user in account ':root'"},
        {"empty group", "any root:", 1, "empty group in account 'root:'"},
        {"star inside an account", "any a*b", 1,
         "'*' in the middle of account 'a*b' (only a final '*' is a prefix; %2A is a literal one)"},
        {"escaped colon", "any a%3Ab:c", 1, "':' in user 'a%3Ab' (no account can name it)"},
        {"bad second account", "any * x:y*z", 1,
         "'*' in the middle of group 'y*z' (only a final '*' is a prefix; %2A is a literal one)"},
        {"line number past comments and blanks", "# policy\n\nany *\n   \nunix-uid=x *\nbogus", 5,
         "bad uid 'x' (a decimal number up to 4294967294)"},
        {"line number with CR LF ends", "any *\r\nbogus *\r\n", 2, "unknown kind 'bogus'"},
        {"NUL even in a comment", "any *\n# a\0b"sv, 2, "NUL octet in the line"},
        {"not UTF-8 even in a comment", "# caf\xe9\nany *", 1, "the line is not UTF-8"},
        {"CR inside a line", "any *\r*", 1, "control character in '*\\r*' (write it as a %XX escape)"},
        {"lone CR line ends", "any *\rbogus *", 1, "control character in '*\\rbogus' (write it as a %XX escape)"},
        {"escape sequence in a name", "cert-cn=a\x1b[31m *", 1,
         "control character in 'cert-cn=a\\u{1b}[31m' (write it as a %XX escape)"},
        {"C1 control in a name", "cert-cn=a\xc2\x85 *", 1,
         "control character in 'cert-cn=a\\u{85}' (write it as a %XX escape)"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const auto parsed = Policy::parse(row.text);
        ASSERT_TRUE(parsed.failed()) << parsed.value().describe();
        EXPECT_EQ(parsed.error().line, row.line);
        EXPECT_EQ(parsed.error().reason, row.reason);
    }
}

// A line may be as long as the file; the text it is quoted in stays short.
TEST(PolicyParseTest, ReasonsQuoteLongFieldsShortened) {
    const std::string kind(100'000, 'x');
    const auto parsed = Policy::parse("any *\n" + kind + " *\n");
    ASSERT_TRUE(parsed.failed());
    EXPECT_EQ(parsed.error().line, 2U);
    EXPECT_EQ(parsed.error().reason, "unknown kind '" + std::string(60, 'x') + "…'");

    // Cut between characters, never inside one.
    const auto cut = Policy::parse(std::string(59, 'x') + "\xc3\xa9" + " *");
    ASSERT_TRUE(cut.failed());
    EXPECT_EQ(cut.error().reason, "unknown kind '" + std::string(59, 'x') + "…'");
}

UnixPeer unix_peer(uid_t uid, std::optional<std::string> user, std::optional<std::string> group,
                   std::vector<std::string> supplementary = {}) {
    return UnixPeer{uid, 100, std::move(user), std::move(group), std::move(supplementary)};
}

std::array<std::uint8_t, 32> counting_fingerprint() {
    std::array<std::uint8_t, 32> octets{};
    for (std::size_t i = 0; i < octets.size(); ++i) octets[i] = static_cast<std::uint8_t>(i * 0x11);
    return octets;
}

CertificatePeer certificate(std::string common_name, std::vector<AltName> alt_names = {}) {
    return CertificatePeer{std::move(common_name), std::move(alt_names), counting_fingerprint()};
}

TcpPeer tcp_peer(const char* address) { return TcpPeer{asio::ip::make_address(address), 40000}; }

// 00 11 22 ... ff 00 11 ... (as counting_fingerprint, whose octets wrap at 0x100)
constexpr std::string_view counting_hex =
    "00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:10:21:32:43:54:65:76:87:98:a9:ba:cb:dc:ed:fe:0f";

TEST(PolicyDecisionTest, FirstMatchingRuleWithAMatchingAccountAllows) {
    // What a command without an account is matched as, in these rows.
    const AccountNames server_own{"root", "root"};
    struct Row {
        const char* name;
        std::string policy;
        PeerIdentity peer;
        std::optional<std::string_view> account;  // nothing: the command names none
        std::size_t line;                         // of the deciding rule; 0: refused
    };
    const std::string fingerprint_rule = "cert-fingerprint=sha256:" + std::string(counting_hex) + " deploy";
    std::string other_fingerprint_rule = fingerprint_rule;
    other_fingerprint_rule[other_fingerprint_rule.find("0f")] = '1';
    const std::string nul_name("admin-x\0y", 9);
    const Row rows[] = {
        // Names: exact, prefix, any; a name of another kind of peer never matches.
        {"common name prefix", "cert-cn=admin-* *", certificate("admin-bob"), "root", 1},
        {"prefix alone is a name", "cert-cn=admin-* *", certificate("admin-"), "root", 1},
        {"shorter than the prefix", "cert-cn=admin-* *", certificate("admin"), "root", 0},
        {"prefix elsewhere", "cert-cn=admin-* *", certificate("xadmin-bob"), "root", 0},
        {"exact is exact", "cert-cn=alice *", certificate("alice2"), "root", 0},
        {"names are case-sensitive", "cert-cn=alice *", certificate("Alice"), "root", 0},
        {"Unix user is no common name", "cert-cn=admin-* *", unix_peer(1, "admin-bob", "admin-bob"), "root", 0},
        {"star needs a common name", "cert-cn=* *", certificate(""), "root", 0},
        {"star with a common name", "cert-cn=* *", certificate("x"), "root", 1},
        {"NUL after the prefix", "cert-cn=admin-* *", certificate(nul_name), "root", 0},
        {"NUL under star", "cert-cn=* *", certificate(std::string("a\0b", 3)), "root", 0},
        {"NUL after an exact name", "cert-cn=alice *", certificate(std::string("alice\0", 6)), "root", 0},
        {"not UTF-8 after the prefix", "cert-cn=admin-* *", certificate("admin-\xff"), "root", 0},
        {"escaped blank", "cert-cn=Jane%20Doe *", certificate("Jane Doe"), "root", 1},
        {"alternative name, any kind", "cert-san=spiffe://ci/* *",
         certificate("x", {{AltName::Kind::dns, "a.example"}, {AltName::Kind::uri, "spiffe://ci/runner"}}), "root", 1},
        {"email alternative name", "cert-san=ops@example.org *",
         certificate("x", {{AltName::Kind::email, "ops@example.org"}}), "root", 1},
        {"common name is no alternative name", "cert-san=x *", certificate("x"), "root", 0},
        {"one bad alternative name, one good", "cert-san=a* *",
         certificate("", {{AltName::Kind::dns, std::string("a\0", 2)}, {AltName::Kind::dns, "ab"}}), "root", 1},
        {"fingerprint with colons and capitals", fingerprint_rule, certificate(""), "deploy", 1},
        {"fingerprint of another certificate", other_fingerprint_rule, certificate(""), "deploy", 0},
        {"fingerprint, account not listed", fingerprint_rule, certificate(""), "root", 0},
        {"Unix user", "unix-user=alice *", unix_peer(1000, "alice", "alice"), "root", 1},
        {"Unix user without a name", "unix-user=* *", unix_peer(1000, std::nullopt, std::nullopt), "root", 0},
        {"uid without names", "unix-uid=1000 *", unix_peer(1000, std::nullopt, std::nullopt), "root", 1},
        {"other uid", "unix-uid=1000 *", unix_peer(1001, "alice", "alice"), "root", 0},
        {"TLS peer has no uid", "unix-uid=0 *", certificate("root"), "root", 0},
        {"primary group", "unix-group=ops *", unix_peer(1, "bob", "ops"), "root", 1},
        {"supplementary group", "unix-group=ops *", unix_peer(1, "bob", "bob", {"adm", "ops"}), "root", 1},
        {"group prefix among supplementary", "unix-group=op* *", unix_peer(1, "bob", "bob", {"adm", "ops"}), "root", 1},
        {"in neither group", "unix-group=ops *", unix_peer(1, "ops", "bob", {"adm"}), "root", 0},
        // self: the peer's own user and primary group names.
        {"self, one name", "unix-user=* self", unix_peer(1000, "alice", "alice"), "alice", 1},
        {"self, both pieces", "unix-user=* self", unix_peer(1000, "alice", "alice"), "alice:alice", 1},
        {"self, another group", "unix-user=* self", unix_peer(1000, "alice", "alice"), "alice:users", 0},
        {"self, another user", "unix-user=* self", unix_peer(1000, "alice", "alice"), "root", 0},
        {"self, primary group of another name", "any self", unix_peer(1000, "alice", "users"), "alice:users", 1},
        {"self, one name but the group differs", "any self", unix_peer(1000, "alice", "users"), "alice", 0},
        {"self, unknown names", "any self", unix_peer(1000, std::nullopt, std::nullopt), "", 0},
        {"self, unknown group", "any self", unix_peer(1000, "alice", std::nullopt), "alice", 0},
        {"self over TLS", "any self", certificate("alice"), "alice", 0},
        {"self over TCP", "any self", tcp_peer("127.0.0.1"), "alice", 0},
        {"self without an account is the server's", "any self", unix_peer(1000, "alice", "alice"), std::nullopt, 0},
        {"self for the server's own user", "any self", unix_peer(0, "root", "root"), std::nullopt, 1},
        // Accounts as the protocol reads them.
        {"one name is user and group", "any deploy", tcp_peer("::1"), "deploy", 1},
        {"one name, written in full", "any deploy", tcp_peer("::1"), "deploy:deploy", 1},
        {"middle piece ignored", "any deploy:deploy", tcp_peer("::1"), "deploy:x:deploy", 1},
        {"other group", "any deploy:deploy", tcp_peer("::1"), "deploy:www", 0},
        {"prefix of one name", "any ci-*", tcp_peer("::1"), "ci-a", 1},
        {"prefix of one name, two names", "any ci-*", tcp_peer("::1"), "ci-a:ci-b", 0},
        {"any user, group prefix", "any *:www-*", tcp_peer("::1"), "bob:www-data", 1},
        {"any user needs a user", "any *:www-*", tcp_peer("::1"), ":www-data", 0},
        {"empty group", "any *:www-*", tcp_peer("::1"), "bob:", 0},
        {"NUL in an account", "any deploy*", tcp_peer("::1"), "deploy\0x"sv, 0},
        {"star is any account", "any *", tcp_peer("::1"), "anyone:anything", 1},
        // Networks; IPv4-mapped peers are IPv4.
        {"in 127/8", "tcp-from=127.0.0.0/8 *", tcp_peer("127.1.2.3"), "root", 1},
        {"outside 127/8", "tcp-from=127.0.0.0/8 *", tcp_peer("128.0.0.1"), "root", 0},
        {"mapped in 127/8", "tcp-from=127.0.0.0/8 *", tcp_peer("::ffff:127.0.0.1"), "root", 1},
        {"IPv6 loopback not in 127/8", "tcp-from=127.0.0.0/8 *", tcp_peer("::1"), "root", 0},
        {"every IPv4", "tcp-from=0.0.0.0/0 *", tcp_peer("8.8.8.8"), "root", 1},
        {"every IPv4, mapped", "tcp-from=0.0.0.0/0 *", tcp_peer("::ffff:8.8.8.8"), "root", 1},
        {"every IPv4, not IPv6", "tcp-from=0.0.0.0/0 *", tcp_peer("::1"), "root", 0},
        {"every IPv6", "tcp-from=::/0 *", tcp_peer("2001:db8::1"), "root", 1},
        {"every IPv6, not IPv4", "tcp-from=::/0 *", tcp_peer("127.0.0.1"), "root", 0},
        {"every IPv6, not mapped IPv4", "tcp-from=::/0 *", tcp_peer("::ffff:127.0.0.1"), "root", 0},
        {"/32 host", "tcp-from=10.0.0.1/32 *", tcp_peer("10.0.0.1"), "root", 1},
        {"/32 neighbour", "tcp-from=10.0.0.1/32 *", tcp_peer("10.0.0.2"), "root", 0},
        {"bare address, neighbour", "tcp-from=10.0.0.1 *", tcp_peer("10.0.0.0"), "root", 0},
        {"/128 host", "tcp-from=::1/128 *", tcp_peer("::1"), "root", 1},
        {"/128 neighbour", "tcp-from=::1/128 *", tcp_peer("::2"), "root", 0},
        {"/7 low end", "tcp-from=2.0.0.0/7 *", tcp_peer("2.0.0.0"), "root", 1},
        {"/7 high end", "tcp-from=2.0.0.0/7 *", tcp_peer("3.255.255.255"), "root", 1},
        {"/7 below", "tcp-from=2.0.0.0/7 *", tcp_peer("1.255.255.255"), "root", 0},
        {"/7 above", "tcp-from=2.0.0.0/7 *", tcp_peer("4.0.0.0"), "root", 0},
        {"/10 inside", "tcp-from=fe80::/10 *", tcp_peer("febf::1"), "root", 1},
        {"/10 outside", "tcp-from=fe80::/10 *", tcp_peer("fec0::1"), "root", 0},
        {"mapped rule, IPv4 peer", "tcp-from=::ffff:10.0.0.0/104 *", tcp_peer("10.1.1.1"), "root", 1},
        {"mapped rule, mapped peer", "tcp-from=::ffff:10.0.0.0/104 *", tcp_peer("::ffff:10.1.1.1"), "root", 1},
        {"network over a Unix socket", "tcp-from=0.0.0.0/0 *", unix_peer(0, "root", "root"), "root", 0},
        {"network over TLS", "tcp-from=0.0.0.0/0 *", certificate("x"), "root", 0},
        // any, order, no rule, no account.
        {"any over a Unix socket", "any *", unix_peer(1, std::nullopt, std::nullopt), "root", 1},
        {"any over TLS", "any *", certificate(""), "root", 1},
        {"first rule decides", "any nobody:nogroup\nany *", tcp_peer("::1"), "nobody:nogroup", 1},
        {"a rule without the account passes on", "any nobody:nogroup\n\nany *", tcp_peer("::1"), "root", 3},
        {"matching WHO, account elsewhere", "cert-cn=a deploy\ncert-cn=b *\ncert-cn=a* root", certificate("a"), "root",
         3},
        {"no rule at all", "", tcp_peer("::1"), "root", 0},
        {"no rule for this peer", "unix-user=bob *", unix_peer(1, "alice", "alice"), "alice", 0},
        {"no account is the server's own", "any root:root", tcp_peer("::1"), std::nullopt, 1},
        {"no account, server's not listed", "any nobody", tcp_peer("::1"), std::nullopt, 0},
        {"no account, star", "any *", tcp_peer("::1"), std::nullopt, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto parsed = Policy::parse(row.policy);
        ASSERT_TRUE(parsed.ok()) << parsed.error().reason;
        const Policy& policy = parsed.value();
        const AccountNames requested = row.account ? split_account(*row.account) : server_own;
        EXPECT_EQ(policy.allowing_line(row.peer, requested).value_or(0), row.line);
        EXPECT_EQ(policy.allows(row.peer, requested), row.line != 0);
    }
}

// The example the package ships parses as it stands (allowing nothing), and
// so does every rule in it once uncommented.
TEST(PolicyExampleTest, ShippedExampleParsesWithRulesOffAndOn) {
    const std::string text = test::read_file(TIDEWIRE_EXAMPLE_POLICY);
    ASSERT_FALSE(text.empty());
    auto as_shipped = Policy::parse(text);
    ASSERT_TRUE(as_shipped.ok()) << as_shipped.error().line << ": " << as_shipped.error().reason;
    EXPECT_EQ(as_shipped.value().rule_count(), 0U);

    // Commented-out rules begin with '#' and a kind, prose with "# ".
    std::string uncommented;
    std::size_t rules = 0;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = std::min(text.find('\n', at), text.size());
        std::string_view line(text.data() + at, end - at);
        if (line.size() > 1 && line[0] == '#' && line[1] != ' ') {
            line.remove_prefix(1);
            ++rules;
        }
        uncommented.append(line).append("\n");
        at = end + 1;
    }
    auto enabled = Policy::parse(uncommented);
    ASSERT_TRUE(enabled.ok()) << enabled.error().line << ": " << enabled.error().reason;
    EXPECT_GT(rules, 0U);
    EXPECT_EQ(enabled.value().rule_count(), rules);
}

TEST(PolicyAccountTest, OwnAccountNamesAreTheEffectiveIds) {
    const AccountNames own = own_account_names();
    const passwd* user = ::getpwuid(::geteuid());
    const group* primary = ::getgrgid(::getegid());
    EXPECT_EQ(own.username, user != nullptr ? user->pw_name : "");
    EXPECT_EQ(own.groupname, primary != nullptr ? primary->gr_name : "");
}

}  // namespace
}  // namespace tidewire
