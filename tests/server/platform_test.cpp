// The child platform layer's exit watch: statuses of early and late exits, other code's children, abandoned children,
// fork.
#include "tidewire/server/child/platform.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <optional>
#include <thread>

#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include "support/async.hpp"
#include "support/launch_now.hpp"
#include "support/proc.hpp"
#include "tidewire/server/child/child.hpp"
#include "tidewire/server/child/launch.hpp"

using namespace std::chrono_literals;

namespace tidewire {
namespace {

// The portable layer's reaper collects an ended child at once and keeps its
// status; the Linux layer leaves it a zombie until the exchange collects it.
constexpr bool reaps_at_exit = TIDEWIRE_TEST_PORTABLE_LAYER;

std::optional<char> process_state(pid_t pid) {
    const auto entry = test::process_entry(pid);
    return entry ? std::optional<char>{entry->state} : std::nullopt;
}

// Polls `done` until it holds or 10 s have passed; the last answer.
template <class Condition>
bool eventually(Condition done) {
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    while (!done() && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(5ms);
    return done();
}

// Whether `fd` becomes readable within `limit`. SIGCHLD may interrupt the wait.
bool readable_within(int fd, std::chrono::milliseconds limit) {
    const auto give_up = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(give_up - std::chrono::steady_clock::now());
        pollfd entry{fd, POLLIN, 0};
        const int n = ::poll(&entry, 1, left.count() > 0 ? static_cast<int>(left.count()) : 0);
        if (n >= 0 || errno != EINTR) return n == 1;
    }
}

// A child of the test that ends, exiting with 7 or killed, once `release` is
// called: it waits for end of file on a pipe.
class HeldChild {
public:
    explicit HeldChild(bool killed) {
        int fds[2];
        EXPECT_EQ(::pipe(fds), 0);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(fds[1]);
            char byte;
            while (::read(fds[0], &byte, 1) != 0) {
            }
            if (killed) ::kill(::getpid(), SIGKILL);
            ::_exit(7);
        }
        ::close(fds[0]);
        hold_ = fds[1];
    }
    ~HeldChild() { release(); }
    HeldChild(const HeldChild&) = delete;
    HeldChild& operator=(const HeldChild&) = delete;

    [[nodiscard]] pid_t pid() const { return pid_; }
    void release() {
        if (hold_ >= 0) ::close(hold_);
        hold_ = -1;
    }

private:
    pid_t pid_ = -1;
    int hold_ = -1;
};

// Launches `command` and waits for its exit on a fresh io_context; its status.
std::optional<int> run_to_exit(const char* command) {
    asio::io_context io;
    auto launched = test::launch_now(LaunchSpec{command, std::nullopt, std::nullopt}, io.get_executor());
    if (launched.failed()) {
        ADD_FAILURE() << "launch of '" << command << "' failed: " << launched.error().debug();
        return std::nullopt;
    }
    ChildProcess process{io.get_executor(), launched.value().pid, std::move(launched.value().exit_watch)};
    const bool waited =
        test::run_until_done(io, [&]() -> asio::awaitable<bool> { co_return (co_await process.wait()).ok(); });
    EXPECT_TRUE(waited);
    return process.wait_status();
}

TEST(ExitWatchTest, ReportsTheStatusOfChildrenEndedBeforeAndAfterTheWatchOpened) {
    struct Row {
        const char* name;
        bool ended_before_watch;
        bool killed;
    };
    constexpr std::array<Row, 4> rows{{
        {"exit before the watch", true, false},
        {"killed before the watch", true, true},
        {"exit after the watch", false, false},
        {"killed after the watch", false, true},
    }};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        HeldChild child{row.killed};
        ASSERT_GT(child.pid(), 0);
        if (row.ended_before_watch) {
            child.release();
            // Nobody has collected it yet, on either layer.
            ASSERT_TRUE(eventually([&] { return process_state(child.pid()) == 'Z'; }));
        }
        auto watch = platform::open_exit_watch(child.pid());
        ASSERT_TRUE(watch.ok()) << watch.error().debug();
        const int fd = watch.value().get();
        if (!row.ended_before_watch) {
            EXPECT_FALSE(readable_within(fd, 50ms));
            auto running = platform::poll_exit(fd);
            ASSERT_TRUE(running.ok()) << running.error().debug();
            EXPECT_EQ(running.value(), std::nullopt);
            child.release();
        }

        ASSERT_TRUE(readable_within(fd, 10s));
        auto ended = platform::poll_exit(fd);
        ASSERT_TRUE(ended.ok()) << ended.error().debug();
        ASSERT_TRUE(ended.value());
        const int status = *ended.value();
        if (row.killed) {
            ASSERT_TRUE(WIFSIGNALED(status));
            EXPECT_EQ(WTERMSIG(status), SIGKILL);
        } else {
            ASSERT_TRUE(WIFEXITED(status));
            EXPECT_EQ(WEXITSTATUS(status), 7);
        }
        EXPECT_EQ(process_state(child.pid()), std::nullopt) << "collected, yet still there";
        EXPECT_TRUE(readable_within(fd, 0ms)) << "the watch must stay readable";
    }
}

TEST(ExitWatchTest, ChildrenForkedElsewhereAreLeftToTheirParent) {
    // The first launch starts whatever watches exits; a child of our own that
    // ends while a launched one runs must not be collected with it.
    asio::io_context io;
    auto launched = test::launch_now(LaunchSpec{"read line", std::nullopt, std::nullopt}, io.get_executor());
    ASSERT_TRUE(launched.ok()) << launched.error().debug();
    ChildProcess process{io.get_executor(), launched.value().pid, std::move(launched.value().exit_watch)};

    const pid_t own = ::fork();
    ASSERT_GE(own, 0);
    if (own == 0) ::_exit(5);
    ASSERT_TRUE(eventually([&] { return process_state(own) == 'Z'; }));

    launched.value().ends.input.reset();  // "read line" ends
    const bool waited =
        test::run_until_done(io, [&]() -> asio::awaitable<bool> { co_return (co_await process.wait()).ok(); });
    EXPECT_TRUE(waited);
    for (const char* command : {"true", "exit 1"}) EXPECT_TRUE(run_to_exit(command));

    EXPECT_EQ(process_state(own), 'Z');
    int status = 0;
    ASSERT_EQ(::waitpid(own, &status, 0), own);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 5);
}

TEST(ExitWatchTest, AbandonedChildIsReapedAfterItsExecutorIsGone) {
    if (!reaps_at_exit)
        GTEST_SKIP() << "this layer collects abandoned children on their executor, which this test destroys";
    std::optional<LaunchedChild> child;
    {
        asio::io_context io;
        auto launched = test::launch_now(LaunchSpec{"read line", std::nullopt, std::nullopt}, io.get_executor());
        ASSERT_TRUE(launched.ok()) << launched.error().debug();
        child.emplace(std::move(launched).value());
        ChildProcess process{io.get_executor(), child->pid, std::move(child->exit_watch)};
    }
    const pid_t pid = child->pid;
    ASSERT_NE(process_state(pid), std::nullopt) << "the child must outlive its executor";
    child.reset();  // "read line" ends
    EXPECT_TRUE(eventually([&] { return process_state(pid) == std::nullopt; }))
        << "state " << process_state(pid).value_or('?');
}

TEST(ExitWatchTest, ProcessForkedAfterTheFirstLaunchWatchesItsOwnChildren) {
#if defined(__SANITIZE_THREAD__)
    if (reaps_at_exit) GTEST_SKIP() << "ThreadSanitizer forbids a new thread after a multi-threaded fork";
#endif
    ASSERT_TRUE(run_to_exit("true"));
    const pid_t tester = ::fork();
    ASSERT_GE(tester, 0);
    if (tester == 0) {
        const auto status = run_to_exit("exit 3");
        ::_exit(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 3 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(tester, &status, 0), tester);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace tidewire
