// ChildProcess: a child's exit seen through its exit watch, and background collection of abandoned children.
#include "tidewire/server/child/child.hpp"

#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <system_error>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "tidewire/server/child/platform.hpp"

using asio::use_awaitable;
using asio::experimental::as_tuple;
using asio::posix::descriptor_base;

namespace tidewire {
namespace {

SystemError to_system_error(const std::error_code& ec) {
    if (ec.category() == std::system_category()) return SystemError::from_errno(ec.value());
    return SystemError::custom(ec.message());
}

// Holds an abandoned child's exit watch until the child ends, then collects it.
asio::awaitable<void> collect_when_ended(asio::posix::stream_descriptor exit_watch) {
    for (;;) {
        auto [ec] = co_await exit_watch.async_wait(descriptor_base::wait_read, as_tuple(use_awaitable));
        if (ec) co_return;  // the executor is shutting down: the child is left to the system, or to a reaper
        auto polled = platform::poll_exit(exit_watch.native_handle());
        if (polled.failed() || polled.value()) co_return;
    }
}

// Polls a child without an exit watch: soon at first, then more and more rarely.
asio::awaitable<void> collect_by_polling(pid_t pid) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    auto pause = std::chrono::milliseconds(1);
    for (;;) {
        const pid_t result = ::waitpid(pid, nullptr, WNOHANG);
        if (result == pid || (result < 0 && errno != EINTR)) co_return;
        timer.expires_after(pause);
        auto [ec] = co_await timer.async_wait(as_tuple(use_awaitable));
        if (ec) co_return;  // the executor is shutting down: the child is left to the system
        pause = std::min(pause * 2, std::chrono::milliseconds(1000));
    }
}

}  // namespace

void collect_in_background(const asio::any_io_executor& executor, pid_t pid) {
    asio::co_spawn(executor, collect_by_polling(pid), asio::detached);
}

ChildProcess::ChildProcess(const asio::any_io_executor& executor, pid_t pid, UniqueFd exit_watch)
    : pid_(pid), exit_watch_(executor) {
    std::error_code ec;
    exit_watch_.assign(exit_watch.get(), ec);
    if (ec)
        error_ = to_system_error(ec);  // the destructor then has the child collected by pid
    else
        static_cast<void>(exit_watch.release());
}

ChildProcess::~ChildProcess() {
    if (status_) return;
    if (!exit_watch_.is_open()) {
        // Only after a failed registration: nothing to wait on, so poll.
        collect_in_background(exit_watch_.get_executor(), pid_);
        return;
    }
    if (error_ || poll_exit()) return;
    auto executor = exit_watch_.get_executor();
    asio::co_spawn(executor, collect_when_ended(std::move(exit_watch_)), asio::detached);
}

bool ChildProcess::poll_exit() {
    if (status_ || error_) return true;
    auto polled = platform::poll_exit(exit_watch_.native_handle());
    if (polled.failed()) {
        error_ = std::move(polled).error();
        return true;
    }
    status_ = polled.value();
    return status_.has_value();
}

asio::awaitable<Status<SystemError>> ChildProcess::wait() {
    while (!poll_exit()) {
        auto [ec] = co_await exit_watch_.async_wait(descriptor_base::wait_read, as_tuple(use_awaitable));
        if (ec) co_return to_system_error(ec);
    }
    if (error_) co_return *error_;
    co_return Ok{};
}

int ChildProcess::exit_code(int wait_status) noexcept { return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1; }

}  // namespace tidewire
