// Account text splitting and the reentrant user and group database look-ups.
#include "tidewire/server/child/account.hpp"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include <fmt/format.h>

#include "tidewire/common/text.hpp"
#include "tidewire/server/daemon/log.hpp"

using tidewire::log::Level;

namespace tidewire {
namespace {

static_assert(account_refusal_text.size() == 64);

// A database that keeps answering ERANGE is broken; stop growing somewhere.
constexpr std::size_t max_buffer = std::size_t{1} << 24;

std::size_t default_buffer(int sysconf_name) noexcept {
    const long size = ::sysconf(sysconf_name);
    return size > 0 ? static_cast<std::size_t>(size) : 1024;
}

// One of the two databases: its reentrant call, what is kept of a record, and
// the words of its trace records.
template <class Record, class Id, class Value>
struct Database {
    int (*call)(const char*, Record*, char*, std::size_t, Record**);
    Id Record::*id;
    Value (*keep)(const Record&);
    const char* running;  // "Running getpwnam_r for user "
    const char* loading;  // "Loading user with uid "
};

constexpr Database<passwd, uid_t, User> users{
    ::getpwnam_r, &passwd::pw_uid,
    [](const passwd& record) {
        return User{record.pw_uid, record.pw_name ? record.pw_name : "", record.pw_dir ? record.pw_dir : ""};
    },
    "Running getpwnam_r for user ", "Loading user with uid "};
constexpr Database<group, gid_t, gid_t> groups{::getgrnam_r, &group::gr_gid,
                                               [](const group& record) { return record.gr_gid; },
                                               "Running getgrnam_r for group ", "Loading group with gid "};

// The record of `name`, growing the buffer while it does not fit.
template <class Record, class Id, class Value>
std::optional<Value> look_up(const Database<Record, Id, Value>& database, const std::string& name,
                             std::size_t initial_buffer) {
    // The C call would see only the part before the NUL: a different name.
    if (name.find('\0') != std::string::npos) return std::nullopt;
    TW_LOG(Level::trace, database.running + text::quoted(name, text::Escape::controls));
    Record record{};
    std::vector<char> buffer(initial_buffer > 0 ? initial_buffer : 1);
    for (;;) {
        Record* result = nullptr;
        const int err = database.call(name.c_str(), &record, buffer.data(), buffer.size(), &result);
        if (err == ERANGE && buffer.size() < max_buffer) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (err == EINTR) continue;
        if (err != 0 || result == nullptr) return std::nullopt;
        TW_LOG(Level::trace, fmt::format("{}{}", database.loading, record.*database.id));
        return database.keep(record);
    }
}

}  // namespace

AccountNames split_account(std::string_view text) {
    const auto first = text.find(':');
    if (first == std::string_view::npos) return {std::string{text}, std::string{text}};
    const auto last = text.rfind(':');
    return {std::string{text.substr(0, first)}, std::string{text.substr(last + 1)}};
}

std::optional<User> lookup_user(const std::string& name) {
    return lookup_user(name, default_buffer(_SC_GETPW_R_SIZE_MAX));
}

std::optional<gid_t> lookup_group(const std::string& name) {
    return lookup_group(name, default_buffer(_SC_GETGR_R_SIZE_MAX));
}

std::optional<User> lookup_user(const std::string& name, std::size_t initial_buffer) {
    return look_up(users, name, initial_buffer);
}

std::optional<gid_t> lookup_group(const std::string& name, std::size_t initial_buffer) {
    return look_up(groups, name, initial_buffer);
}

}  // namespace tidewire
