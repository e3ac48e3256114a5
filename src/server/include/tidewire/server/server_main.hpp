// The daemon's main task: everything from the command line to the accept loop.
#pragma once

#include <asio/awaitable.hpp>

#include "tidewire/common/result.hpp"
#include "tidewire/server/daemon/error_report.hpp"

namespace tidewire {

// Options, logger, report hooks, then serve(); returns only with the report
// that ends the process.
[[nodiscard]] asio::awaitable<Status<ErrorReport>> server_main(int argc, char** argv);

}  // namespace tidewire
