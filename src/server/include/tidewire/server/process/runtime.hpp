// The process entry, the runtime's executors and the main task.
#pragma once

#include <exception>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "tidewire/common/result.hpp"
#include "tidewire/server/process/error_report.hpp"

namespace tidewire {

// Prepares the process (standard descriptors, SIGPIPE), builds the runtime and
// runs server_main on the initial thread. Ends the process itself; the return
// value is only there for main().
[[nodiscard]] int run_process(int argc, char** argv);

// The multi-threaded scheduler that runs connection tasks and the SIGINT watcher.
[[nodiscard]] asio::any_io_executor worker_executor();
// Completion of a detached task: an exception that escaped it is a fault of
// the whole process, never silently dropped.
void fault_on_exception(std::exception_ptr error);

// Options, logger, report hooks, then serve(); returns only with the report
// that ends the process.
[[nodiscard]] asio::awaitable<Status<ErrorReport>> server_main(int argc, char** argv);

}  // namespace tidewire
