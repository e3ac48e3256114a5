// The access policy: parsing its text, deciding for a peer and an account, and describing its rules.
#include "tidewire/server/policy/policy.hpp"

#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "tidewire/common/text.hpp"
#include "tidewire/common/utf8.hpp"

namespace tidewire {
namespace {

using Who = Policy::Who;
using Account = Policy::Account;

template <class... Ts>
struct Overloaded : Ts... {
    using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

// A field quoted in an error stays short: a line may be as long as the file.
constexpr std::size_t max_echo = 60;

// uid_t's all-ones value means "no uid" to the system calls.
constexpr std::uint64_t max_uid = 4294967294;

constexpr std::string_view utf8_bom = "\xef\xbb\xbf";

bool usable(std::string_view name) noexcept {
    return name.find('\0') == std::string_view::npos && utf8::is_valid(name);
}

std::string echo(std::string_view field) {
    const std::string_view kept = field.substr(0, utf8::prefix_within(field, max_echo));
    std::string out = "'";
    out += text::escaped(kept, text::Escape::invisible);
    out += kept.size() < field.size() ? "…'" : "'";
    return out;
}

std::string quoted(std::string_view name) { return text::quoted(name, text::Escape::invisible); }

int hex_value(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A name as written: '*' alone, a prefix ending in '*', or exact; %XX
// escapes stand for octets a field cannot hold (a blank, '#', a final '*').
Result<NamePattern, std::string> parse_name(std::string_view written, std::string_view what) {
    if (written.empty()) return fmt::format("empty {}", what);
    if (written == "*") return NamePattern{NamePattern::Kind::any, {}};
    const bool prefix = written.back() == '*';
    const std::string_view body = prefix ? written.substr(0, written.size() - 1) : written;
    if (body.find('*') != std::string_view::npos)
        return fmt::format("'*' in the middle of {} {} (only a final '*' is a prefix; %2A is a literal one)", what,
                           echo(written));
    std::string decoded;
    decoded.reserve(body.size());
    for (std::size_t at = 0; at < body.size(); ++at) {
        if (body[at] != '%') {
            decoded += body[at];
            continue;
        }
        const int high = at + 1 < body.size() ? hex_value(body[at + 1]) : -1;
        const int low = at + 2 < body.size() ? hex_value(body[at + 2]) : -1;
        if (high < 0 || low < 0)
            return fmt::format("bad escape in {} {} ('%' takes two hex digits; %25 is a literal one)", what,
                               echo(written));
        decoded += static_cast<char>(high * 16 + low);
        at += 2;
    }
    if (decoded.find('\0') != std::string::npos) return fmt::format("NUL in {} {}", what, echo(written));
    if (!utf8::is_valid(decoded)) return fmt::format("{} {} is not UTF-8", what, echo(written));
    return NamePattern{prefix ? NamePattern::Kind::prefix : NamePattern::Kind::exact, std::move(decoded)};
}

Result<uid_t, std::string> parse_uid(std::string_view written) {
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(written.data(), written.data() + written.size(), value);
    if (written.empty() || error != std::errc() || end != written.data() + written.size() || written.front() == '-' ||
        value > max_uid)
        return fmt::format("bad uid {} (a decimal number up to {})", echo(written), max_uid);
    return static_cast<uid_t>(value);
}

Result<std::array<std::uint8_t, 32>, std::string> parse_fingerprint(std::string_view written) {
    constexpr std::string_view scheme = "sha256:";
    if (written.size() < scheme.size() ||
        !std::equal(scheme.begin(), scheme.end(), written.begin(),
                    [](char a, char b) { return a == (b >= 'A' && b <= 'Z' ? b - 'A' + 'a' : b); }))
        return std::string("bad fingerprint: write sha256: and 64 hex digits");
    const std::string_view hex = written.substr(scheme.size());
    std::array<std::uint8_t, 32> octets{};
    std::size_t digits = 0;
    for (std::size_t at = 0; at < hex.size(); ++at) {
        // Colons go between two octets, as `openssl x509 -fingerprint` prints them.
        if (hex[at] == ':') {
            if (digits == 0 || digits % 2 != 0 || at + 1 == hex.size() || hex[at + 1] == ':')
                return std::string("bad fingerprint: ':' goes only between two octets");
            continue;
        }
        const int value = hex_value(hex[at]);
        if (value < 0)
            return fmt::format("bad fingerprint: {} is not a hex digit",
                               echo(hex.substr(at, utf8::step(hex, at).length)));
        if (digits < 64) octets[digits / 2] = static_cast<std::uint8_t>(octets[digits / 2] << 4 | value);
        ++digits;
    }
    if (digits != 64) return fmt::format("bad fingerprint: {} hex digits; SHA-256 has 64", digits);
    return octets;
}

bool network_bits_clear(const std::array<std::uint8_t, 16>& address, unsigned length, unsigned prefix) {
    for (unsigned bit = prefix; bit < length * 8; ++bit) {
        if (address[bit / 8] & (0x80U >> (bit % 8))) return false;
    }
    return true;
}

bool is_v4_mapped(const std::array<std::uint8_t, 16>& address) {
    constexpr std::uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    return std::equal(std::begin(mapped), std::end(mapped), address.begin());
}

std::string network_text(const Policy::TcpFrom& from) {
    char buffer[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(from.v4 ? AF_INET : AF_INET6, from.network.data(), buffer, sizeof buffer);
    return fmt::format("{}/{}", buffer, from.prefix);
}

// ADDRESS/PREFIX, or ADDRESS alone for that one host.
Result<Policy::TcpFrom, std::string> parse_network(std::string_view written) {
    const auto slash = written.find('/');
    const std::string address(written.substr(0, slash));
    Policy::TcpFrom from{};
    from.v4 = address.find(':') == std::string::npos;
    if (address.empty() || ::inet_pton(from.v4 ? AF_INET : AF_INET6, address.c_str(), from.network.data()) != 1)
        return fmt::format("bad address {} (an IPv4 or IPv6 address, without brackets)", echo(address));
    const unsigned length = from.v4 ? 4 : 16;
    from.prefix = length * 8;
    if (slash != std::string_view::npos) {
        const std::string_view prefix = written.substr(slash + 1);
        unsigned value = 0;
        const auto [end, error] = std::from_chars(prefix.data(), prefix.data() + prefix.size(), value);
        if (prefix.empty() || error != std::errc() || end != prefix.data() + prefix.size() || value > length * 8)
            return fmt::format("bad prefix {} (0 to {} for an IPv{} address)", echo(written.substr(slash)), length * 8,
                               from.v4 ? 4 : 6);
        from.prefix = value;
    }
    if (!network_bits_clear(from.network, length, from.prefix)) {
        Policy::TcpFrom network = from;
        for (unsigned bit = from.prefix; bit < length * 8; ++bit) network.network[bit / 8] &= ~(0x80U >> (bit % 8));
        return fmt::format("{} has bits set past the prefix (the network is {})", echo(written), network_text(network));
    }
    // An IPv4-mapped network is the IPv4 network it maps.
    if (!from.v4 && from.prefix >= 96 && is_v4_mapped(from.network)) {
        std::memmove(from.network.data(), from.network.data() + 12, 4);
        std::fill(from.network.begin() + 4, from.network.end(), 0);
        from.v4 = true;
        from.prefix -= 96;
    }
    return from;
}

struct WhoKind {
    std::string_view name;
    std::string_view value;  // how its value is written, for a missing one
};
constexpr WhoKind who_kinds[] = {
    {"unix-user", "NAME"},          {"unix-uid", "N"},
    {"unix-group", "NAME"},         {"cert-cn", "NAME"},
    {"cert-san", "NAME"},           {"cert-fingerprint", "sha256:HEX"},
    {"tcp-from", "ADDRESS/PREFIX"},
};

template <class Part>
Result<Who, std::string> named(std::string_view value, std::string_view what) {
    auto name = parse_name(value, what);
    if (name.failed()) return std::move(name).error();
    return Who{Part{std::move(name).value()}};
}

Result<Who, std::string> parse_who(std::string_view field) {
    const auto equals = field.find('=');
    const std::string_view kind = field.substr(0, equals);
    if (kind == "any") {
        if (equals != std::string_view::npos) return fmt::format("'any' takes no value: {}", echo(field));
        return Who{Policy::AnyPeer{}};
    }
    const auto* known = std::find_if(std::begin(who_kinds), std::end(who_kinds),
                                     [kind](const WhoKind& candidate) { return candidate.name == kind; });
    if (known == std::end(who_kinds)) return fmt::format("unknown kind {}", echo(kind));
    if (equals == std::string_view::npos) return fmt::format("{} needs a value: {}={}", echo(kind), kind, known->value);
    const std::string_view value = field.substr(equals + 1);

    if (kind == "unix-user") return named<Policy::UnixUser>(value, "user name");
    if (kind == "unix-group") return named<Policy::UnixGroup>(value, "group name");
    if (kind == "cert-cn") return named<Policy::CertCommonName>(value, "common name");
    if (kind == "cert-san") return named<Policy::CertAltName>(value, "alternative name");
    if (kind == "unix-uid") {
        auto uid = parse_uid(value);
        if (uid.failed()) return std::move(uid).error();
        return Who{Policy::UnixUid{uid.value()}};
    }
    if (kind == "cert-fingerprint") {
        auto fingerprint = parse_fingerprint(value);
        if (fingerprint.failed()) return std::move(fingerprint).error();
        return Who{Policy::CertFingerprint{fingerprint.value()}};
    }
    auto network = parse_network(value);
    if (network.failed()) return std::move(network).error();
    return Who{network.value()};
}

Result<NamePattern, std::string> parse_account_piece(std::string_view written, std::string_view what) {
    auto name = parse_name(written, what);
    // The protocol splits an account at ':', so no request names one with it.
    if (name.ok() && name.value().text.find(':') != std::string::npos)
        return fmt::format("':' in {} {} (no account can name it)", what, echo(written));
    return name;
}

Result<Account, std::string> parse_account(std::string_view field) {
    Account account;
    if (field == "*") return account;
    if (field == "self") {
        account.kind = Account::Kind::self;
        return account;
    }
    account.kind = Account::Kind::named;
    const auto colon = field.find(':');
    if (colon == std::string_view::npos) {
        auto name = parse_account_piece(field, "account");
        if (name.failed()) return std::move(name).error();
        account.one_name = true;
        account.user = name.value();
        account.group = std::move(name).value();
        return account;
    }
    if (field.find(':', colon + 1) != std::string_view::npos)
        return fmt::format("more than one ':' in account {}", echo(field));
    const std::string_view user_text = field.substr(0, colon);
    const std::string_view group_text = field.substr(colon + 1);
    if (user_text.empty()) return fmt::format("empty user in account {}", echo(field));
    if (group_text.empty()) return fmt::format("empty group in account {}", echo(field));
    auto user = parse_account_piece(user_text, "user");
    if (user.failed()) return std::move(user).error();
    auto group = parse_account_piece(group_text, "group");
    if (group.failed()) return std::move(group).error();
    account.user = std::move(user).value();
    account.group = std::move(group).value();
    return account;
}

bool is_blank(char c) noexcept { return c == ' ' || c == '\t'; }

// The fields of a line without its comment, split at blanks.
std::vector<std::string_view> fields_of(std::string_view line) {
    line = line.substr(0, line.find('#'));
    std::vector<std::string_view> fields;
    std::size_t at = 0;
    while (at < line.size()) {
        while (at < line.size() && is_blank(line[at])) ++at;
        const std::size_t start = at;
        while (at < line.size() && !is_blank(line[at])) ++at;
        if (at > start) fields.push_back(line.substr(start, at - start));
    }
    return fields;
}

std::optional<std::string> line_fault(std::string_view line, const std::vector<std::string_view>& fields) {
    if (line.find('\0') != std::string_view::npos) return "NUL octet in the line";
    if (!utf8::is_valid(line)) return "the line is not UTF-8";
    for (const std::string_view field : fields) {
        for (std::size_t at = 0; at < field.size(); at += utf8::step(field, at).length) {
            const char32_t c = utf8::step(field, at).code_point;
            if (c < 0x20 || (c >= 0x7f && c <= 0x9f))
                return fmt::format("control character in {} (write it as a %XX escape)", echo(field));
        }
    }
    return std::nullopt;
}

// ---------------------------------------------------------------------------

// The peer's address as a rule compares it: IPv4-mapped IPv6 as IPv4.
struct PeerNetwork {
    bool v4;
    std::array<std::uint8_t, 16> octets;
};

PeerNetwork peer_network(const asio::ip::address& address) noexcept {
    PeerNetwork peer{true, {}};
    if (address.is_v4()) {
        const auto octets = address.to_v4().to_bytes();
        std::copy(octets.begin(), octets.end(), peer.octets.begin());
        return peer;
    }
    const auto octets = address.to_v6().to_bytes();
    std::copy(octets.begin(), octets.end(), peer.octets.begin());
    if (is_v4_mapped(peer.octets)) {
        std::memmove(peer.octets.data(), peer.octets.data() + 12, 4);
        std::fill(peer.octets.begin() + 4, peer.octets.end(), 0);
    } else {
        peer.v4 = false;
    }
    return peer;
}

bool in_network(const Policy::TcpFrom& from, const asio::ip::address& address) noexcept {
    const PeerNetwork peer = peer_network(address);
    if (peer.v4 != from.v4) return false;
    const unsigned whole = from.prefix / 8;
    if (!std::equal(from.network.begin(), from.network.begin() + whole, peer.octets.begin())) return false;
    const unsigned rest = from.prefix % 8;
    if (rest == 0) return true;
    const auto mask = static_cast<std::uint8_t>(0xff00U >> rest);
    return (peer.octets[whole] & mask) == from.network[whole];
}

bool known_name_matches(const NamePattern& pattern, const std::optional<std::string>& name) noexcept {
    return name && pattern.matches(*name);
}

bool who_matches(const Who& who, const PeerIdentity& peer) noexcept {
    const auto* unix_peer = std::get_if<UnixPeer>(&peer);
    const auto* cert_peer = std::get_if<CertificatePeer>(&peer);
    const auto* tcp_peer = std::get_if<TcpPeer>(&peer);
    return std::visit(
        Overloaded{
            [&](const Policy::UnixUser& rule) {
                return unix_peer != nullptr && known_name_matches(rule.name, unix_peer->user_name);
            },
            [&](const Policy::UnixUid& rule) { return unix_peer != nullptr && unix_peer->uid == rule.uid; },
            [&](const Policy::UnixGroup& rule) {
                if (unix_peer == nullptr) return false;
                if (known_name_matches(rule.name, unix_peer->group_name)) return true;
                return std::any_of(unix_peer->supplementary_groups.begin(), unix_peer->supplementary_groups.end(),
                                   [&rule](const std::string& name) { return rule.name.matches(name); });
            },
            [&](const Policy::CertCommonName& rule) {
                return cert_peer != nullptr && rule.name.matches(cert_peer->common_name);
            },
            [&](const Policy::CertAltName& rule) {
                return cert_peer != nullptr &&
                       std::any_of(cert_peer->alt_names.begin(), cert_peer->alt_names.end(),
                                   [&rule](const AltName& name) { return rule.name.matches(name.text); });
            },
            [&](const Policy::CertFingerprint& rule) {
                return cert_peer != nullptr && cert_peer->fingerprint == rule.sha256;
            },
            [&](const Policy::TcpFrom& rule) { return tcp_peer != nullptr && in_network(rule, tcp_peer->address); },
            [](const Policy::AnyPeer&) { return true; },
        },
        who);
}

bool account_matches(const Account& account, const PeerIdentity& peer, const AccountNames& requested) noexcept {
    switch (account.kind) {
        case Account::Kind::any: return true;
        case Account::Kind::self: {
            const auto* unix_peer = std::get_if<UnixPeer>(&peer);
            return unix_peer != nullptr && unix_peer->user_name && unix_peer->group_name &&
                   !unix_peer->user_name->empty() && !unix_peer->group_name->empty() && usable(*unix_peer->user_name) &&
                   usable(*unix_peer->group_name) && requested.username == *unix_peer->user_name &&
                   requested.groupname == *unix_peer->group_name;
        }
        case Account::Kind::named:
            if (account.one_name)
                return requested.username == requested.groupname && account.user.matches(requested.username);
            return account.user.matches(requested.username) && account.group.matches(requested.groupname);
    }
    return false;  // not an enumerator: a value cast from elsewhere
}

// ---------------------------------------------------------------------------

std::string name_text(const NamePattern& name, std::string_view exact, std::string_view prefix, std::string_view any) {
    switch (name.kind) {
        case NamePattern::Kind::exact: return fmt::format(fmt::runtime(exact), quoted(name.text));
        case NamePattern::Kind::prefix: return fmt::format(fmt::runtime(prefix), quoted(name.text));
        case NamePattern::Kind::any: return std::string(any);
    }
    return {};  // not an enumerator: a value cast from elsewhere
}

std::string who_text(const Who& who) {
    return std::visit(
        Overloaded{
            [](const Policy::UnixUser& rule) {
                return name_text(rule.name, "a Unix-socket client whose user is {}",
                                 "a Unix-socket client whose user name begins with {}",
                                 "a Unix-socket client whose user has a name");
            },
            [](const Policy::UnixUid& rule) { return fmt::format("a Unix-socket client with uid {}", rule.uid); },
            [](const Policy::UnixGroup& rule) {
                return name_text(rule.name, "a Unix-socket client in group {}",
                                 "a Unix-socket client in a group whose name begins with {}",
                                 "a Unix-socket client in a group that has a name");
            },
            [](const Policy::CertCommonName& rule) {
                return name_text(rule.name, "a TLS client whose certificate's common name is {}",
                                 "a TLS client whose certificate's common name begins with {}",
                                 "a TLS client whose certificate has a common name");
            },
            [](const Policy::CertAltName& rule) {
                return name_text(rule.name, "a TLS client whose certificate has the alternative name {}",
                                 "a TLS client whose certificate has an alternative name beginning with {}",
                                 "a TLS client whose certificate has an alternative name");
            },
            [](const Policy::CertFingerprint& rule) {
                std::string text = "a TLS client whose certificate's SHA-256 fingerprint is ";
                for (const std::uint8_t octet : rule.sha256) fmt::format_to(std::back_inserter(text), "{:02x}", octet);
                return text;
            },
            [](const Policy::TcpFrom& rule) { return "a TCP client from " + network_text(rule); },
            [](const Policy::AnyPeer&) { return std::string("any client"); },
        },
        who);
}

std::string account_text(const Account& account) {
    switch (account.kind) {
        case Account::Kind::any: return "any account";
        case Account::Kind::self: return "their own user and primary group";
        case Account::Kind::named:
            if (account.one_name && account.user.kind == NamePattern::Kind::prefix)
                return fmt::format("a user and group of one name beginning with {}", quoted(account.user.text));
            return name_text(account.user, "user {}", "a user whose name begins with {}", "any user") + " and " +
                   name_text(account.group, "group {}", "a group whose name begins with {}", "any group");
    }
    return {};  // not an enumerator: a value cast from elsewhere
}

}  // namespace

bool NamePattern::matches(std::string_view name) const noexcept {
    if (name.empty()) return false;
    switch (kind) {
        // The pattern is UTF-8 without a NUL, and so is a name equal to it.
        case Kind::exact: return name == text;
        case Kind::prefix: return name.starts_with(text) && usable(name.substr(text.size()));
        case Kind::any: return usable(name);
    }
    return false;  // not an enumerator: a value cast from elsewhere
}

Result<Policy, PolicyError> Policy::parse(std::string_view text) {
    Policy policy;
    // Editors on some systems begin a UTF-8 file with a byte order mark.
    if (text.starts_with(utf8_bom)) text.remove_prefix(utf8_bom.size());
    std::size_t number = 0;
    while (!text.empty()) {
        const auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        ++number;
        // Files written on Windows end their lines with CR LF.
        if (line.ends_with('\r')) line.remove_suffix(1);

        const std::vector<std::string_view> fields = fields_of(line);
        if (auto fault = line_fault(line, fields)) return PolicyError{number, std::move(*fault)};
        if (fields.empty()) continue;

        auto who = parse_who(fields.front());
        if (who.failed()) return PolicyError{number, std::move(who).error()};
        if (fields.size() == 1) return PolicyError{number, fmt::format("no account after {}", echo(fields.front()))};
        Rule rule{number, std::move(who).value(), {}};
        for (std::size_t i = 1; i < fields.size(); ++i) {
            auto account = parse_account(fields[i]);
            if (account.failed()) return PolicyError{number, std::move(account).error()};
            rule.accounts.push_back(std::move(account).value());
        }
        policy.rules_.push_back(std::move(rule));
    }
    return policy;
}

std::optional<std::size_t> Policy::allowing_line(const PeerIdentity& peer,
                                                 const AccountNames& requested) const noexcept {
    for (const Rule& rule : rules_) {
        if (!who_matches(rule.who, peer)) continue;
        for (const Account& account : rule.accounts) {
            if (account_matches(account, peer, requested)) return rule.line;
        }
    }
    return std::nullopt;
}

std::string Policy::describe() const {
    if (rules_.empty()) return "no rules: every command is refused\n";
    std::string out;
    for (const Rule& rule : rules_) {
        fmt::format_to(std::back_inserter(out), "{}: {} may run as ", rule.line, who_text(rule.who));
        for (std::size_t i = 0; i < rule.accounts.size(); ++i) {
            if (i > 0) out += i + 1 == rule.accounts.size() ? " or " : ", ";
            out += account_text(rule.accounts[i]);
        }
        out += '\n';
    }
    return out;
}

AccountNames own_account_names() {
    UnixPeer own = resolve_unix_peer(::geteuid(), ::getegid());
    return {own.user_name.value_or(""), own.group_name.value_or("")};
}

}  // namespace tidewire
