// The policy file: loading it with the ownership and mode checks, and telling its versions apart.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <ctime>
#include <optional>
#include <string>

#include "tidewire/common/file_identity.hpp"
#include "tidewire/common/result.hpp"
#include "tidewire/server/daemon/error_report.hpp"
#include "tidewire/server/policy/policy.hpp"

namespace tidewire {

// One version of the file (FileIdentity: a replaced file, or one rewritten
// in place, has another); its change time also moves with chmod and chown,
// which can make a file unacceptable.
using PolicyFileIdentity = FileIdentity;

struct LoadedPolicy {
    Policy policy;
    PolicyFileIdentity identity;  // of the version read
};

// A policy of a thousand rules is some 60 KiB; the bound keeps a mistaken
// path from being read for long.
inline constexpr std::size_t max_policy_size = std::size_t{1} << 20;

// Opens `path` (not through a symbolic link), accepts it only as a regular
// file owned by root or by the server's effective user and writable by no
// one else (group and other write bits clear, which also rules out ACLs
// that grant writing), and parses it. Fails with "Failed to load policy"
// over "PATH: reason" or "PATH:LINE: reason". Blocks in the file system and
// touches nothing else, so a reloader can call it again at any time.
[[nodiscard]] Result<LoadedPolicy, ErrorReport> load_policy(const std::string& path);

// The identity of what is at `path` now, without following a final symbolic
// link; nothing when it cannot be looked at. Blocks in the file system.
[[nodiscard]] std::optional<PolicyFileIdentity> identify_policy_file(const std::string& path);

}  // namespace tidewire
