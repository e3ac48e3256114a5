// PassScheduler: the relay's choice of where to start looking, when to yield, and its quiet-period deadline.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace tidewire {

// The relay's scheduling, apart from what it relays: each look at the
// sources starts at a fresh random position, so a busy source cannot starve
// the others; a run of busy passes now and then lets readiness handlers in;
// and the quiet period after the child's exit is one deadline per pass, which
// is only due until the relay confirms it by finding every source empty.
class PassScheduler {
public:
    using Clock = std::chrono::steady_clock;
    using Random = std::uint32_t (*)() noexcept;

    PassScheduler(int sources, Clock::duration quiet_period, int yield_every, std::size_t byte_budget,
                  Random random) noexcept
        : sources_(sources),
          quiet_period_(quiet_period),
          yield_every_(yield_every),
          byte_budget_(byte_budget),
          random_(random) {}

    // A pass begins: the quiet period counts from `now` again.
    void begin_pass(Clock::time_point now) noexcept {
        deadline_ = now + quiet_period_;
        if (quiet_ == Quiet::due) quiet_ = Quiet::counting;
    }

    // Where this look at the sources starts.
    [[nodiscard]] int start() noexcept { return static_cast<int>(random_() % static_cast<std::uint32_t>(sources_)); }

    // When the quiet period of this pass ends.
    [[nodiscard]] Clock::time_point deadline() const noexcept { return deadline_; }

    // The quiet source was looked at: its deadline may have passed.
    void check_quiet(Clock::time_point now) noexcept {
        if (quiet_ == Quiet::counting && now >= deadline_) quiet_ = Quiet::due;
    }

    // True once after the deadline passed: the relay must now try every
    // source, and confirm the quiet only if all of them are empty.
    [[nodiscard]] bool take_quiet_due() noexcept {
        if (quiet_ != Quiet::due) return false;
        quiet_ = Quiet::counting;
        return true;
    }
    void confirm_quiet() noexcept { quiet_ = Quiet::confirmed; }
    [[nodiscard]] bool quiet_confirmed() const noexcept { return quiet_ == Quiet::confirmed; }

    // The relay found nothing and sleeps: a run of busy passes is over.
    void slept() noexcept {
        busy_passes_ = 0;
        moved_ = 0;
    }

    // A pass moved something, `octets` of data. A busy relay never suspends,
    // and the waits' handlers run on its strand: after `yield_every` such
    // passes in a row, with a wait armed, it lets them in. Not after every
    // pass: a yield costs a turn of the reactor. And once a run has moved
    // `byte_budget` octets it yields whatever is armed, so the other
    // connections of its worker get their turn while it streams.
    [[nodiscard]] bool should_yield(bool waits_armed, std::size_t octets) noexcept {
        moved_ += octets;
        if (moved_ >= byte_budget_ || (++busy_passes_ >= yield_every_ && waits_armed)) {
            busy_passes_ = 0;
            moved_ = 0;
            return true;
        }
        return false;
    }

private:
    enum class Quiet : std::uint8_t { counting, due, confirmed };

    int sources_;
    Clock::duration quiet_period_;
    int yield_every_;
    std::size_t byte_budget_;
    Random random_;
    Clock::time_point deadline_{};
    Quiet quiet_ = Quiet::counting;
    int busy_passes_ = 0;
    std::size_t moved_ = 0;
};

}  // namespace tidewire
