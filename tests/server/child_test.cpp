// ChildProcess: a child whose exchange ended first is collected when it ends.
#include "tidewire/server/child/child.hpp"

#include <unistd.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include "support/launch_now.hpp"
#include "support/proc.hpp"
#include "support/scoped_env.hpp"
#include "tidewire/server/child/launch.hpp"
#include "tidewire/server/child/platform.hpp"

using tidewire::test::ScopedEnv;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace tidewire {
namespace {

// The portable layer's reaper collects an ended child at once and keeps its
// status; the Linux layer leaves it a zombie until the exchange collects it.
constexpr bool reaps_at_exit = TIDEWIRE_TEST_PORTABLE_LAYER;

std::optional<char> process_state(pid_t pid) {
    const auto entry = test::process_entry(pid);
    return entry ? std::optional<char>{entry->state} : std::nullopt;
}

std::string read_file(const fs::path& path) {
    std::ifstream in{path};
    return {std::istreambuf_iterator<char>(in), {}};
}

std::optional<LaunchedChild> launch_ok(const LaunchSpec& request) {
    static asio::thread_pool collector(1);
    auto result = test::launch_now(request, collector.get_executor());
    if (result.failed()) {
        ADD_FAILURE() << "launch of '" << request.command << "' failed: " << result.error().debug();
        return std::nullopt;
    }
    return std::move(result).value();
}

TEST(ChildProcessTest, AbandonedChildRunsToItsEndAndIsCollected) {
    struct Row {
        const char* name;
        const char* command;
        bool ended_before_abandon;
    };
    constexpr std::array<Row, 2> rows{{
        {"still running", "sleep 0.2; echo done >\"$TIDEWIRE_MARKER\"", false},
        {"already ended", "echo done >\"$TIDEWIRE_MARKER\"", true},
    }};
    const fs::path marker = fs::path{::testing::TempDir()} / ("tidewire_marker_" + std::to_string(::getpid()));
    const ScopedEnv marker_env{"TIDEWIRE_MARKER", marker.c_str()};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        fs::remove(marker);
        auto child = launch_ok(LaunchSpec{row.command, std::nullopt, std::nullopt});
        ASSERT_TRUE(child);
        const pid_t pid = child->pid;
        if (row.ended_before_abandon) {
            const auto ended = [pid] {
                const auto state = process_state(pid);
                return !state || *state == 'Z';
            };
            const auto give_up = std::chrono::steady_clock::now() + 10s;
            while (!ended() && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(5ms);
            ASSERT_TRUE(ended());
            // Until the status is collected, the ended child stays a zombie,
            // unless the layer reaps at exit and keeps only the status.
            if (!reaps_at_exit) {
                ASSERT_EQ(process_state(pid), 'Z');
            }
        }

        asio::io_context io;
        { ChildProcess process{io.get_executor(), child->pid, std::move(child->exit_watch)}; }
        child.reset();  // the exchange's pipe ends go with it
        // Any background collection is the only work left; run returns once it is done.
        io.run_for(10s);
        EXPECT_TRUE(io.stopped()) << "child not collected in time";
        EXPECT_EQ(process_state(pid), std::nullopt);
        EXPECT_EQ(read_file(marker), "done\n") << "the child did not run to its end";
    }
    fs::remove(marker);
}

}  // namespace
}  // namespace tidewire
