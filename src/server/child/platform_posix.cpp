// The portable POSIX child platform layer: exits seen by one SIGCHLD watcher with waitpid, fork and exec, no pipe
// resizing.
#include "tidewire/server/child/platform.hpp"

#include <fcntl.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <ctime>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "close_descriptors.hpp"
#include "tidewire/server/daemon/fatal.hpp"

namespace tidewire::platform {
namespace {

// What the reaper writes to an exit watch: the status, or why there is none.
struct Outcome {
    int error;  // errno of the failed waitpid; 0 when `status` holds
    int status;
};

// What wakes the reaper, for the SIGCHLD handler. A semaphore rather than a
// self-pipe: sem_post is async-signal-safe, and the reaper holds no descriptor.
std::atomic<sem_t*> reaper_semaphore{nullptr};
static_assert(std::atomic<sem_t*>::is_always_lock_free, "read in a signal handler");

void wake() noexcept {
    const int saved = errno;
    if (sem_t* semaphore = reaper_semaphore.load(std::memory_order_acquire)) ::sem_post(semaphore);
    errno = saved;
}

void on_child_signal(int) { wake(); }

struct Watched {
    pid_t pid;
    UniqueFd notify;  // the reaper's end of the exit watch
};

// The one SIGCHLD watcher: a thread, woken by the handler or by a new watch,
// that collects each watched child that has ended with waitpid on its pid.
// Never waitpid(-1): children that other code forks are its own to collect.
// No reactor is involved, so a child is reaped even when the executor that
// watched it is gone.
class Reaper {
public:
    // The process's reaper. One inherited through fork stays untouched: its
    // thread did not come along, and its entries are the parent's children.
    static Reaper& instance() {
        static std::atomic<Reaper*> current{nullptr};
        const pid_t self = ::getpid();
        Reaper* reaper = current.load(std::memory_order_acquire);
        while (reaper == nullptr || reaper->owner_ != self) {
            auto* fresh = new Reaper;  // never deleted: its thread runs until the process ends
            if (current.compare_exchange_strong(reaper, fresh, std::memory_order_acq_rel)) return *fresh;
            delete fresh;
        }
        return *reaper;
    }

    Result<UniqueFd, SystemError> watch(pid_t pid) {
        // A socket rather than a pipe: MSG_NOSIGNAL lets the reaper write to a
        // watch that its reader has closed.
        int ends[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return SystemError::from_errno(errno);
        UniqueFd watch{ends[0]};
        UniqueFd notify{ends[1]};
        if (::fcntl(watch.get(), F_SETFL, O_NONBLOCK) != 0) return SystemError::from_errno(errno);
        {
            const std::lock_guard lock(mutex_);
            if (!started_) {
                if (auto started = start(); started.failed()) return std::move(started).error();
            }
            watched_.push_back(Watched{pid, std::move(notify)});
        }
        // The child may have ended before it was watched, and its SIGCHLD
        // then found nothing to collect.
        wake();
        return watch;
    }

private:
    Reaper() = default;

    // Called with the mutex held.
    Status<SystemError> start() {
        if (!semaphore_ready_) {
            if (::sem_init(&semaphore_, 0, 0) != 0) return SystemError::from_errno(errno);
            semaphore_ready_ = true;
        }
        try {
            std::thread([this] { run(); }).detach();
        } catch (const std::system_error& e) {
            return SystemError::from_errno(e.code().value());
        }
        reaper_semaphore.store(&semaphore_, std::memory_order_release);
        started_ = true;

        struct sigaction action {};
        action.sa_handler = on_child_signal;
        ::sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART | SA_NOCLDSTOP;
        if (::sigaction(SIGCHLD, &action, nullptr) != 0)
            fatal_fault("Failed to watch SIGCHLD: " + SystemError::from_errno(errno).debug());
        return Ok{};
    }

    [[noreturn]] void run() {
        // Some thread must take SIGCHLD, whatever the others block.
        sigset_t child_signal;
        ::sigemptyset(&child_signal);
        ::sigaddset(&child_signal, SIGCHLD);
        ::pthread_sigmask(SIG_UNBLOCK, &child_signal, nullptr);
        for (;;) {
            // Other code may take SIGCHLD's handler over: a pass at least
            // every second bounds how long a child can then stay unreaped.
            timespec deadline{};
#if TIDEWIRE_HAVE_SEM_CLOCKWAIT
            // A step of the wall clock must not stretch the pass.
            ::clock_gettime(CLOCK_MONOTONIC, &deadline);
            deadline.tv_sec += 1;
            const int waited = ::sem_clockwait(&semaphore_, CLOCK_MONOTONIC, &deadline);
#else
            ::clock_gettime(CLOCK_REALTIME, &deadline);
            deadline.tv_sec += 1;
            const int waited = ::sem_timedwait(&semaphore_, &deadline);
#endif
            if (waited != 0 && errno != ETIMEDOUT) {
                if (errno == EINTR) continue;
                fatal_fault("The child reaper cannot wait: " + SystemError::from_errno(errno).debug());
            }
            // One pass serves every wake-up so far.
            while (::sem_trywait(&semaphore_) == 0) {
            }
            const std::lock_guard lock(mutex_);
            collect();
        }
    }

    // Called with the mutex held.
    void collect() noexcept {
        std::erase_if(watched_, [](const Watched& child) {
            int status = 0;
            pid_t ended;
            do {
                ended = ::waitpid(child.pid, &status, WNOHANG);
            } while (ended < 0 && errno == EINTR);
            if (ended == 0) return false;
            const Outcome outcome = ended == child.pid ? Outcome{0, status} : Outcome{errno, 0};
            // Once the watch is closed nobody waits for the status: reaping
            // the child was all that was left to do.
            [[maybe_unused]] const ssize_t n = ::send(child.notify.get(), &outcome, sizeof outcome, MSG_NOSIGNAL);
            return true;
        });
    }

    const pid_t owner_ = ::getpid();
    std::mutex mutex_;
    std::vector<Watched> watched_;  // guarded by mutex_
    bool started_ = false;          // guarded by mutex_
    bool semaphore_ready_ = false;  // guarded by mutex_
    sem_t semaphore_;
};

}  // namespace

const bool spawns_shells = false;

Result<UniqueFd, SystemError> open_exit_watch(pid_t pid) { return Reaper::instance().watch(pid); }

Result<std::optional<int>, SystemError> poll_exit(int exit_watch) {
    Outcome outcome{};
    ssize_t n;
    // Peeked, not read: the outcome stays, and with it the watch readable.
    do {
        n = ::recv(exit_watch, &outcome, sizeof outcome, MSG_PEEK);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) return std::optional<int>{};
        return SystemError::from_errno(errno);
    }
    // Fewer octets than an outcome: the reaper could not write one.
    if (n != static_cast<ssize_t>(sizeof outcome)) return SystemError::from_errno(ECHILD);
    if (outcome.error != 0) return SystemError::from_errno(outcome.error);
    return std::optional<int>{outcome.status};
}

Result<SpawnedShell, SystemError> spawn_shell(const SharedSpawn&) { return SystemError::from_errno(ENOSYS); }

void close_descriptors_from(int first, [[maybe_unused]] int limit) noexcept {
#if defined(__linux__)
    // Not glibc's closefrom, which aborts the child where close_range is
    // refused and /proc/self/fd cannot be listed.
    close_descriptors_directly(first, limit);
#elif TIDEWIRE_HAVE_CLOSEFROM
    ::closefrom(first);
#else
    for (int fd = first; fd < limit; ++fd) ::close(fd);
#endif
}

Status<MissingCall> check_system_calls() { return Ok{}; }

// Pipes keep the size the system gives them.
void grow_pipe(int, std::size_t) noexcept {}

}  // namespace tidewire::platform
