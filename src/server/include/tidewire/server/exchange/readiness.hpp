// ReadinessSet: which of a few reactor objects may have something for us, and the waits that say when.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <system_error>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/error.hpp>
#include <asio/experimental/channel.hpp>
#include <asio/steady_timer.hpp>

namespace tidewire {

// Tracks, per slot, whether trying its source might yield something. A slot
// starts ready; a try that finds nothing clears it; a readiness wait armed on
// a cleared slot sets it again when its object becomes ready. Waits consume
// nothing, so a source that loses a race loses no data. All calls and the
// waits' handlers must run on one strand.
class ReadinessSet {
public:
    static constexpr int max_slots = 8;
    using Clock = std::chrono::steady_clock;
    using Slots = std::uint32_t;  // a bit per slot

    explicit ReadinessSet(const asio::any_io_executor& executor) : deadline_(executor), wake_(executor, 0) {
        ready_.fill(true);
    }
    ReadinessSet(const ReadinessSet&) = delete;
    ReadinessSet& operator=(const ReadinessSet&) = delete;

    [[nodiscard]] bool ready(int slot) const noexcept { return ready_[slot]; }
    // A try found nothing: the slot waits for its object from now on.
    void clear(int slot) noexcept { ready_[slot] = false; }
    // A try was interrupted or left something behind: try again.
    void set(int slot) noexcept { ready_[slot] = true; }

    // Whether any slot of `slots` is ready.
    [[nodiscard]] bool any_ready(Slots slots) const noexcept {
        for (int slot = 0; slot < max_slots; ++slot) {
            if ((slots >> slot & 1U) != 0 && ready_[slot]) return true;
        }
        return false;
    }

    // Waits for `object` to become ready for `type` and then sets `slot`,
    // unless the slot is ready or already waiting.
    template <class Object, class WaitType>
    void arm(int slot, Object& object, WaitType type) {
        if (ready_[slot] || armed_[slot].object != nullptr) return;
        armed_[slot] = {&object, [](void* o) noexcept {
                            std::error_code ignored;
                            static_cast<Object*>(o)->cancel(ignored);
                        }};
        ++armed_count_;
        object.async_wait(type, [this, slot](const std::error_code& ec) {
            armed_[slot] = {};
            --armed_count_;
            // Any outcome but a cancellation is worth a try: an error shows there.
            if (ec != asio::error::operation_aborted) ready_[slot] = true;
            wake();
        });
    }

    // Sleeps until an armed wait fires or `deadline` passes, whichever is first.
    [[nodiscard]] asio::awaitable<void> sleep_until(Clock::time_point deadline);

    // Cancels every armed wait and waits for their handlers, so that nothing
    // refers to the set or to the objects once it returns.
    [[nodiscard]] asio::awaitable<void> settle();

    [[nodiscard]] int armed() const noexcept { return armed_count_; }

private:
    struct Armed {
        void* object = nullptr;
        void (*cancel)(void*) noexcept = nullptr;
    };

    // Ends a sleep of either kind; with no sleeper, does nothing.
    void wake() {
        deadline_.cancel();
        (void)wake_.try_send(std::error_code{}, true);
    }

    // A sleep with a deadline waits on the timer; one without waits on the
    // channel, as a timer would cost a timer update in the kernel each time.
    asio::steady_timer deadline_;
    // Unbuffered: a wake with no sleeper is dropped. (A lone error_code
    // signature is ambiguous to Asio 1.22's channel traits.)
    asio::experimental::channel<void(std::error_code, bool)> wake_;
    std::array<bool, max_slots> ready_{};
    std::array<Armed, max_slots> armed_{};
    int armed_count_ = 0;
};

}  // namespace tidewire
