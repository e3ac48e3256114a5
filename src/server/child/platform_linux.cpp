// The Linux child platform layer: pidfds, close_range, the spawn closefrom action and pipe resizing.
#include "tidewire/server/child/platform.hpp"

#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace tidewire::platform {
namespace {

// waitid reports in siginfo; callers expect the status word waitpid gives.
int wait_status_of(const siginfo_t& info) noexcept {
    switch (info.si_code) {
        case CLD_EXITED: return W_EXITCODE(info.si_status & 0xff, 0);
        case CLD_DUMPED: return (info.si_status & 0x7f) | WCOREFLAG;
        default:  // CLD_KILLED; WEXITED reports nothing else
            return info.si_status & 0x7f;
    }
}

}  // namespace

const bool spawn_closes_descriptors = true;

// glibc 2.36 declares pidfd_open without C linkage, so go through syscall().
Result<UniqueFd, SystemError> open_exit_watch(pid_t pid) {
    UniqueFd pidfd{static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))};
    if (!pidfd) return SystemError::from_errno(errno);
    return pidfd;
}

// With a pidfd the kernel cannot confuse the child with a later process of the same pid.
Result<std::optional<int>, SystemError> poll_exit(int exit_watch) {
    siginfo_t info{};
    while (::waitid(P_PIDFD, static_cast<id_t>(exit_watch), &info, WEXITED | WNOHANG) != 0) {
        if (errno != EINTR) return SystemError::from_errno(errno);
    }
    if (info.si_pid == 0) return std::optional<int>{};
    return std::optional<int>{wait_status_of(info)};
}

int add_spawn_close_from(posix_spawn_file_actions_t* actions, int first) noexcept {
    return ::posix_spawn_file_actions_addclosefrom_np(actions, first);
}

void close_descriptors_from(int first, int /*limit*/) noexcept { ::close_range(static_cast<unsigned>(first), ~0U, 0); }

void grow_pipe(int fd, std::size_t size) noexcept { (void)::fcntl(fd, F_SETPIPE_SZ, static_cast<int>(size)); }

}  // namespace tidewire::platform
