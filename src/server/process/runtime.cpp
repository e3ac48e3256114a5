// The process entry: standard descriptors, SIGPIPE, the runtime and the main task.
#include "tidewire/server/process/runtime.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include "tidewire/common/exception_text.hpp"
#include "tidewire/common/fd.hpp"
#include "tidewire/server/process/args.hpp"
#include "tidewire/server/process/fatal.hpp"
#include "tidewire/server/listen/listener.hpp"
#include "tidewire/server/process/log.hpp"
#include "tidewire/server/process/system_error.hpp"

namespace tidewire {
namespace {

struct Runtime {
    asio::io_context main;
    asio::io_context worker;
    asio::executor_work_guard<asio::io_context::executor_type> worker_guard{worker.get_executor()};
    std::vector<std::thread> threads;
};

// Never destroyed: worker threads may still run when the process ends, and
// std::exit() in the option parser must not tear the runtime down under them.
Runtime* runtime = nullptr;

bool is_closed(int fd) noexcept {
    return ::fcntl(fd, F_GETFD) == -1 && errno == EBADF;
}

// A closed standard descriptor would be handed to the first socket we open, and
// log lines would then go to a client.
void reopen_standard_descriptors() noexcept {
    pollfd fds[3] = {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}};
    const bool polled = ::poll(fds, 3, 0) >= 0;
    for (int fd = 0; fd < 3; ++fd) {
        const bool closed = polled ? (fds[fd].revents & POLLNVAL) != 0 : is_closed(fd);
        if (!closed)
            continue;
        // The lowest free number is taken, and the lower ones are open by now.
        if (::open("/dev/null", O_RDWR) != fd)
            std::abort();
    }
}

}  // namespace

asio::any_io_executor worker_executor() { return runtime->worker.get_executor(); }

void fault_on_exception(std::exception_ptr error) {
    if (error)
        fatal_fault(exception_text(error));
}

asio::awaitable<Status<ErrorReport>> server_main(int argc, char** argv) {
    const ServerArgs args = parse_args(argc, argv);
    log::install(args.log_level);
    install_report_hooks();
    co_return co_await serve(args);
}

int run_process(int argc, char** argv) {
    reopen_standard_descriptors();
    std::signal(SIGPIPE, SIG_IGN);

    try {
        // Threads start outside the constructor: if one fails, the fault aborts
        // before any joinable std::thread could be destroyed.
        runtime = new Runtime;
        const unsigned workers = std::max(1U, std::thread::hardware_concurrency());
        for (unsigned i = 0; i < workers; ++i)
            runtime->threads.emplace_back([] { runtime->worker.run(); });
    } catch (const std::system_error& e) {
        fatal_fault("Failed building the Runtime: " + SystemError::from_errno(e.code().value()).debug());
    } catch (const std::exception& e) {
        fatal_fault(std::string("Failed building the Runtime: ") + e.what());
    }

    std::optional<ErrorReport> report;  // what server_main gave up with
    asio::co_spawn(runtime->main, server_main(argc, argv),
                   [&report](std::exception_ptr error, Status<ErrorReport> result) {
                       fault_on_exception(error);
                       if (result.failed())
                           report = std::move(result).error();
                       runtime->main.stop();
                   });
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
