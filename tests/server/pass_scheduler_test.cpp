// The relay's pass scheduler: start positions, yields, and the quiet period as one state.
#include "tidewire/server/exchange/pass_scheduler.hpp"

#include <array>
#include <chrono>
#include <cstdint>

#include <gtest/gtest.h>

namespace tidewire {
namespace {

using namespace std::chrono_literals;
using Clock = PassScheduler::Clock;

std::uint32_t counting() noexcept {
    static std::uint32_t next = 0;
    return next++;
}

TEST(PassSchedulerTest, EveryStartPositionComesUp) {
    PassScheduler scheduler(5, 500ms, 16, 1 << 20, counting);
    std::array<int, 5> seen{};
    for (int i = 0; i < 50; ++i) {
        const int start = scheduler.start();
        ASSERT_GE(start, 0);
        ASSERT_LT(start, 5);
        ++seen[static_cast<std::size_t>(start)];
    }
    for (const int count : seen) EXPECT_EQ(count, 10);
}

TEST(PassSchedulerTest, QuietIsDueOnceAfterItsDeadlineAndEndsOnlyWhenConfirmed) {
    PassScheduler scheduler(5, 500ms, 16, 1 << 20, counting);
    const Clock::time_point t0{};
    scheduler.begin_pass(t0);
    EXPECT_EQ(scheduler.deadline(), t0 + 500ms);

    scheduler.check_quiet(t0 + 499ms);
    EXPECT_FALSE(scheduler.take_quiet_due());
    scheduler.check_quiet(t0 + 500ms);
    EXPECT_TRUE(scheduler.take_quiet_due());
    EXPECT_FALSE(scheduler.take_quiet_due()) << "due only once per passing of the deadline";
    EXPECT_FALSE(scheduler.quiet_confirmed());

    // A source moved something: the next pass counts afresh, even from a due deadline.
    scheduler.check_quiet(t0 + 600ms);
    scheduler.begin_pass(t0 + 600ms);
    EXPECT_FALSE(scheduler.take_quiet_due());
    EXPECT_EQ(scheduler.deadline(), t0 + 1100ms);

    scheduler.check_quiet(t0 + 1100ms);
    ASSERT_TRUE(scheduler.take_quiet_due());
    scheduler.confirm_quiet();
    EXPECT_TRUE(scheduler.quiet_confirmed());
    scheduler.begin_pass(t0 + 2s);
    EXPECT_TRUE(scheduler.quiet_confirmed()) << "a confirmed quiet ends the relay for good";
}

TEST(PassSchedulerTest, YieldsAfterARunOfBusyPassesWithAWaitArmed) {
    PassScheduler scheduler(5, 500ms, 4, 1 << 20, counting);
    const bool armed = true;
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(scheduler.should_yield(armed, 0));
    EXPECT_TRUE(scheduler.should_yield(armed, 0));
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(scheduler.should_yield(armed, 0));

    // Nothing armed: nothing to let in, until there is.
    EXPECT_FALSE(scheduler.should_yield(false, 0));
    EXPECT_FALSE(scheduler.should_yield(false, 0));
    EXPECT_TRUE(scheduler.should_yield(armed, 0));

    // A sleep ends the run.
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(scheduler.should_yield(armed, 0));
    scheduler.slept();
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(scheduler.should_yield(armed, 0));
    EXPECT_TRUE(scheduler.should_yield(armed, 0));
}

// A relay that streams yields on what it moved, armed waits or not, and
// each yield or sleep starts the count again.
TEST(PassSchedulerTest, YieldsOnceARunHasMovedItsByteBudget) {
    PassScheduler scheduler(5, 500ms, 100, 1000, counting);
    EXPECT_FALSE(scheduler.should_yield(false, 600));
    EXPECT_TRUE(scheduler.should_yield(false, 400));
    EXPECT_FALSE(scheduler.should_yield(false, 999));
    scheduler.slept();
    EXPECT_FALSE(scheduler.should_yield(false, 999));
    EXPECT_TRUE(scheduler.should_yield(true, 1));
    EXPECT_TRUE(scheduler.should_yield(false, 5000));
}

}  // namespace
}  // namespace tidewire
