// The access policy in force for new connections, re-read when its file changes, and what a connection asks it.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "tidewire/server/child/account.hpp"
#include "tidewire/server/policy/identity.hpp"
#include "tidewire/server/policy/policy.hpp"
#include "tidewire/server/policy/policy_file.hpp"

namespace tidewire {

// What a connection's exchange decides with: who the peer is, as its edge
// proved it, the rules in force when it was accepted, and the account a
// command without one runs as.
struct PeerTrust {
    PeerIdentity identity;
    std::shared_ptr<const Policy> policy;
    const AccountNames* own_account;  // lives as long as the process

    // Whether a command may run as `requested` (the account text the command
    // names, or nothing for the server's own account).
    [[nodiscard]] bool allows(const std::optional<std::string>& requested) const;
};

// The text a refused command gets, before Exit -1: the account as the
// command named it, or the server's own.
[[nodiscard]] std::string not_allowed_text(const std::optional<std::string>& requested, const AccountNames& own);

// The policy of -a FILE for the life of the process.
class AccessPolicy {
public:
    AccessPolicy(std::string path, LoadedPolicy loaded, AccountNames own_account);

    // The rules for a connection just accepted. Never waits: the file is
    // looked at by watch(), apart from accepting.
    [[nodiscard]] const std::shared_ptr<const Policy>& current() const noexcept { return current_; }
    [[nodiscard]] const AccountNames& own_account() const noexcept { return own_account_; }

    // Looks at the file once a second on the blocking pool. A changed file
    // that loads becomes current() ("Reloaded access policy"); one that does
    // not (a fault with its line, a file others may write) is reported once
    // ("Failed to reload access policy") and the rules before stay. Runs for
    // the life of the process on the executor of the accept loop, the only
    // reader of current().
    [[nodiscard]] asio::awaitable<void> watch();

private:
    std::string path_;
    std::shared_ptr<const Policy> current_;
    std::optional<PolicyFileIdentity> seen_;  // loaded or not: a broken file is reported once
    AccountNames own_account_;
};

}  // namespace tidewire
