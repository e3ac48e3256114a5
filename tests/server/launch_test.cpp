// Tests of the shell launch with a real sh: pipes, inheritance, accounts, failures.
#include "tidewire/server/child/account.hpp"
#include "support/scoped_env.hpp"
#include "tidewire/server/child/child.hpp"
#include "tidewire/server/child/launch.hpp"
#include "tidewire/server/child/shell_path.hpp"
#include "tidewire/server/daemon/log.hpp"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/async.hpp"
#include "support/launch_now.hpp"
#include "support/proc.hpp"

using tidewire::test::ScopedEnv;

using asio::use_awaitable;
using asio::experimental::as_tuple;
using asio::posix::descriptor_base;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace tidewire {
namespace {

// The two ways a launch starts the shell: a shared-memory child without an account, fork
// and exec with one. The process's own ids are an account any user may take on.
struct LaunchPath {
    const char* name;
    bool with_account;
};
constexpr std::array<LaunchPath, 2> launch_paths{{{"spawn", false}, {"fork", true}}};

LaunchSpec spec_for(const LaunchPath& path, std::string command) {
    LaunchSpec request{std::move(command), std::nullopt, std::nullopt};
    if (path.with_account) {
        request.uid = ::getuid();
        request.gid = ::getgid();
    }
    return request;
}

// Where the children of failed launches are collected, as on the server's workers.
asio::any_io_executor collector() {
    static asio::thread_pool pool(1);
    // Its reactor opens descriptors at the first timer: before any test counts them.
    static const asio::steady_timer warm_up(pool);
    return pool.get_executor();
}

std::optional<LaunchedChild> launch_ok(const LaunchSpec& request) {
    auto result = test::launch_now(request, collector());
    if (result.failed()) {
        ADD_FAILURE() << "launch of '" << request.command << "' failed: " << result.error().debug();
        return std::nullopt;
    }
    return std::move(result).value();
}

struct RunResult {
    std::string out;
    std::string err;
    std::optional<int> status;
};

// How the test learns of the exit: through wait() alone, or as the relay loop
// does, readiness of exit_descriptor() and poll_exit(), with wait() after it.
enum class ExitWatch { wait, descriptor };

asio::awaitable<void> drain(asio::posix::stream_descriptor& pipe, std::string& into) {
    std::array<char, 1024> buffer;
    for (;;) {
        auto [ec, n] = co_await pipe.async_read_some(asio::buffer(buffer), as_tuple(use_awaitable));
        into.append(buffer.data(), n);
        if (ec) co_return;
    }
}

// Feeds `input` to the child, reads both outputs to their end and collects the
// exit, all under a deadline.
RunResult run_child(LaunchedChild child, std::string_view input = {}, ExitWatch watch = ExitWatch::wait) {
    asio::io_context io;
    ChildProcess process{io.get_executor(), child.pid, std::move(child.exit_watch)};
    asio::posix::stream_descriptor in{io, child.ends.input.release()};
    asio::posix::stream_descriptor out{io, child.ends.output.release()};
    asio::posix::stream_descriptor err{io, child.ends.error.release()};
    RunResult result;

    asio::co_spawn(io, drain(out, result.out), asio::detached);
    asio::co_spawn(io, drain(err, result.err), asio::detached);
    test::run_until_done(io, [&]() -> asio::awaitable<bool> {
        auto [write_ec, n] = co_await asio::async_write(in, asio::buffer(input), as_tuple(use_awaitable));
        EXPECT_FALSE(write_ec) << write_ec.message();
        in.close();
        if (watch == ExitWatch::descriptor) {
            do {
                auto [ec] =
                    co_await process.exit_descriptor().async_wait(descriptor_base::wait_read, as_tuple(use_awaitable));
                EXPECT_FALSE(ec) << ec.message();
                if (ec) co_return false;
            } while (!process.poll_exit());
        }
        auto waited = co_await process.wait();
        EXPECT_TRUE(waited.ok()) << (waited.failed() ? waited.error().display() : "");
        result.status = process.wait_status();
        co_return true;
    });
    // The outputs end when the child ends; run on until both have been read.
    io.restart();
    io.run_for(10s);
    EXPECT_TRUE(io.stopped()) << "outputs not at their end";
    return result;
}

RunResult run(const LaunchSpec& request, std::string_view input = {}) {
    auto child = launch_ok(request);
    if (!child) return {};
    return run_child(std::move(*child), input);
}

std::set<std::string> fd_names(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
    return names;
}

std::size_t own_fd_count() {
    // The iterator's own descriptor is counted each time alike.
    return fd_names("/proc/self/fd").size();
}

// Other tests may leave zombies behind when their io_context goes first, so
// compare counts.
int zombie_children() { return test::zombie_children_of(::getpid()); }

std::set<pid_t> child_pids() {
    std::set<pid_t> pids;
    for (const auto& child : test::children_of(::getpid())) pids.insert(child.pid);
    return pids;
}

// Children that are not in `earlier`, running or not yet collected.
std::size_t children_since(const std::set<pid_t>& earlier) {
    const auto now = child_pids();
    return static_cast<std::size_t>(
        std::count_if(now.begin(), now.end(), [&](pid_t pid) { return !earlier.contains(pid); }));
}

// One read from a non-blocking pipe end, waiting at most `limit` for data.
std::string read_some_within(int fd, std::chrono::milliseconds limit) {
    pollfd entry{fd, POLLIN, 0};
    if (::poll(&entry, 1, static_cast<int>(limit.count())) != 1) return {};
    std::array<char, 256> buffer;
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    return n > 0 ? std::string(buffer.data(), static_cast<std::size_t>(n)) : std::string{};
}

TEST(LaunchTest, PipesCarryInputAndBothOutputs) {
    for (const auto& path : launch_paths) {
        SCOPED_TRACE(path.name);
        const auto result = run(spec_for(path, "read line; echo \"got $line\"; echo oops >&2; echo hi"), "abc\n");
        EXPECT_EQ(result.out, "got abc\nhi\n");
        EXPECT_EQ(result.err, "oops\n");
        ASSERT_TRUE(result.status);
        EXPECT_EQ(ChildProcess::exit_code(*result.status), 0);
    }
}

TEST(LaunchTest, ExitCodesOfNormalExitsAndSignals) {
    struct Row {
        const char* command;
        int code;
        int signal;  // 0 for a normal exit
    };
    constexpr std::array<Row, 4> rows{{
        {"true", 0, 0},
        {"exit 3", 3, 0},
        {"exit 255", 255, 0},
        {"kill -9 $$", -1, SIGKILL},
    }};
    for (const auto& row : rows) {
        for (const auto watch : {ExitWatch::wait, ExitWatch::descriptor}) {
            SCOPED_TRACE(::testing::Message()
                         << row.command << (watch == ExitWatch::wait ? " via wait" : " via descriptor"));
            auto child = launch_ok(LaunchSpec{row.command, std::nullopt, std::nullopt});
            ASSERT_TRUE(child);
            const auto result = run_child(std::move(*child), {}, watch);
            ASSERT_TRUE(result.status);
            EXPECT_EQ(ChildProcess::exit_code(*result.status), row.code);
            if (row.signal != 0) {
                ASSERT_TRUE(WIFSIGNALED(*result.status));
                EXPECT_EQ(WTERMSIG(*result.status), row.signal);
            } else {
                EXPECT_TRUE(WIFEXITED(*result.status));
            }
        }
    }
}

TEST(LaunchTest, ChildSeesServerEnvironmentAndWorkingDirectory) {
    const ScopedEnv marker{"TIDEWIRE_LAUNCH_TEST", "a value with  spaces"};
    const fs::path previous = fs::current_path();
    const fs::path here = fs::canonical(::testing::TempDir());
    fs::current_path(here);
    for (const auto& path : launch_paths) {
        SCOPED_TRACE(path.name);
        const auto result = run(spec_for(path, "printf '%s\\n' \"$TIDEWIRE_LAUNCH_TEST\"; pwd -P"));
        EXPECT_EQ(result.out, "a value with  spaces\n" + here.string() + "\n");
    }
    fs::current_path(previous);
}

// The shell is the first "sh" on PATH as it is at each launch: a search
// remembered from an earlier launch must follow PATH and the files it names.
TEST(LaunchTest, ShellIsFoundOnPathAsItIsNow) {
    const fs::path base = fs::path(::testing::TempDir()) / ("tidewire-sh-" + std::to_string(::getpid()));
    const fs::path first = base / "first";
    const fs::path second = base / "second";
    fs::create_directories(first);
    fs::create_directories(second);
    const auto fake_shell = [](const fs::path& dir, std::string_view name) {
        std::ofstream(dir / "sh") << "#!/bin/sh\necho " << name << "\n";
        fs::permissions(dir / "sh", fs::perms::owner_all);
    };
    const std::string system_path = std::getenv("PATH");
    for (const auto& path : launch_paths) {
        SCOPED_TRACE(path.name);
        fake_shell(first, "first");
        fake_shell(second, "second");
        {
            const ScopedEnv search{"PATH", (first.string() + ":" + system_path).c_str()};
            EXPECT_EQ(run(spec_for(path, "true")).out, "first\n");
        }
        {
            // Another PATH, though the first shell is still there.
            const ScopedEnv search{"PATH", (second.string() + ":" + system_path).c_str()};
            EXPECT_EQ(run(spec_for(path, "true")).out, "second\n");
            fs::remove(second / "sh");  // gone: the next one on PATH runs
            EXPECT_EQ(run(spec_for(path, "echo real")).out, "real\n");
        }
        EXPECT_EQ(run(spec_for(path, "echo real")).out, "real\n");
        {
            // The same PATH, and a shell appears before the one found: every
            // thread's next launch runs it.
            const ScopedEnv search{"PATH", (first.string() + ":" + second.string() + ":" + system_path).c_str()};
            fs::remove(first / "sh");
            fake_shell(second, "second");
            EXPECT_EQ(run(spec_for(path, "true")).out, "second\n");
            fake_shell(first, "first");
            std::string on_other_thread;
            std::thread([&] { on_other_thread = run(spec_for(path, "true")).out; }).join();
            EXPECT_EQ(on_other_thread, "first\n");
            EXPECT_EQ(run(spec_for(path, "true")).out, "first\n");
        }
    }
    fs::remove_all(base);
}

// Releases installed side by side and switched by an atomic swap of a link
// on PATH: the next launch runs the "sh" that the new target holds, though
// nothing changed in the directory the link led to before.
TEST(LaunchTest, ShellFollowsASwappedPathLink) {
    struct Row {
        const char* name;
        const char* below;  // the PATH entry is "current" and this below it
        bool old_release_has_shell;
    };
    constexpr std::array<Row, 3> rows{{
        {"link as the entry, a shell in both releases", "", true},
        {"link as the entry, a shell in the new release only", "", false},
        {"link inside the entry", "bin", false},
    }};
    const std::string system_path = std::getenv("PATH");
    for (const auto& path : launch_paths) {
        SCOPED_TRACE(path.name);
        for (const auto& row : rows) {
            SCOPED_TRACE(row.name);
            const fs::path base = fs::path(::testing::TempDir()) / ("tidewire-swap-" + std::to_string(::getpid()));
            fs::remove_all(base);
            const auto make_shell = [](const fs::path& dir, std::string_view name) {
                fs::create_directories(dir);
                std::ofstream(dir / "sh") << "#!/bin/sh\necho " << name << "\n";
                fs::permissions(dir / "sh", fs::perms::owner_all);
            };
            fs::create_directories(base / "release1" / row.below);
            if (row.old_release_has_shell) make_shell(base / "release1" / row.below, "old");
            make_shell(base / "release2" / row.below, "new");
            make_shell(base / "later", "later");
            fs::create_directory_symlink("release1", base / "current");
            fs::path entry = base / "current";
            if (*row.below != '\0') entry /= row.below;
            const ScopedEnv search{"PATH",
                                   (entry.string() + ":" + (base / "later").string() + ":" + system_path).c_str()};
            EXPECT_EQ(run(spec_for(path, "true")).out, row.old_release_has_shell ? "old\n" : "later\n");
            // As `ln -s release2 current.new && mv -T current.new current` does it.
            fs::create_directory_symlink("release2", base / "current.new");
            fs::rename(base / "current.new", base / "current");
            EXPECT_EQ(run(spec_for(path, "true")).out, "new\n");
            fs::remove_all(base);
        }
    }
}

TEST(LaunchTest, ChildStartsWithDefaultSignalsAndAnEmptyMask) {
    // dash clears its signal mask at start and would hide an inherited one;
    // bash leaves it alone and, as "sh", execs the single command with what
    // it was given.
    const fs::path bash = "/bin/bash";
    if (!fs::exists(bash)) GTEST_SKIP() << "needs bash to see the inherited signal mask";
    const fs::path shell_dir = fs::path{::testing::TempDir()} / ("tidewire_sh_" + std::to_string(::getpid()));
    fs::remove_all(shell_dir);
    fs::create_directories(shell_dir);
    fs::create_symlink(bash, shell_dir / "sh");
    const ScopedEnv search_path{"PATH", (shell_dir.string() + ":" + std::getenv("PATH")).c_str()};

    // Start from what a server may have: SIGPIPE ignored by itself, others
    // ignored by its parent, signals blocked.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    constexpr int ignored_signals[] = {SIGPIPE, SIGHUP, SIGQUIT, SIGXFSZ};
    std::array<struct sigaction, std::size(ignored_signals)> previous_actions{};
    for (std::size_t i = 0; i < std::size(ignored_signals); ++i)
        ::sigaction(ignored_signals[i], &ignore, &previous_actions[i]);
    sigset_t blocked;
    sigset_t previous_mask;
    ::sigemptyset(&blocked);
    ::sigaddset(&blocked, SIGUSR1);
    ::sigaddset(&blocked, SIGTERM);
    ::pthread_sigmask(SIG_BLOCK, &blocked, &previous_mask);

    for (const auto& path : launch_paths) {
        SCOPED_TRACE(path.name);
        const auto result = run(spec_for(path, "grep -E '^Sig(Blk|Ign):' /proc/$$/status"));
        std::istringstream lines{result.out};
        std::string name;
        std::string hex;
        std::uint64_t block = ~0ULL;
        std::uint64_t ignored = ~0ULL;
        while (lines >> name >> hex) (name == "SigBlk:" ? block : ignored) = std::stoull(hex, nullptr, 16);
        EXPECT_EQ(block, 0U) << result.out;
        EXPECT_EQ(ignored, 0U) << result.out;
    }

    ::pthread_sigmask(SIG_SETMASK, &previous_mask, nullptr);
    for (std::size_t i = 0; i < std::size(ignored_signals); ++i)
        ::sigaction(ignored_signals[i], &previous_actions[i], nullptr);
    fs::remove_all(shell_dir);
}

TEST(LaunchTest, ChildHoldsOnlyItsThreePipeEnds) {
    // A descriptor opened without close-on-exec, as library code might.
    const int stray = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(stray, 3);
    for (const auto& path : launch_paths) {
        SCOPED_TRACE(path.name);
        // Once "ready" arrives the dynamic loader is done with its own
        // descriptors and the shell waits in read until its input ends.
        auto child = launch_ok(spec_for(path, "echo ready; read line"));
        ASSERT_TRUE(child);
        EXPECT_EQ(read_some_within(child->ends.output.get(), 10s), "ready\n");
        const fs::path fds = "/proc/" + std::to_string(child->pid) + "/fd";
        EXPECT_EQ(fd_names(fds), (std::set<std::string>{"0", "1", "2"}));
        const auto ours = [](const UniqueFd& fd) {
            return fs::read_symlink("/proc/self/fd/" + std::to_string(fd.get()));
        };
        EXPECT_EQ(fs::read_symlink(fds / "0"), ours(child->ends.input));
        EXPECT_EQ(fs::read_symlink(fds / "1"), ours(child->ends.output));
        EXPECT_EQ(fs::read_symlink(fds / "2"), ours(child->ends.error));
        const auto result = run_child(std::move(*child));
        ASSERT_TRUE(result.status);
    }
    ::close(stray);
}

TEST(LaunchTest, FailedLaunchLeavesNothingBehind) {
    (void)collector();  // its descriptors are the runtime's, not the launch's
    const std::string with_nul("echo a\0b", 8);
    for (const auto& path : launch_paths) {
        SCOPED_TRACE(path.name);
        struct Row {
            const char* name;
            std::string command;
            const char* search_path;
            int code;
            const char* display;
        };
        const std::array<Row, 2> rows{{
            {"no sh on PATH", "true", "/nonexistent-tidewire", ENOENT, "No such file or directory (os error 2)"},
            {"NUL in command", with_nul, nullptr, 0, "nul byte found in provided data"},
        }};
        // The shell's directory watch stays open for the process once made.
        (void)locate_shell();
        for (const auto& row : rows) {
            SCOPED_TRACE(row.name);
            const auto fds_before = own_fd_count();
            const auto children_before = child_pids();
            std::optional<ScopedEnv> search_path;
            if (row.search_path) search_path.emplace("PATH", row.search_path);
            auto result = test::launch_now(spec_for(path, row.command), collector());
            search_path.reset();
            auto* error = std::get_if<SystemError>(&result);
            ASSERT_NE(error, nullptr);
            EXPECT_EQ(error->code, row.code);
            EXPECT_EQ(error->display(), row.display);
            // Other tests' children, collected meanwhile, may close theirs.
            EXPECT_LE(own_fd_count(), fds_before);
            // A child that failed a step may still be exiting when launch
            // returns; it must be gone, not left a zombie, soon after.
            for (int i = 0; i < 500 && children_since(children_before) > 0; ++i) std::this_thread::sleep_for(10ms);
            EXPECT_EQ(children_since(children_before), 0u);
        }
    }
}

TEST(LaunchTest, AccountRunsWithItsIdsAndNoSupplementaryGroups) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    const auto user = lookup_user("nobody");
    const auto gid = lookup_group("nogroup");
    ASSERT_TRUE(user && gid);
    const auto uid = user->uid;
    // Give the server supplementary groups, so a child that kept them shows it.
    std::vector<gid_t> own_groups(static_cast<std::size_t>(::getgroups(0, nullptr)));
    ASSERT_EQ(::getgroups(static_cast<int>(own_groups.size()), own_groups.data()), static_cast<int>(own_groups.size()));
    const std::array<gid_t, 2> extra_groups{0, 1};
    ASSERT_EQ(::setgroups(extra_groups.size(), extra_groups.data()), 0);
    const auto result = run(LaunchSpec{"id -u; id -g; id -G; echo \"$HOME $USER $LOGNAME\"", uid, gid,
                                       AccountIdentity{"nobody", "/nonexistent"}});
    ASSERT_EQ(::setgroups(own_groups.size(), own_groups.data()), 0);
    EXPECT_EQ(result.out, fmt::format("{}\n{}\n{}\n/nonexistent nobody nobody\n", uid, *gid, *gid));
    EXPECT_EQ(result.err, "");
}

TEST(LaunchTest, UnprivilegedSwitchToAnotherAccountIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to drop to nobody";
    const auto nobody_user = lookup_user("nobody");
    const auto nogroup = lookup_group("nogroup");
    ASSERT_TRUE(nobody_user && nogroup);
    const std::optional<uid_t> nobody = nobody_user->uid;
    // The drop is for good, so it happens in a child of the test; the child's
    // exit status carries the outcome.
    enum Outcome { refused_with_eperm = 0, other_error = 1, launched = 2, drop_failed = 3 };
    const pid_t tester = ::fork();
    ASSERT_GE(tester, 0);
    if (tester == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(*nogroup) != 0 || ::setuid(*nobody) != 0) ::_exit(drop_failed);
        asio::io_context io;
        auto result = test::launch_now(LaunchSpec{"true", 0, 0}, io.get_executor());
        if (std::holds_alternative<LaunchedChild>(result)) ::_exit(launched);
        io.run_for(10s);  // collects the child that failed to switch
        ::_exit(std::get<SystemError>(result).code == EPERM && zombie_children() == 0 ? refused_with_eperm
                                                                                      : other_error);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(tester, &status, 0), tester);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), refused_with_eperm);
}

// Writes `text` to a /proc file of this process; false when it cannot.
bool write_proc(const char* name, std::string_view text) {
    const int fd = ::open(name, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return written;
}

TEST(LaunchTest, RefusedSetgroupsIsAcceptedOnlyWithoutOtherGroups) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the server supplementary groups";
    // In a user namespace that denies setgroups, the groups the server held
    // outside stay with every child; unmapped ones show as the overflow group.
    enum Outcome { refused_with_eperm = 0, launched = 1, other_error = 2, no_namespace = 3 };
    struct Row {
        const char* name;
        std::vector<gid_t> outer_groups;
        Outcome expected;
    };
    const std::array<Row, 2> rows{{
        {"another group would stay", {0, 4321}, refused_with_eperm},
        {"only the target group", {0}, launched},
    }};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const pid_t tester = ::fork();
        ASSERT_GE(tester, 0);
        if (tester == 0) {
            if (::setgroups(row.outer_groups.size(), row.outer_groups.data()) != 0 || ::unshare(CLONE_NEWUSER) != 0 ||
                !write_proc("/proc/self/setgroups", "deny") || !write_proc("/proc/self/uid_map", "0 0 1") ||
                !write_proc("/proc/self/gid_map", "0 0 1"))
                ::_exit(no_namespace);
            asio::io_context io;
            auto result = test::launch_now(LaunchSpec{"true", 0, 0}, io.get_executor());
            Outcome outcome = other_error;
            if (auto* child = std::get_if<LaunchedChild>(&result)) {
                outcome = launched;
                ChildProcess process{io.get_executor(), child->pid, std::move(child->exit_watch)};
            } else if (std::get<SystemError>(result).code == EPERM) {
                outcome = refused_with_eperm;
            }
            io.run_for(10s);  // collects the child either way
            ::_exit(outcome);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(tester, &status, 0), tester);
        ASSERT_TRUE(WIFEXITED(status));
        if (WEXITSTATUS(status) == no_namespace) GTEST_SKIP() << "no user namespace here";
        EXPECT_EQ(WEXITSTATUS(status), row.expected);
    }
}

}  // namespace
}  // namespace tidewire
