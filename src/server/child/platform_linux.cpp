// The Linux process layer: pidfds, close_range, the spawn closefrom action and pipe resizing.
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
    case CLD_EXITED:
        return W_EXITCODE(info.si_status & 0xff, 0);
    case CLD_DUMPED:
        return (info.si_status & 0x7f) | WCOREFLAG;
    default:  // CLD_KILLED; WEXITED reports nothing else
        return info.si_status & 0x7f;
    }
}

#if defined(__GLIBC__)
// glibc's SIGCANCEL and SIGSETXID: below SIGRTMIN, which glibc moves past them.
constexpr int library_signals[] = {32, 33};

// The kernel's own sigaction record: glibc's wrapper refuses these two.
struct KernelSigaction {
    void (*handler)(int);
    unsigned long flags;
    void (*restorer)();
    unsigned long mask;
};
#endif

}  // namespace

void add_library_signals([[maybe_unused]] sigset_t* set) noexcept {
#if defined(__GLIBC__)
    // sigaddset refuses them too; posix_spawn reads the bits as they are.
    constexpr int bits = 8 * sizeof(unsigned long);
    for (const int signal : library_signals)
        set->__val[(signal - 1) / bits] |= 1UL << ((signal - 1) % bits);
#endif
}

void default_library_signals() noexcept {
#if defined(__GLIBC__)
    const KernelSigaction action{SIG_DFL, 0, nullptr, 0};
    for (const int signal : library_signals)
        ::syscall(SYS_rt_sigaction, signal, &action, nullptr, sizeof action.mask);
#endif
}

const bool reaps_at_exit = false;
const bool spawn_closes_descriptors = true;

// glibc 2.36 declares pidfd_open without C linkage, so go through syscall().
Result<UniqueFd, SystemError> open_exit_watch(pid_t pid) {
    UniqueFd pidfd{static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))};
    if (!pidfd)
        return SystemError::from_errno(errno);
    return pidfd;
}

// With a pidfd the kernel cannot confuse the child with a later process of the same pid.
Result<std::optional<int>, SystemError> poll_exit(int exit_watch) {
    siginfo_t info{};
    while (::waitid(P_PIDFD, static_cast<id_t>(exit_watch), &info, WEXITED | WNOHANG) != 0) {
        if (errno != EINTR)
            return SystemError::from_errno(errno);
    }
    if (info.si_pid == 0)
        return std::optional<int>{};
    return std::optional<int>{wait_status_of(info)};
}

int add_spawn_close_from(posix_spawn_file_actions_t* actions, int first) noexcept {
    return ::posix_spawn_file_actions_addclosefrom_np(actions, first);
}

void close_descriptors_from(int first, int /*limit*/) noexcept {
    ::close_range(static_cast<unsigned>(first), ~0U, 0);
}

void grow_pipe(int fd, std::size_t size) noexcept {
    (void)::fcntl(fd, F_SETPIPE_SZ, static_cast<int>(size));
}

}  // namespace tidewire::platform
