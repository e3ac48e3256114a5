// Account text splitting and user and group look-ups by name.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tidewire {

// Sent to the client when the user or the group of an account does not exist.
inline constexpr std::string_view account_refusal_text =
    "Failed to set user and group\nether user or group does not exist\n";

struct AccountNames {
    std::string username;
    std::string groupname;
};

// "user:group"; pieces between the first and the last ':' are ignored, and a
// text without ':' names both the user and the group.
[[nodiscard]] AccountNames split_account(std::string_view text);

// What a command run as a user needs of its record.
struct User {
    uid_t uid = 0;
    std::string name;  // as the database spells it
    std::string home;
};

// The named user or group, or nothing when the name is unknown, holds a NUL,
// or the look-up fails. Both block the calling thread for the system call.
[[nodiscard]] std::optional<User> lookup_user(const std::string& name);
[[nodiscard]] std::optional<gid_t> lookup_group(const std::string& name);

// The same, starting from a buffer of `initial_buffer` octets that is doubled
// while the record does not fit.
[[nodiscard]] std::optional<User> lookup_user(const std::string& name, std::size_t initial_buffer);
[[nodiscard]] std::optional<gid_t> lookup_group(const std::string& name, std::size_t initial_buffer);

}  // namespace tidewire
