// The Linux child platform layer: pidfds, close_range, shells started in a shared-memory child, pipe resizing.
#include "tidewire/server/child/platform.hpp"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "close_descriptors.hpp"
#include "kernel_sigaction.hpp"

// POSIX has programs declare it; not every C library's unistd.h does.
extern "C" char** environ;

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

// The stack a thread's shared children run on until exec: mapped once per
// thread, since a mapping per launch costs an unmap, and with it a TLB
// flush on every CPU the server has run on. Only the pages a child touches
// become resident.
class ChildStack {
public:
    static constexpr std::size_t size = 256 * 1024;

    ChildStack() = default;
    ChildStack(const ChildStack&) = delete;
    ChildStack& operator=(const ChildStack&) = delete;
    ~ChildStack() {
        if (base_ != nullptr) ::munmap(base_, guard() + size);
    }

    // The top (stacks grow down), or null with errno set.
    void* top() noexcept {
        if (base_ == nullptr) {
            void* base = ::mmap(nullptr, guard() + size, PROT_READ | PROT_WRITE,
                                MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK | MAP_NORESERVE, -1, 0);
            if (base == MAP_FAILED) return nullptr;
            // A child that overruns it faults instead of writing over the server.
            if (::mprotect(base, guard(), PROT_NONE) != 0) {
                const int error = errno;
                ::munmap(base, guard() + size);
                errno = error;
                return nullptr;
            }
            base_ = base;
        }
        return static_cast<char*>(base_) + guard() + size;
    }

private:
    static std::size_t guard() noexcept { return static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)); }
    void* base_ = nullptr;
};

constexpr int kernel_signals = 64;

// What the child reads and writes; it lives on the server's stack.
struct SharedChild {
    const SharedSpawn* spawn;
    int error;
    bool located_failed;
};

[[noreturn]] void child_failed(SharedChild& child, long error) noexcept {
    child.error = static_cast<int>(error);
    ::syscall(SYS_exit_group, 127);
    __builtin_unreachable();
}

// Runs in the child, in the server's memory and on the server's TLS: only
// direct system calls until exec, since the library's wrappers, and a
// sanitizer's around them, keep state of the parent's. Every signal is still
// blocked here, so no handler of the server can run.
__attribute__((no_sanitize("address", "thread", "undefined"))) int shared_child_main(void* argument) noexcept {
    auto& child = *static_cast<SharedChild*>(argument);
    const SharedSpawn& spawn = *child.spawn;
    // The pipes are above 2, as 0 to 2 are always open, so dup3 applies.
    if (::syscall(SYS_dup3, spawn.stdin_read, 0, 0) < 0 || ::syscall(SYS_dup3, spawn.stdout_write, 1, 0) < 0 ||
        ::syscall(SYS_dup3, spawn.stderr_write, 2, 0) < 0)
        child_failed(child, errno);
    // Everything the server opens is close-on-exec; this also covers
    // descriptors that library code opened without the flag.
    close_descriptors_directly(3, spawn.descriptor_limit);
    if (spawn.open_files != nullptr && ::syscall(SYS_prlimit64, 0, RLIMIT_NOFILE, spawn.open_files, nullptr) != 0)
        child_failed(child, errno);
    // Including the two glibc keeps for itself, which sigaction cannot name;
    // SIGKILL and SIGSTOP refuse, being default anyway.
    const KernelSigaction default_action{SIG_DFL, 0, nullptr, 0};
    for (int signal = 1; signal <= kernel_signals; ++signal)
        ::syscall(SYS_rt_sigaction, signal, &default_action, nullptr, sizeof default_action.mask);
    const unsigned long empty_mask = 0;
    if (::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &empty_mask, nullptr, sizeof empty_mask) != 0)
        child_failed(child, errno);
    if (spawn.located_shell != nullptr) {
        ::syscall(SYS_execve, spawn.located_shell, spawn.argv, environ);
        child.located_failed = true;
    }
    // A search of its own decides, with the error execvp would give.
    ::execvp(spawn.argv[0], spawn.argv);
    child_failed(child, errno);
}

}  // namespace

#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define TIDEWIRE_THREAD_SANITIZER 1
#endif
#endif
#if defined(__SANITIZE_THREAD__) || defined(TIDEWIRE_THREAD_SANITIZER)
// ThreadSanitizer takes a clone for a fork and then refuses to start threads:
// its builds fork instead.
const bool spawns_shells = false;
#else
const bool spawns_shells = true;
#endif

Result<SpawnedShell, SystemError> spawn_shell(const SharedSpawn& spawn) {
    thread_local ChildStack stack;
    void* const top = stack.top();
    if (top == nullptr) return SystemError::from_errno(errno);

    SharedChild child{&spawn, 0, false};
    int pidfd = -1;
    // Every signal, glibc's own two too, which pthread_sigmask leaves out.
    const unsigned long all = ~0UL;
    unsigned long previous = 0;
    ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &all, &previous, sizeof all);
    // CLONE_VFORK: this thread resumes once the child has exec'd or exited.
    const pid_t pid = ::clone(shared_child_main, top, CLONE_VM | CLONE_VFORK | CLONE_PIDFD | SIGCHLD, &child, &pidfd);
    const int clone_error = errno;
    ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &previous, nullptr, sizeof previous);
    if (pid < 0) return SystemError::from_errno(clone_error);
    UniqueFd exit_watch{pidfd};
    if (child.error != 0) {
        // It exited right after the failed step; the wait is not long.
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        return SystemError::from_errno(child.error);
    }
    return SpawnedShell{pid, std::move(exit_watch), child.located_failed};
}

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

void close_descriptors_from(int first, int limit) noexcept { close_descriptors_directly(first, limit); }

// pidfd_open came with Linux 5.3 and waitid on a pidfd with 5.4, which makes
// 5.4 the oldest kernel this layer runs on; clone's CLONE_PIDFD is older, and
// close_range, newer, has a fallback.
Status<MissingCall> check_system_calls() {
    constexpr const char* needs = "Linux 5.4";
    const auto self = open_exit_watch(::getpid());
    if (self.failed()) return MissingCall{"pidfd_open", needs, self.error()};
    // This process is no child of its own: a kernel that knows P_PIDFD says
    // so, an older one refuses the type.
    siginfo_t info{};
    if (::waitid(P_PIDFD, static_cast<id_t>(self.value().get()), &info, WEXITED | WNOHANG) != 0 && errno != ECHILD)
        return MissingCall{"waitid on a pidfd", needs, SystemError::from_errno(errno)};
    return Ok{};
}

void grow_pipe(int fd, std::size_t size) noexcept { (void)::fcntl(fd, F_SETPIPE_SZ, static_cast<int>(size)); }

}  // namespace tidewire::platform
