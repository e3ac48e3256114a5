// The process entry: standard descriptors, SIGPIPE, the runtime and the main task.
#include "tidewire/server/daemon/runtime.hpp"

#include <fcntl.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <memory>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

#include "tidewire/common/exception_text.hpp"
#include "tidewire/common/fd.hpp"
#include "tidewire/server/child/launch.hpp"
#include "tidewire/server/child/shell_path.hpp"
#include "tidewire/server/daemon/fatal.hpp"
#include "tidewire/server/daemon/log.hpp"
#include "tidewire/common/system_error.hpp"

namespace tidewire {
namespace {

struct Worker {
    // One thread runs it: Asio then keeps handlers it posts to itself on that
    // thread without locking.
    asio::io_context context{1};
    asio::executor_work_guard<asio::io_context::executor_type> guard{context.get_executor()};
    std::atomic<int> connections{0};
};

struct Runtime {
    asio::io_context main;
    std::vector<std::unique_ptr<Worker>> workers;
    std::vector<std::thread> threads;
};

// The worker this thread runs, if it is a worker thread.
thread_local Worker* this_worker = nullptr;

// Never destroyed: worker threads may still run when the process ends, and
// std::exit() in the option parser must not tear the runtime down under them.
Runtime* runtime = nullptr;

bool is_closed(int fd) noexcept { return ::fcntl(fd, F_GETFD) == -1 && errno == EBADF; }

// A closed standard descriptor would be handed to the first socket we open, and
// log lines would then go to a client.
void reopen_standard_descriptors() noexcept {
    pollfd fds[3] = {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}};
    const bool polled = ::poll(fds, 3, 0) >= 0;
    for (int fd = 0; fd < 3; ++fd) {
        const bool closed = polled ? (fds[fd].revents & POLLNVAL) != 0 : is_closed(fd);
        if (!closed) continue;
        // The lowest free number is taken, and the lower ones are open by now.
        if (::open("/dev/null", O_RDWR) != fd) std::abort();
    }
}

}  // namespace

asio::any_io_executor worker_executor() { return runtime->workers.front()->context.get_executor(); }

WorkerLease lease_worker() {
    Worker* chosen = this_worker != nullptr ? this_worker : runtime->workers.front().get();
    for (const auto& worker : runtime->workers) {
        if (worker->connections.load(std::memory_order_relaxed) < chosen->connections.load(std::memory_order_relaxed))
            chosen = worker.get();
    }
    chosen->connections.fetch_add(1, std::memory_order_relaxed);
    return WorkerLease(chosen->context.get_executor(), &chosen->connections);
}

void fault_on_exception(std::exception_ptr error) {
    if (error) fatal_fault(exception_text(error));
}

int run_process(int argc, char** argv, MainTask main_task) {
    reopen_standard_descriptors();
#if defined(__GLIBC__)
    // Large buffers (frames, held input) are mapped on their own and go back
    // to the system when freed. glibc's default threshold rises after each
    // such free until 32 MiB, and the arenas then keep what a burst of large
    // frames took, long after the load is gone.
    ::mallopt(M_MMAP_THRESHOLD, 256 * 1024);
#endif
    // What the parent left us must not change what we do: an ignored SIGCHLD
    // would have the system reap children before their exit is read, and a
    // blocked SIGINT would make the orderly stop impossible. Threads started
    // from here on inherit the empty mask.
    std::signal(SIGCHLD, SIG_DFL);
    sigset_t none;
    ::sigemptyset(&none);
    ::pthread_sigmask(SIG_SETMASK, &none, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
    raise_descriptor_limit();

    try {
        // Threads start outside the constructor: if one fails, the fault aborts
        // before any joinable std::thread could be destroyed.
        runtime = new Runtime;
        const unsigned workers = std::max(1U, std::thread::hardware_concurrency());
        for (unsigned i = 0; i < workers; ++i) {
            runtime->workers.push_back(std::make_unique<Worker>());
            // The worker's reactor opens its descriptors now, not with its
            // first connection, when the descriptor limit may be reached.
            const asio::steady_timer warm_up(runtime->workers.back()->context);
        }
        // So does the watch on the shell's directories.
        (void)locate_shell();
        for (const auto& worker : runtime->workers) {
            runtime->threads.emplace_back([worker = worker.get()] {
                this_worker = worker;
                worker->context.run();
            });
        }
    } catch (const std::system_error& e) {
        fatal_fault("Failed building the Runtime: " + SystemError::from_errno(e.code().value()).debug());
    } catch (const std::exception& e) {
        fatal_fault(std::string("Failed building the Runtime: ") + e.what());
    }

    std::optional<ErrorReport> report;  // what server_main gave up with
    // GCC 12 can pair Asio's coroutine-frame operator delete with the global
    // operator new once it inlines the frames, and warns wrongly.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
    asio::co_spawn(runtime->main, main_task(argc, argv),
                   [&report](std::exception_ptr error, Status<ErrorReport> result) {
                       fault_on_exception(error);
                       if (result.failed()) report = std::move(result).error();
                       runtime->main.stop();
                   });
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
    runtime->main.run();

    // Tasks still running are dropped: no destructor of the runtime runs.
    std::fflush(stdout);
    if (report) {
        (void)write_all(2, "Error: " + report->render() + "\n");
        std::_Exit(1);
    }
    std::_Exit(0);
}

}  // namespace tidewire
