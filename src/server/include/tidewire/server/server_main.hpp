// The daemon's main task: everything from the command line to the accept loop.
#pragma once

#include <optional>

#include <asio/awaitable.hpp>

#include "tidewire/common/result.hpp"
#include "tidewire/server/daemon/args.hpp"
#include "tidewire/server/daemon/error_report.hpp"
#include "tidewire/server/policy/policy_file.hpp"

namespace tidewire {

// Options, logger, report hooks, then serve(); returns only with the report
// that ends the process. With --check-allow, checks the policy file instead
// and returns once its rules are printed.
[[nodiscard]] asio::awaitable<Status<ErrorReport>> server_main(int argc, char** argv);

// The access policy that -a names, loaded on the blocking pool and logged;
// nothing without -a.
[[nodiscard]] asio::awaitable<Result<std::optional<LoadedPolicy>, ErrorReport>> load_startup_policy(
    const ServerArgs& args);

}  // namespace tidewire
