// Account text splitting and the reentrant user and group database look-ups.
#include "tidewire/server/child/account.hpp"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include <fmt/format.h>

#include "tidewire/common/text.hpp"
#include "tidewire/server/process/log.hpp"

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

// Runs `call(buffer, size)` until the record fits; `call` returns the
// function's error number and whether a record was found.
template <typename Call>
bool lookup_with_growing_buffer(std::size_t initial_buffer, Call call) {
    std::vector<char> buffer(initial_buffer > 0 ? initial_buffer : 1);
    for (;;) {
        bool found = false;
        const int err = call(buffer.data(), buffer.size(), found);
        if (err == ERANGE && buffer.size() < max_buffer) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (err == EINTR)
            continue;
        return err == 0 && found;
    }
}

}  // namespace

AccountNames split_account(std::string_view text) {
    const auto first = text.find(':');
    if (first == std::string_view::npos)
        return {std::string{text}, std::string{text}};
    const auto last = text.rfind(':');
    return {std::string{text.substr(0, first)}, std::string{text.substr(last + 1)}};
}

std::optional<uid_t> lookup_user(const std::string& name) {
    return lookup_user(name, default_buffer(_SC_GETPW_R_SIZE_MAX));
}

std::optional<gid_t> lookup_group(const std::string& name) {
    return lookup_group(name, default_buffer(_SC_GETGR_R_SIZE_MAX));
}

std::optional<uid_t> lookup_user(const std::string& name, std::size_t initial_buffer) {
    // The C call would see only the part before the NUL: a different name.
    if (name.find('\0') != std::string::npos)
        return std::nullopt;
    TW_LOG(Level::trace, "Running getpwnam_r for user " + text::quoted(name, text::Escape::controls));
    passwd record{};
    const bool found = lookup_with_growing_buffer(initial_buffer, [&](char* buf, std::size_t size, bool& hit) {
        passwd* result = nullptr;
        const int err = ::getpwnam_r(name.c_str(), &record, buf, size, &result);
        hit = result != nullptr;
        return err;
    });
    if (!found)
        return std::nullopt;
    TW_LOG(Level::trace, fmt::format("Loading user with uid {}", record.pw_uid));
    return record.pw_uid;
}

std::optional<gid_t> lookup_group(const std::string& name, std::size_t initial_buffer) {
    if (name.find('\0') != std::string::npos)
        return std::nullopt;
    TW_LOG(Level::trace, "Running getgrnam_r for group " + text::quoted(name, text::Escape::controls));
    group record{};
    const bool found = lookup_with_growing_buffer(initial_buffer, [&](char* buf, std::size_t size, bool& hit) {
        group* result = nullptr;
        const int err = ::getgrnam_r(name.c_str(), &record, buf, size, &result);
        hit = result != nullptr;
        return err;
    });
    if (!found)
        return std::nullopt;
    TW_LOG(Level::trace, fmt::format("Loading group with gid {}", record.gr_gid));
    return record.gr_gid;
}

}  // namespace tidewire
