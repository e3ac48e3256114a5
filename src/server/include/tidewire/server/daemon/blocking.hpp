// The pool for blocking system calls, and running one from a coroutine.
#pragma once

#include <type_traits>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>

namespace tidewire {

// The process-wide pool for calls that may block for long (file system,
// resolver, user and group databases). Made at first use and never destroyed.
[[nodiscard]] asio::any_io_executor blocking_executor();

// Runs `f` on the blocking pool and resumes on the caller's executor with its
// result, so the calling thread never blocks in `f`.
template <class F>
[[nodiscard]] asio::awaitable<std::invoke_result_t<F&>> run_blocking(F f) {
    using Result = std::invoke_result_t<F&>;
    co_return co_await asio::co_spawn(
        blocking_executor(), [f = std::move(f)]() mutable -> asio::awaitable<Result> { co_return f(); },
        asio::use_awaitable);
}

}  // namespace tidewire
