// ChildProcess: a launched child's exit, watched through its exit watch on the reactor.
#pragma once

#include <sys/types.h>

#include <optional>

#include <asio/awaitable.hpp>
#include <asio/any_io_executor.hpp>
#include <asio/posix/stream_descriptor.hpp>

#include "tidewire/common/system_error.hpp"
#include "tidewire/common/fd.hpp"
#include "tidewire/common/result.hpp"

namespace tidewire {

// Owns a child until its status is collected. If it is destroyed first, the
// exit watch (platform.hpp) moves to a detached coroutine on the same executor
// that collects the child when it ends: no thread per child, no zombie, and
// the child is never signalled.
class ChildProcess {
public:
    ChildProcess(const asio::any_io_executor& executor, pid_t pid, UniqueFd exit_watch);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    [[nodiscard]] pid_t pid() const noexcept { return pid_; }

    // Collects the status without blocking. True once the child has ended, or
    // once it can no longer be waited for; wait() then returns that error.
    [[nodiscard]] bool poll_exit();

    // The collected status in waitpid form, once poll_exit() or wait() saw it.
    [[nodiscard]] std::optional<int> wait_status() const noexcept { return status_; }

    // Becomes readable when the child ends; wait on it with
    // async_wait(wait_read), then call poll_exit().
    [[nodiscard]] asio::posix::stream_descriptor& exit_descriptor() noexcept { return exit_watch_; }

    // Waits until the child has ended and its status is collected; returns at
    // once if that already happened. The error is the wait's own failure.
    [[nodiscard]] asio::awaitable<Status<SystemError>> wait();

    // The exit status of a normal exit, -1 for a child ended by a signal.
    [[nodiscard]] static int exit_code(int wait_status) noexcept;

private:
    pid_t pid_;
    asio::posix::stream_descriptor exit_watch_;
    std::optional<int> status_;
    std::optional<SystemError> error_;
};

// Collects `pid`, a child nobody waits for and that has no exit watch on the
// reactor, once it has ended: polled without blocking on `executor`, so no
// thread waits for it and no zombie stays behind.
void collect_in_background(const asio::any_io_executor& executor, pid_t pid);

}  // namespace tidewire
