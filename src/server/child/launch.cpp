// Process launch: a shared-memory child for the server's own account where the platform has one, else fork and exec.
#include "tidewire/server/child/launch.hpp"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <asio/experimental/as_tuple.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "kernel_sigaction.hpp"
#include "tidewire/server/child/child.hpp"
#include "tidewire/server/child/platform.hpp"
#include "tidewire/server/child/shell_path.hpp"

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
            if (::pipe2(fds, O_CLOEXEC) != 0) return SystemError::from_errno(errno);
            read_end->reset(fds[0]);
            write_end->reset(fds[1]);
        }
        return Ok{};
    }

    void close_child_ends() noexcept {
        stdin_read.reset();
        stdout_write.reset();
        stderr_write.reset();
    }
};

#if defined(__GLIBC__) && defined(__linux__)
// glibc keeps two signals below SIGRTMIN for itself (thread cancellation,
// set-id calls): sigfillset, sigaddset and sigaction leave them out, so a
// child would inherit them ignored from a parent that ignored them.
constexpr int library_signals[] = {32, 33};
#endif

// Adds them to a set, bit by bit, for calls that read the bits as they are.
void add_library_signals([[maybe_unused]] sigset_t* set) noexcept {
#if defined(__GLIBC__) && defined(__linux__)
    constexpr int bits = 8 * sizeof(unsigned long);
    for (const int signal : library_signals) set->__val[(signal - 1) / bits] |= 1UL << ((signal - 1) % bits);
#endif
}

// Puts them back to default in a forked child; async-signal-safe.
void default_library_signals() noexcept {
#if defined(__GLIBC__) && defined(__linux__)
    const KernelSigaction action{SIG_DFL, 0, nullptr, 0};
    for (const int signal : library_signals) ::syscall(SYS_rt_sigaction, signal, &action, nullptr, sizeof action.mask);
#endif
}

// What the server was given, for its commands; set once before any thread.
rlimit inherited_open_files{};
bool open_files_raised = false;

[[nodiscard]] const rlimit* child_open_files() noexcept { return open_files_raised ? &inherited_open_files : nullptr; }

// One past the highest descriptor a child may have to close one by one. The
// child cannot ask: getrlimit is not async-signal-safe, nor allowed in a
// child that shares our memory.
int descriptor_limit() noexcept {
    rlimit open_files{};
    if (::getrlimit(RLIMIT_NOFILE, &open_files) != 0) return 1 << 20;  // the kernel's default ceiling, fs.nr_open
    return static_cast<int>(std::min<rlim_t>(open_files.rlim_cur, INT_MAX));
}

// Every signal, for the shell to start with at its default action: the
// server ignores SIGPIPE, and what its own parent ignored or blocked must not
// reach commands either.
sigset_t all_signals() noexcept {
    sigset_t all;
    ::sigfillset(&all);
    add_library_signals(&all);
    return all;
}

// Everything the forked child needs, prepared before fork: after it only
// async-signal-safe calls are allowed.
struct ForkPlan {
    char* const* argv;
    const char* located_shell;  // null: search PATH
    char** environment;         // null: the server's
    int stdin_read;
    int stdout_write;
    int stderr_write;
    int report_write;
    std::optional<uid_t> uid;
    std::optional<gid_t> gid;
    gid_t* groups;  // room for the supplementary groups the child inherits
    int groups_room;
    int descriptor_limit;
    const rlimit* open_files;  // for the child; null: the server's
    sigset_t empty_mask;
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
    if (count < 0) return true;
    const gid_t own = plan.gid ? *plan.gid : ::getegid();
    for (int i = 0; i < count; ++i) {
        if (plan.groups[i] != own) return true;
    }
    return false;
}

[[noreturn]] void exec_in_child(const ForkPlan& plan) noexcept {
    if (::dup2(plan.stdin_read, 0) < 0 || ::dup2(plan.stdout_write, 1) < 0 || ::dup2(plan.stderr_write, 2) < 0)
        report_and_exit(plan.report_write, errno);

    // The report pipe moves to 3, which closes itself at exec, so that one
    // call closes every other descriptor.
    int report = plan.report_write;
    if (report != 3) {
        if (::dup2(report, 3) < 0 || ::fcntl(3, F_SETFD, FD_CLOEXEC) != 0) report_and_exit(report, errno);
        report = 3;
    }
    platform::close_descriptors_from(4, plan.descriptor_limit);
    if (plan.open_files != nullptr && ::setrlimit(RLIMIT_NOFILE, plan.open_files) != 0) report_and_exit(report, errno);

    if (plan.gid && ::setgid(*plan.gid) != 0) report_and_exit(report, errno);
    if (plan.uid) {
        // Where the list may not be cleared (a user namespace, an unprivileged
        // server), the child may run on only if the list grants nothing beyond
        // its new group; otherwise it would keep the server's groups.
        if (::setgroups(0, nullptr) != 0) {
            const int error = errno;
            if (error != EPERM || holds_other_groups(plan)) report_and_exit(report, error);
        }
        if (::setuid(*plan.uid) != 0) report_and_exit(report, errno);
    }

    // Signals are still blocked here, so no handler of the server can run.
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    for (int signal = 1; signal < NSIG; ++signal)
        ::sigaction(signal, &default_action, nullptr);  // SIGKILL and SIGSTOP refuse: they are default anyway
    default_library_signals();
    ::sigprocmask(SIG_SETMASK, &plan.empty_mask, nullptr);
    if (plan.environment != nullptr) environ = plan.environment;
    if (plan.located_shell != nullptr) ::execv(plan.located_shell, plan.argv);
    ::execvp(shell, plan.argv);
    report_and_exit(report, errno);
}

// The server's environment with the account's identity in place of its own.
class AccountEnvironment {
public:
    explicit AccountEnvironment(const AccountIdentity& identity) {
        static constexpr std::string_view replaced[] = {"HOME=", "USER=", "LOGNAME="};
        for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
            const std::string_view text = *entry;
            if (std::none_of(std::begin(replaced), std::end(replaced),
                             [text](std::string_view name) { return text.starts_with(name); }))
                texts_.emplace_back(text);
        }
        texts_.push_back("HOME=" + identity.home);
        texts_.push_back("USER=" + identity.user);
        texts_.push_back("LOGNAME=" + identity.user);
        for (std::string& text : texts_) pointers_.push_back(text.data());
        pointers_.push_back(nullptr);
    }
    [[nodiscard]] char** get() noexcept { return pointers_.data(); }

private:
    std::vector<std::string> texts_;
    std::vector<char*> pointers_;
};

// A forked child on its way to exec, and the pipe on which it reports a step
// that failed: end of file once exec has closed it.
struct ForkedChild {
    pid_t pid;
    UniqueFd report;
};

[[nodiscard]] Result<ForkedChild, SystemError> fork_shell(char* const argv[], const LaunchPipes& pipes,
                                                          const LaunchSpec& request) {
    // The child inherits the server's supplementary groups: room for them, and
    // one more so that a list that grew shows as too long.
    const int inherited = ::getgroups(0, nullptr);
    std::vector<gid_t> groups(static_cast<std::size_t>(std::max(inherited, 0)) + 1);
    std::optional<AccountEnvironment> environment;
    if (request.identity) environment.emplace(*request.identity);
    const std::string located = locate_shell();

    // Non-blocking: the server waits for the report on its reactor, and the
    // child's one small write into an empty pipe never waits.
    int report_fds[2];
    if (::pipe2(report_fds, O_CLOEXEC | O_NONBLOCK) != 0) return SystemError::from_errno(errno);
    UniqueFd report_read{report_fds[0]};
    UniqueFd report_write{report_fds[1]};

    ForkPlan plan{argv,
                  located.empty() ? nullptr : located.c_str(),
                  environment ? environment->get() : nullptr,
                  pipes.stdin_read.get(),
                  pipes.stdout_write.get(),
                  pipes.stderr_write.get(),
                  report_write.get(),
                  request.uid,
                  request.gid,
                  groups.data(),
                  static_cast<int>(groups.size()),
                  descriptor_limit(),
                  child_open_files(),
                  {}};
    ::sigemptyset(&plan.empty_mask);

    // With every signal blocked across fork, none of the server's handlers can
    // run in the child before it execs.
    const sigset_t all = all_signals();
    sigset_t previous;
    ::pthread_sigmask(SIG_SETMASK, &all, &previous);
    const pid_t pid = ::fork();
    if (pid == 0) exec_in_child(plan);
    const int fork_error = errno;
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (pid < 0) return SystemError::from_errno(fork_error);
    return ForkedChild{pid, std::move(report_read)};
}

// The child's report: nothing once it has reached exec, else the error of the
// step that failed. The child may be slow to get there (stopped, or exec
// held up by a hung file system), so the wait is on the reactor.
// Takes `report_fd` over.
asio::awaitable<std::optional<SystemError>> read_report(int report_fd) {
    asio::posix::stream_descriptor report(co_await asio::this_coro::executor);
    std::error_code ec;
    report.assign(report_fd, ec);
    if (ec) {
        ::close(report_fd);
        co_return SystemError::from_errno(ec.value());
    }
    for (;;) {
        int child_error = 0;
        const ssize_t n = ::read(report.native_handle(), &child_error, sizeof child_error);
        if (n == static_cast<ssize_t>(sizeof child_error)) co_return SystemError::from_errno(child_error);
        if (n >= 0) co_return std::nullopt;  // end of file: exec closed the report pipe
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) co_return SystemError::from_errno(errno);
        auto [wait_ec] = co_await report.async_wait(asio::posix::descriptor_base::wait_read,
                                                    asio::experimental::as_tuple(asio::use_awaitable));
        if (wait_ec) co_return SystemError::from_errno(wait_ec.value());
    }
}

}  // namespace

void raise_descriptor_limit() noexcept {
    rlimit open_files{};
    if (::getrlimit(RLIMIT_NOFILE, &open_files) != 0 || open_files.rlim_cur >= open_files.rlim_max) return;
    inherited_open_files = open_files;
    open_files.rlim_cur = open_files.rlim_max;
    open_files_raised = ::setrlimit(RLIMIT_NOFILE, &open_files) == 0;
}

asio::awaitable<Result<LaunchedChild, SystemError>> launch(const LaunchSpec& request, asio::any_io_executor executor) {
    if (request.command.find('\0') != std::string::npos)
        co_return SystemError::custom("nul byte found in provided data");

    LaunchPipes pipes;
    if (auto opened = pipes.open(); opened.failed()) co_return std::move(opened).error();

    // exec* take non-const pointers but never write through them.
    char* const argv[] = {const_cast<char*>(shell), const_cast<char*>("-c"), const_cast<char*>(request.command.c_str()),
                          nullptr};
    pid_t pid = -1;
    UniqueFd exit_watch;
    if (request.uid || request.gid || request.identity || !platform::spawns_shells) {
        auto forked = fork_shell(argv, pipes, request);
        if (forked.failed()) co_return std::move(forked).error();
        pid = forked.value().pid;
        // A plain descriptor: GCC 12 can destroy an argument object of a
        // co_await expression twice.
        const int report = forked.value().report.release();
        if (auto failed_step = co_await read_report(report)) {
            // The child exits right after its report, but it may already run
            // as the account, which can stop it: it is collected in the
            // background rather than waited for.
            collect_in_background(executor, pid);
            co_return std::move(*failed_step);
        }
    } else {
        // The shell located once for every launch; should it no longer run,
        // a search of its own decides, and the next launch searches again.
        const std::string located = locate_shell();
        auto spawned = platform::spawn_shell({argv, located.empty() ? nullptr : located.c_str(), pipes.stdin_read.get(),
                                              pipes.stdout_write.get(), pipes.stderr_write.get(), descriptor_limit(),
                                              child_open_files()});
        if (spawned.failed()) co_return std::move(spawned).error();
        if (spawned.value().located_failed) forget_shell();
        pid = spawned.value().pid;
        exit_watch = std::move(spawned.value().exit_watch);
    }

    // Closing the child's ends first also frees descriptors for the exit watch.
    pipes.close_child_ends();
    if (!exit_watch) {
        auto opened = platform::open_exit_watch(pid);
        if (opened.failed()) {
            // The launch fails; with its pipes closed the child sees end of
            // file, and it is collected when it ends.
            pipes = LaunchPipes{};
            collect_in_background(executor, pid);
            co_return std::move(opened).error();
        }
        exit_watch = std::move(opened).value();
    }
    co_return LaunchedChild{
        pid, std::move(exit_watch),
        ChildEnds{std::move(pipes.stdin_write), std::move(pipes.stdout_read), std::move(pipes.stderr_read)}};
}

}  // namespace tidewire
