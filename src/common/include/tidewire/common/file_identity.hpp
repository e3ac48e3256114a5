// Which version of a file is at a path: what tells a replaced or rewritten file from the one read before.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <ctime>
#include <optional>
#include <string>

namespace tidewire {

// A file replaced (a new inode) or rewritten in place (a new size, or a new
// change time: an in-place write of the same size under the old modification
// time still moves it) gets a new identity.
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified{};
    timespec changed{};

    [[nodiscard]] static FileIdentity of(const struct stat& info) noexcept {
        return FileIdentity{info.st_dev, info.st_ino, info.st_size, info.st_mtim, info.st_ctim};
    }

    friend bool operator==(const FileIdentity& a, const FileIdentity& b) noexcept {
        return a.device == b.device && a.inode == b.inode && a.size == b.size &&
               a.modified.tv_sec == b.modified.tv_sec && a.modified.tv_nsec == b.modified.tv_nsec &&
               a.changed.tv_sec == b.changed.tv_sec && a.changed.tv_nsec == b.changed.tv_nsec;
    }
};

// What is at `path` now, following links; nothing when it cannot be looked at.
// Blocks in the file system.
[[nodiscard]] inline std::optional<FileIdentity> identify_file(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return std::nullopt;
    return FileIdentity::of(info);
}

}  // namespace tidewire
