// ReadinessSet: sleeping until a readiness wait fires, and settling the waits.
#include "tidewire/server/exchange/readiness.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

namespace tidewire {

using asio::experimental::as_tuple;

asio::awaitable<void> ReadinessSet::sleep_until(Clock::time_point deadline) {
    // Expiry, a handler's wake and a cancellation all just end the sleep.
    if (deadline == Clock::time_point::max()) {
        auto [ec, woken] = co_await wake_.async_receive(as_tuple(asio::use_awaitable));
        (void)ec;
        (void)woken;
        co_return;
    }
    deadline_.expires_at(deadline);
    auto [ec] = co_await deadline_.async_wait(as_tuple(asio::use_awaitable));
    (void)ec;
}

asio::awaitable<void> ReadinessSet::settle() {
    for (Armed& armed : armed_) {
        if (armed.object != nullptr) armed.cancel(armed.object);
    }
    while (armed_count_ > 0) co_await sleep_until(Clock::time_point::max());
}

}  // namespace tidewire
