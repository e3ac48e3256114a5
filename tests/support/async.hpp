// Test helpers: running a coroutine to completion under a deadline, socket pairs.
#pragma once

#include <chrono>
#include <exception>
#include <optional>
#include <stdexcept>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/local/connect_pair.hpp>
#include <asio/local/stream_protocol.hpp>

namespace tidewire::test {

// Runs `make()`'s coroutine on `ctx` until it finishes; throws when it has not
// finished within `limit`, so a hang fails the test instead of blocking it.
template <class MakeAwaitable>
auto run_until_done(asio::io_context& ctx, MakeAwaitable make,
                    std::chrono::steady_clock::duration limit = std::chrono::seconds(20)) {
    using T = typename decltype(make())::value_type;
    std::optional<T> result;
    std::exception_ptr error;
    asio::co_spawn(ctx, make(), [&](std::exception_ptr e, T value) {
        error = e;
        if (!e) result.emplace(std::move(value));
    });
    ctx.restart();
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!result && !error && std::chrono::steady_clock::now() < deadline) {
        if (ctx.run_one_until(deadline) == 0 && ctx.stopped()) ctx.restart();
    }
    if (error) std::rethrow_exception(error);
    if (!result) throw std::runtime_error("coroutine did not finish before the deadline");
    return std::move(*result);
}

struct SocketPair {
    explicit SocketPair(asio::io_context& ctx) : a(ctx), b(ctx) { asio::local::connect_pair(a, b); }
    asio::local::stream_protocol::socket a;
    asio::local::stream_protocol::socket b;
};

}  // namespace tidewire::test
