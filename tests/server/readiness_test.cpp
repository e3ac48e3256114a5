// The readiness set: waits that set their slot, sleeping until one fires, settling.
#include "tidewire/server/exchange/readiness.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>

#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <gtest/gtest.h>

#include "support/async.hpp"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Wait = asio::posix::stream_descriptor::wait_type;

namespace tidewire {
namespace {

// A non-blocking pipe whose read end the reactor watches.
struct Pipe {
    explicit Pipe(asio::io_context& io) : read_end(io) {
        int fds[2];
        EXPECT_EQ(::pipe2(fds, O_NONBLOCK | O_CLOEXEC), 0);
        read_end.assign(fds[0]);
        write_end = fds[1];
    }
    ~Pipe() { ::close(write_end); }
    void put() const { EXPECT_EQ(::write(write_end, "x", 1), 1); }

    asio::posix::stream_descriptor read_end;
    int write_end = -1;
};

TEST(ReadinessSetTest, SlotsStartReadyAndClearUntilTheirWaitFires) {
    asio::io_context io;
    ReadinessSet set(io.get_executor());
    Pipe quiet(io), busy(io);
    EXPECT_TRUE(set.ready(0) && set.ready(1));
    EXPECT_TRUE(set.any_ready(0b11));

    set.clear(0);
    set.clear(1);
    EXPECT_FALSE(set.any_ready(0b11));
    set.arm(0, quiet.read_end, Wait::wait_read);
    set.arm(1, busy.read_end, Wait::wait_read);
    set.arm(1, busy.read_end, Wait::wait_read);  // already waiting: no second wait
    EXPECT_EQ(set.armed(), 2);

    busy.put();
    const auto started = Clock::now();
    test::run_until_done(io, [&]() -> asio::awaitable<bool> {
        co_await set.sleep_until(Clock::now() + 10s);
        co_return true;
    });
    // Woken by the wait, long before the deadline; only the busy slot is set.
    EXPECT_LT(Clock::now() - started, 5s);
    EXPECT_TRUE(set.ready(1));
    EXPECT_FALSE(set.ready(0));
    EXPECT_TRUE(set.any_ready(0b10));
    EXPECT_FALSE(set.any_ready(0b01));
    EXPECT_EQ(set.armed(), 1);

    // A ready slot takes no wait.
    set.arm(1, busy.read_end, Wait::wait_read);
    EXPECT_EQ(set.armed(), 1);

    test::run_until_done(io, [&]() -> asio::awaitable<bool> {
        co_await set.settle();
        co_return true;
    });
    EXPECT_EQ(set.armed(), 0);
    EXPECT_FALSE(set.ready(0)) << "a cancelled wait must not count as readiness";
}

TEST(ReadinessSetTest, SleepEndsAtTheDeadlineWithoutReadiness) {
    asio::io_context io;
    ReadinessSet set(io.get_executor());
    Pipe pipe(io);
    set.clear(0);
    set.arm(0, pipe.read_end, Wait::wait_read);
    const auto deadline = Clock::now() + 50ms;
    test::run_until_done(io, [&]() -> asio::awaitable<bool> {
        co_await set.sleep_until(deadline);
        co_return true;
    });
    EXPECT_GE(Clock::now(), deadline);
    EXPECT_FALSE(set.ready(0));
    EXPECT_EQ(set.armed(), 1);

    // A wait that fires while nobody sleeps is not lost: the slot is set.
    pipe.put();
    io.restart();
    io.run_for(1s);
    EXPECT_TRUE(set.ready(0));
    test::run_until_done(io, [&]() -> asio::awaitable<bool> {
        co_await set.settle();
        co_return true;
    });
    EXPECT_EQ(set.armed(), 0);
}

}  // namespace
}  // namespace tidewire
