// The access policy: which peers may run commands, and as which accounts.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tidewire/common/result.hpp"
#include "tidewire/server/child/account.hpp"
#include "tidewire/server/policy/identity.hpp"

namespace tidewire {

// Where a policy text is wrong: the 1-based line and a short reason.
struct PolicyError {
    std::size_t line = 0;
    std::string reason;
};

// A name as a rule writes it: exact, a prefix (written with a final '*'), or
// any name ('*' alone). An absent or empty name, one with a NUL or one that
// is not UTF-8 matches none of them.
struct NamePattern {
    enum class Kind : std::uint8_t { exact, prefix, any };
    Kind kind = Kind::any;
    std::string text;  // the name, or the prefix without its '*'

    [[nodiscard]] bool matches(std::string_view name) const noexcept;
};

// A policy parsed from its text: rules of "who may run as which accounts",
// tried in order. Matching allocates nothing.
class Policy {
public:
    // One rule per line: WHO ACCOUNT..., blanks between fields, '#' starts a
    // comment, blank lines are ignored; see tidewire(8). Stops at the first
    // error.
    [[nodiscard]] static Result<Policy, PolicyError> parse(std::string_view text);

    // The line of the first rule whose WHO matches `peer` and that lists an
    // account matching `requested`, or nothing: the command is refused.
    // `requested` is the command's account as split_account reads it, or,
    // for a command without one, the server's own (own_account_names).
    [[nodiscard]] std::optional<std::size_t> allowing_line(const PeerIdentity& peer,
                                                           const AccountNames& requested) const noexcept;
    [[nodiscard]] bool allows(const PeerIdentity& peer, const AccountNames& requested) const noexcept {
        return allowing_line(peer, requested).has_value();
    }

    // Each rule as understood, one per line: "3: a TLS client whose
    // certificate's common name begins with "admin-" may run as any account".
    [[nodiscard]] std::string describe() const;

    [[nodiscard]] std::size_t rule_count() const noexcept { return rules_.size(); }

    // The parsed form; describe() is its text.
    struct UnixUser {
        NamePattern name;
    };
    struct UnixUid {
        uid_t uid;
    };
    struct UnixGroup {
        NamePattern name;
    };
    struct CertCommonName {
        NamePattern name;
    };
    struct CertAltName {
        NamePattern name;
    };
    struct CertFingerprint {
        std::array<std::uint8_t, 32> sha256;
    };
    // IPv4 networks are kept as IPv4 whichever way they were written, and
    // peers are compared the same way, so IPv4-mapped IPv6 peers meet them.
    struct TcpFrom {
        bool v4;
        std::array<std::uint8_t, 16> network;  // the first 4 octets for IPv4
        unsigned prefix;
    };
    struct AnyPeer {};
    using Who =
        std::variant<UnixUser, UnixUid, UnixGroup, CertCommonName, CertAltName, CertFingerprint, TcpFrom, AnyPeer>;

    struct Account {
        enum class Kind : std::uint8_t { any, self, named };
        Kind kind = Kind::any;
        NamePattern user;
        NamePattern group;
        // Written without ':': user and group are one name, which `user` matches.
        bool one_name = false;
    };

    struct Rule {
        std::size_t line;
        Who who;
        std::vector<Account> accounts;
    };

private:
    std::vector<Rule> rules_;
};

// The server's own user and group names, which a command without an account
// runs as; a name the databases lack is empty and matches only '*'. Blocks
// in the user and group databases.
[[nodiscard]] AccountNames own_account_names();

}  // namespace tidewire
