// Closing every descriptor from a number up in a child on its way to exec, with direct system calls only.
#pragma once

#if defined(__linux__)
#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace tidewire {

// Runs in a forked child and in one that shares the server's memory, where
// no wrapper that keeps state may run: system calls alone, a buffer on the
// stack. close_range is missing before Linux 5.9 and some container profiles
// refuse it; the descriptors are then read from /proc/self/fd, and where that
// cannot be read, closed one by one below `limit`, which the caller took
// from RLIMIT_NOFILE before the child was made.
__attribute__((no_sanitize("address", "thread", "undefined"))) inline void close_descriptors_directly(
    int first, int limit) noexcept {
#if defined(SYS_close_range)
    if (::syscall(SYS_close_range, static_cast<unsigned>(first), ~0U, 0U) == 0) return;
#endif
    const long listing = ::syscall(SYS_openat, AT_FDCWD, "/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing >= 0) {
        alignas(8) char buffer[1024];
        for (;;) {
            const long n = ::syscall(SYS_getdents64, listing, buffer, sizeof buffer);
            if (n <= 0) {
                ::syscall(SYS_close, listing);
                if (n == 0) return;
                break;  // unreadable: one by one after all
            }
            bool closed = false;
            for (long at = 0; at < n;) {
                const auto* entry = reinterpret_cast<const dirent64*>(buffer + at);
                at += entry->d_reclen;
                int fd = 0;
                const char* digit = entry->d_name;
                for (; *digit >= '0' && *digit <= '9'; ++digit) fd = fd * 10 + (*digit - '0');
                // "." and "..", and the listing's own descriptor, stay.
                if (*digit != '\0' || digit == entry->d_name || fd < first || fd == listing) continue;
                ::syscall(SYS_close, fd);
                closed = true;
            }
            // The listing is read again from its start, so a closed entry cannot make it skip one.
            if (closed && ::syscall(SYS_lseek, listing, 0, SEEK_SET) != 0) {
                ::syscall(SYS_close, listing);
                break;
            }
        }
    }
    for (int fd = first; fd < limit; ++fd) ::syscall(SYS_close, fd);
}

}  // namespace tidewire
#endif
