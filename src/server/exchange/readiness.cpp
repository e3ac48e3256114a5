// ReadinessSet: sleeping until a readiness wait fires, and settling the waits.
#include "tidewire/server/exchange/readiness.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

namespace tidewire {

using asio::experimental::as_tuple;

asio::awaitable<void> ReadinessSet::sleep_until(Clock::time_point deadline) {
    wake_.expires_at(deadline);
    auto [ec] = co_await wake_.async_wait(as_tuple(asio::use_awaitable));
    (void)ec;  // expiry and a handler's cancel both just end the sleep
}

asio::awaitable<void> ReadinessSet::settle() {
    for (Armed& armed : armed_) {
        if (armed.object != nullptr) armed.cancel(armed.object);
    }
    while (armed_count_ > 0) {
        wake_.expires_at(Clock::time_point::max());
        auto [ec] = co_await wake_.async_wait(as_tuple(asio::use_awaitable));
        (void)ec;
    }
}

}  // namespace tidewire
