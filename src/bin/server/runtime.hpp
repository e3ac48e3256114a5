// The process entry, the runtime's executors and the main task.
#pragma once

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>

#include "error_report.hpp"

namespace tidewire {

// Prepares the process (standard descriptors, SIGPIPE), builds the runtime and
// runs server_main on the initial thread. Ends the process itself; the return
// value is only there for main().
[[nodiscard]] int run_process(int argc, char** argv);

// The multi-threaded scheduler that runs connection tasks and the SIGINT watcher.
[[nodiscard]] asio::any_io_executor worker_executor();
// The pool for blocking system calls (unlink, chmod, getaddrinfo).
[[nodiscard]] asio::any_io_executor blocking_executor();

// Runs `f` on the blocking pool and resumes on the caller's executor with its
// result, so the calling thread never blocks in `f`.
template <class F>
[[nodiscard]] asio::awaitable<std::invoke_result_t<F&>> run_blocking(F f) {
    using Result = std::invoke_result_t<F&>;
    co_return co_await asio::co_spawn(
        blocking_executor(),
        [f = std::move(f)]() mutable -> asio::awaitable<Result> { co_return f(); },
        asio::use_awaitable);
}

// Completion of a detached task: an exception that escaped it is a fault of
// the whole process, never silently dropped.
void fault_on_exception(std::exception_ptr error);

// Options, logger, report hooks, then serve(); returns only with the report
// that ends the process.
[[nodiscard]] asio::awaitable<std::optional<ErrorReport>> server_main(int argc, char** argv);

}  // namespace tidewire
