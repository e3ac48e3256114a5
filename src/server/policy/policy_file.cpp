// Loading the policy file: opening it safely, its owner and mode, a bounded read, then parsing.
#include "tidewire/server/policy/policy_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>

#include <fmt/format.h>

#include "tidewire/common/fd.hpp"
#include "tidewire/common/system_error.hpp"

namespace tidewire {
namespace {

constexpr std::string_view load_failed = "Failed to load policy";

ErrorReport failure(const std::string& path, std::string_view reason) {
    return ErrorReport::wrap(std::string(load_failed), fmt::format("{}: {}", path, reason));
}

// Whoever may write the rules decides who runs commands, as root when the
// server is root: only root and the server's own user may.
std::optional<std::string> ownership_fault(const struct stat& info) {
    if (!S_ISREG(info.st_mode)) return std::string("not a regular file");
    const uid_t own = ::geteuid();
    if (info.st_uid != 0 && info.st_uid != own) {
        if (own == 0) return fmt::format("owned by uid {}; it must be owned by root", info.st_uid);
        return fmt::format("owned by uid {}; it must be owned by root or by the server's uid {}", info.st_uid, own);
    }
    const bool group = (info.st_mode & S_IWGRP) != 0;
    const bool others = (info.st_mode & S_IWOTH) != 0;
    if (group || others)
        return fmt::format("writable by {} (mode {:04o}); only its owner may write it",
                           group && others ? "its group and others"
                           : group         ? "its group"
                                           : "others",
                           info.st_mode & 07777);
    return std::nullopt;
}

}  // namespace

Result<LoadedPolicy, ErrorReport> load_policy(const std::string& path) {
    // Not blocking: a FIFO at the path would otherwise hold the open until
    // a writer came; it is then refused as not a regular file.
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
    if (!fd) {
        const int error = errno;
        struct stat link {};
        if (error == ELOOP && ::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode))
            return failure(path, "a symbolic link; name the file itself");
        return failure(path, SystemError::from_errno(error).display());
    }
    // The checks and the identity are of the file read, whatever the path
    // names by now; a write after this moves the identity, so a reloader
    // reads again.
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) return failure(path, SystemError::from_errno(errno).display());
    if (auto fault = ownership_fault(info)) return failure(path, *fault);
    if (info.st_size > static_cast<off_t>(max_policy_size))
        return failure(path, fmt::format("larger than {} KiB", max_policy_size / 1024));

    std::string text(static_cast<std::size_t>(info.st_size) + 1, '\0');
    std::size_t used = 0;
    for (;;) {
        if (used == text.size()) {
            // It grew while being read.
            if (text.size() > max_policy_size)
                return failure(path, fmt::format("larger than {} KiB", max_policy_size / 1024));
            text.resize(std::min(text.size() * 2, max_policy_size + 1));
        }
        const ssize_t n = ::read(fd.get(), text.data() + used, text.size() - used);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return failure(path, SystemError::from_errno(errno).display());
        if (n == 0) break;
        used += static_cast<std::size_t>(n);
    }
    text.resize(used);

    auto parsed = Policy::parse(text);
    if (parsed.failed())
        return ErrorReport::wrap(std::string(load_failed),
                                 fmt::format("{}:{}: {}", path, parsed.error().line, parsed.error().reason));
    return LoadedPolicy{std::move(parsed).value(), FileIdentity::of(info)};
}

std::optional<PolicyFileIdentity> identify_policy_file(const std::string& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return std::nullopt;
    return FileIdentity::of(info);
}

}  // namespace tidewire
