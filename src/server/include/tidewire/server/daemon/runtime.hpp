// The process entry, the runtime's executors and the main task.
#pragma once

#include <atomic>
#include <exception>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "tidewire/common/result.hpp"
#include "tidewire/server/daemon/error_report.hpp"

namespace tidewire {

// The program's main task: it returns only with the report that ends the process.
using MainTask = asio::awaitable<Status<ErrorReport>> (*)(int argc, char** argv);

// Prepares the process (standard descriptors, signals), builds the runtime and
// runs `main_task` on the initial thread. Ends the process itself; the return
// value is only there for main().
[[nodiscard]] int run_process(int argc, char** argv, MainTask main_task);

// The first worker: it runs the accept loop and the SIGINT watcher.
[[nodiscard]] asio::any_io_executor worker_executor();

// A worker for a new connection, counted as busy with it until the lease goes.
class WorkerLease {
public:
    explicit WorkerLease(asio::any_io_executor executor, std::atomic<int>* connections) noexcept
        : executor_(std::move(executor)), connections_(connections) {}
    WorkerLease(WorkerLease&& other) noexcept
        : executor_(std::move(other.executor_)), connections_(std::exchange(other.connections_, nullptr)) {}
    WorkerLease& operator=(WorkerLease&&) = delete;
    ~WorkerLease() {
        if (connections_ != nullptr) connections_->fetch_sub(1, std::memory_order_relaxed);
    }

    [[nodiscard]] const asio::any_io_executor& executor() const noexcept { return executor_; }

private:
    asio::any_io_executor executor_;
    std::atomic<int>* connections_;
};

// Each worker is one thread with an event loop of its own, and a connection
// stays on one worker from accept to close: its handlers never wait for a
// lock or hop between threads. A new connection goes to the worker with the
// fewest connections, the calling thread's own on a tie, so a server that
// serves one client at a time never hands a connection over.
[[nodiscard]] WorkerLease lease_worker();
// Completion of a detached task: an exception that escaped it is a fault of
// the whole process, never silently dropped.
void fault_on_exception(std::exception_ptr error);

}  // namespace tidewire
