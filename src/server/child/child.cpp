// ChildProcess: exit watching through the pidfd and background collection of abandoned children.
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

using asio::experimental::as_tuple;
using asio::posix::descriptor_base;
using asio::use_awaitable;

namespace tidewire {
namespace {

enum class Poll { running, ended, failed };

// waitid reports in siginfo; callers expect the status word waitpid gives.
int wait_status_of(const siginfo_t& info) noexcept {
    switch (info.si_code) {
    case CLD_EXITED:
        return W_EXITCODE(info.si_status & 0xff, 0);
    case CLD_DUMPED:
        return (info.si_status & 0x7f) | WCOREFLAG;
    default:  // CLD_KILLED; WEXITED reports nothing else
        return info.si_status & 0x7f;
    }
}

// One non-blocking collection attempt. With a pidfd the kernel cannot confuse
// the child with a later process of the same pid.
Poll poll_child(int pidfd, pid_t pid, int& status, int& error) noexcept {
    siginfo_t info{};
    const idtype_t kind = pidfd >= 0 ? P_PIDFD : P_PID;
    const id_t id = pidfd >= 0 ? static_cast<id_t>(pidfd) : static_cast<id_t>(pid);
    while (::waitid(kind, id, &info, WEXITED | WNOHANG) != 0) {
        if (errno != EINTR) {
            error = errno;
            return Poll::failed;
        }
    }
    if (info.si_pid == 0)
        return Poll::running;
    status = wait_status_of(info);
    return Poll::ended;
}

SystemError to_system_error(const std::error_code& ec) {
    if (ec.category() == std::system_category())
        return SystemError::from_errno(ec.value());
    return SystemError::custom(ec.message());
}

// Holds an abandoned child's pidfd until the child ends, then collects it.
asio::awaitable<void> collect_when_ended(asio::posix::stream_descriptor pidfd, pid_t pid) {
    for (;;) {
        auto [ec] = co_await pidfd.async_wait(descriptor_base::wait_read, as_tuple(use_awaitable));
        if (ec)
            co_return;  // the executor is shutting down: the child is left to the system
        int status = 0;
        int error = 0;
        if (poll_child(pidfd.native_handle(), pid, status, error) != Poll::running)
            co_return;
    }
}

// Polls a child without a pidfd: soon at first (a child that failed to exec
// is ending already), then more and more rarely.
asio::awaitable<void> collect_by_polling(pid_t pid) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    auto pause = std::chrono::milliseconds(1);
    for (;;) {
        const pid_t result = ::waitpid(pid, nullptr, WNOHANG);
        if (result == pid || (result < 0 && errno != EINTR))
            co_return;
        timer.expires_after(pause);
        auto [ec] = co_await timer.async_wait(as_tuple(use_awaitable));
        if (ec)
            co_return;  // the executor is shutting down: the child is left to the system
        pause = std::min(pause * 2, std::chrono::milliseconds(1000));
    }
}

}  // namespace

void collect_in_background(const asio::any_io_executor& executor, pid_t pid) {
    asio::co_spawn(executor, collect_by_polling(pid), asio::detached);
}

ChildProcess::ChildProcess(const asio::any_io_executor& executor, pid_t pid, UniqueFd pidfd)
    : pid_(pid), pidfd_(executor) {
    std::error_code ec;
    pidfd_.assign(pidfd.get(), ec);
    if (ec)
        error_ = to_system_error(ec);  // the destructor then has the child collected by pid
    else
        static_cast<void>(pidfd.release());
}

ChildProcess::~ChildProcess() {
    if (status_)
        return;
    if (!pidfd_.is_open()) {
        // Only after a failed registration: nothing to wait on, so poll.
        collect_in_background(pidfd_.get_executor(), pid_);
        return;
    }
    if (error_ || poll_exit())
        return;
    auto executor = pidfd_.get_executor();
    asio::co_spawn(executor, collect_when_ended(std::move(pidfd_), pid_), asio::detached);
}

bool ChildProcess::poll_exit() {
    if (status_ || error_)
        return true;
    int status = 0;
    int error = 0;
    switch (poll_child(pidfd_.native_handle(), pid_, status, error)) {
    case Poll::running:
        return false;
    case Poll::ended:
        status_ = status;
        return true;
    case Poll::failed:
        error_ = SystemError::from_errno(error);
        return true;
    }
    return true;  // every enumerator returns above
}

asio::awaitable<Status<SystemError>> ChildProcess::wait() {
    while (!poll_exit()) {
        auto [ec] = co_await pidfd_.async_wait(descriptor_base::wait_read, as_tuple(use_awaitable));
        if (ec)
            co_return to_system_error(ec);
    }
    if (error_)
        co_return *error_;
    co_return Ok{};
}

int ChildProcess::exit_code(int wait_status) noexcept {
    return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
}

}  // namespace tidewire
