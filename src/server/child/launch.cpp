// Process launch: posix_spawnp for the server's own account where it can close stray descriptors, else fork and exec.
#include "tidewire/server/child/launch.hpp"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "tidewire/server/child/child.hpp"
#include "tidewire/server/child/platform.hpp"

// POSIX has programs declare it; not every C library's unistd.h does.
extern "C" char** environ;

namespace tidewire {
namespace {

constexpr const char* shell = "sh";

// The three pipes of one launch, both ends. Every end is close-on-exec; the
// child gets its ends through dup2, which clears the flag on the copy only.
struct LaunchPipes {
    UniqueFd stdin_read, stdin_write;
    UniqueFd stdout_read, stdout_write;
    UniqueFd stderr_read, stderr_write;

    // On failure the pipes already made close with the object.
    [[nodiscard]] Status<SystemError> open() {
        for (auto [read_end, write_end] : {std::pair{&stdin_read, &stdin_write}, std::pair{&stdout_read, &stdout_write},
                                           std::pair{&stderr_read, &stderr_write}}) {
            int fds[2];
            if (::pipe2(fds, O_CLOEXEC) != 0)
                return SystemError::from_errno(errno);
            read_end->reset(fds[0]);
            write_end->reset(fds[1]);
        }
        // Asio's reactor drives the server's ends. A fresh pipe has no status
        // flags to keep, so F_SETFL needs no F_GETFL first.
        for (int fd : {stdin_write.get(), stdout_read.get(), stderr_read.get()})
            if (::fcntl(fd, F_SETFL, O_NONBLOCK) != 0)
                return SystemError::from_errno(errno);
        return Ok{};
    }

    void close_child_ends() noexcept {
        stdin_read.reset();
        stdout_write.reset();
        stderr_write.reset();
    }
};

// A posix_spawn object, destroyed on every path once its init succeeded.
template <class Object, int (*init)(Object*), int (*destroy)(Object*)>
class SpawnObject {
public:
    SpawnObject() noexcept { init_error_ = init(&object_); }
    ~SpawnObject() {
        if (init_error_ == 0)
            destroy(&object_);
    }
    SpawnObject(const SpawnObject&) = delete;
    SpawnObject& operator=(const SpawnObject&) = delete;

    [[nodiscard]] int init_error() const noexcept { return init_error_; }
    [[nodiscard]] Object* get() noexcept { return &object_; }

private:
    Object object_;
    int init_error_;
};

using SpawnFileActions = SpawnObject<posix_spawn_file_actions_t, ::posix_spawn_file_actions_init,
                                     ::posix_spawn_file_actions_destroy>;
using SpawnAttr = SpawnObject<posix_spawnattr_t, ::posix_spawnattr_init, ::posix_spawnattr_destroy>;

// "sh" where a search of PATH as execvp makes it finds it, remembered per
// thread while PATH holds the same text: the search costs the child a failed
// exec for every directory before the one that holds it.
struct LocatedShell {
    bool searched = false;
    std::string path_text;  // PATH when it was searched
    std::string found;      // empty: not found
};
thread_local LocatedShell located_shell_cache;

const char* located_shell() {
    LocatedShell& cache = located_shell_cache;
    const char* path = std::getenv("PATH");
    if (path == nullptr)
        return nullptr;  // the default search path is posix_spawnp's to know
    if (cache.searched && cache.path_text == path)
        return cache.found.empty() ? nullptr : cache.found.c_str();
    cache.searched = true;
    cache.path_text = path;
    cache.found.clear();
    for (std::string_view rest = path;;) {
        const auto colon = rest.find(':');
        std::string candidate(rest.substr(0, colon));
        candidate += candidate.empty() ? "sh" : "/sh";  // an empty entry is the working directory
        struct stat info{};
        if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
            cache.found = std::move(candidate);
            break;
        }
        if (colon == std::string_view::npos)
            break;
        rest.remove_prefix(colon + 1);
    }
    return cache.found.empty() ? nullptr : cache.found.c_str();
}

void forget_located_shell() { located_shell_cache = LocatedShell{}; }

// glibc reports a failed exec here and reaps that child itself.
[[nodiscard]] Result<pid_t, SystemError> spawn_shell(char* const argv[], const LaunchPipes& pipes) {
    SpawnFileActions actions;
    if (int err = actions.init_error())
        return SystemError::from_errno(err);
    SpawnAttr attr;
    if (int err = attr.init_error())
        return SystemError::from_errno(err);

    int err = ::posix_spawn_file_actions_adddup2(actions.get(), pipes.stdin_read.get(), 0);
    if (err == 0)
        err = ::posix_spawn_file_actions_adddup2(actions.get(), pipes.stdout_write.get(), 1);
    if (err == 0)
        err = ::posix_spawn_file_actions_adddup2(actions.get(), pipes.stderr_write.get(), 2);
    // Everything we open is close-on-exec; this also covers descriptors that
    // library code opened without the flag.
    if (err == 0)
        err = platform::add_spawn_close_from(actions.get(), 3);
    if (err)
        return SystemError::from_errno(err);

    // Worker threads run with every signal blocked, and the server ignores
    // SIGPIPE; the shell must start with neither.
    sigset_t empty;
    sigset_t pipe_only;
    ::sigemptyset(&empty);
    ::sigemptyset(&pipe_only);
    ::sigaddset(&pipe_only, SIGPIPE);
    err = ::posix_spawnattr_setsigmask(attr.get(), &empty);
    if (err == 0)
        err = ::posix_spawnattr_setsigdefault(attr.get(), &pipe_only);
    if (err == 0)
        err = ::posix_spawnattr_setflags(attr.get(), POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    if (err == 0) {
        pid_t pid = -1;
        // The shell found on an earlier search; should it be gone, a search
        // of its own decides, with the error execvp would give.
        if (const char* located = located_shell();
            located != nullptr && ::posix_spawn(&pid, located, actions.get(), attr.get(), argv, environ) == 0)
            return pid;
        forget_located_shell();
        err = ::posix_spawnp(&pid, shell, actions.get(), attr.get(), argv, environ);
        if (err == 0)
            return pid;
    }
    return SystemError::from_errno(err);
}

// Everything the forked child needs, prepared before fork: after it only
// async-signal-safe calls are allowed.
struct ForkPlan {
    char* const* argv;
    int stdin_read;
    int stdout_write;
    int stderr_write;
    int report_write;
    std::optional<uid_t> uid;
    std::optional<gid_t> gid;
    gid_t* groups;  // room for the supplementary groups the child inherits
    int groups_room;
    int descriptor_limit;
    sigset_t empty_mask;
    struct sigaction default_action;
};

[[noreturn]] void report_and_exit(int report_fd, int err) noexcept {
    // Fewer than PIPE_BUF octets: the write is whole or not at all.
    [[maybe_unused]] const ssize_t n = ::write(report_fd, &err, sizeof err);
    ::_exit(127);
}

// Whether the child holds a supplementary group other than its new group; a
// list we cannot read counts as one.
bool holds_other_groups(const ForkPlan& plan) noexcept {
    const int count = ::getgroups(plan.groups_room, plan.groups);
    if (count < 0)
        return true;
    const gid_t own = plan.gid ? *plan.gid : ::getegid();
    for (int i = 0; i < count; ++i) {
        if (plan.groups[i] != own)
            return true;
    }
    return false;
}

[[noreturn]] void exec_in_child(const ForkPlan& plan) noexcept {
    if (::dup2(plan.stdin_read, 0) < 0 || ::dup2(plan.stdout_write, 1) < 0 ||
        ::dup2(plan.stderr_write, 2) < 0)
        report_and_exit(plan.report_write, errno);

    // The report pipe moves to 3, which closes itself at exec, so that one
    // call closes every other descriptor.
    int report = plan.report_write;
    if (report != 3) {
        if (::dup2(report, 3) < 0 || ::fcntl(3, F_SETFD, FD_CLOEXEC) != 0)
            report_and_exit(report, errno);
        report = 3;
    }
    platform::close_descriptors_from(4, plan.descriptor_limit);

    if (plan.gid && ::setgid(*plan.gid) != 0)
        report_and_exit(report, errno);
    if (plan.uid) {
        // Where the list may not be cleared (a user namespace, an unprivileged
        // server), the child may run on only if the list grants nothing beyond
        // its new group; otherwise it would keep the server's groups.
        if (::setgroups(0, nullptr) != 0) {
            const int error = errno;
            if (error != EPERM || holds_other_groups(plan))
                report_and_exit(report, error);
        }
        if (::setuid(*plan.uid) != 0)
            report_and_exit(report, errno);
    }

    ::sigaction(SIGPIPE, &plan.default_action, nullptr);
    ::sigprocmask(SIG_SETMASK, &plan.empty_mask, nullptr);
    ::execvp(shell, plan.argv);
    report_and_exit(report, errno);
}

// The child once it has reached exec, or the error of the step that failed.
[[nodiscard]] Result<pid_t, SystemError> fork_shell(char* const argv[], const LaunchPipes& pipes,
                                                    const LaunchSpec& request, const asio::any_io_executor& executor) {
    // The child inherits the server's supplementary groups: room for them, and
    // one more so that a list that grew shows as too long.
    const int inherited = ::getgroups(0, nullptr);
    std::vector<gid_t> groups(static_cast<std::size_t>(std::max(inherited, 0)) + 1);

    int report_fds[2];
    if (::pipe2(report_fds, O_CLOEXEC) != 0)
        return SystemError::from_errno(errno);
    UniqueFd report_read{report_fds[0]};
    UniqueFd report_write{report_fds[1]};
    // The child cannot ask: getrlimit is not async-signal-safe.
    rlimit open_files{};
    const int descriptor_limit = ::getrlimit(RLIMIT_NOFILE, &open_files) == 0
                                     ? static_cast<int>(std::min<rlim_t>(open_files.rlim_cur, INT_MAX))
                                     : INT_MAX;

    ForkPlan plan{argv,
                  pipes.stdin_read.get(),
                  pipes.stdout_write.get(),
                  pipes.stderr_write.get(),
                  report_write.get(),
                  request.uid,
                  request.gid,
                  groups.data(),
                  static_cast<int>(groups.size()),
                  descriptor_limit,
                  {},
                  {}};
    ::sigemptyset(&plan.empty_mask);
    plan.default_action.sa_handler = SIG_DFL;
    ::sigemptyset(&plan.default_action.sa_mask);

    // With every signal blocked across fork, none of the server's handlers can
    // run in the child before it execs.
    sigset_t all;
    sigset_t previous;
    ::sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &previous);
    const pid_t pid = ::fork();
    if (pid == 0)
        exec_in_child(plan);
    const int fork_error = errno;
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (pid < 0)
        return SystemError::from_errno(fork_error);

    report_write.reset();
    int child_error = 0;
    ssize_t n;
    do {
        n = ::read(report_read.get(), &child_error, sizeof child_error);
    } while (n < 0 && errno == EINTR);
    if (n != static_cast<ssize_t>(sizeof child_error))
        return pid;  // end of file: exec closed the report pipe
    // The child exits right after its report, but it may already run as the
    // account, which can stop it: it is collected in the background rather
    // than waited for on this worker.
    collect_in_background(executor, pid);
    return SystemError::from_errno(child_error);
}

}  // namespace

Result<LaunchedChild, SystemError> launch(const LaunchSpec& request, const asio::any_io_executor& executor) {
    if (request.command.find('\0') != std::string::npos)
        return SystemError::custom("nul byte found in provided data");

    LaunchPipes pipes;
    if (auto opened = pipes.open(); opened.failed())
        return std::move(opened).error();

    // exec* take non-const pointers but never write through them.
    char* const argv[] = {const_cast<char*>(shell), const_cast<char*>("-c"),
                          const_cast<char*>(request.command.c_str()), nullptr};
    const bool by_fork = request.uid || request.gid || !platform::spawn_closes_descriptors;
    auto started = by_fork ? fork_shell(argv, pipes, request, executor) : spawn_shell(argv, pipes);
    if (started.failed())
        return std::move(started).error();
    const pid_t pid = started.value();

    // Closing the child's ends first also frees descriptors for the exit watch.
    pipes.close_child_ends();
    auto exit_watch = platform::open_exit_watch(pid);
    if (exit_watch.failed()) {
        // The launch fails; with its pipes closed the child sees end of file,
        // and it is collected when it ends.
        pipes = LaunchPipes{};
        collect_in_background(executor, pid);
        return std::move(exit_watch).error();
    }
    return LaunchedChild{pid, std::move(exit_watch).value(),
                         ChildEnds{std::move(pipes.stdin_write), std::move(pipes.stdout_read),
                                   std::move(pipes.stderr_read)}};
}

}  // namespace tidewire
