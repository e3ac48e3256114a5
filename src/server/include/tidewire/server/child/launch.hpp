// Starting "sh" "-c" with a command text on three pipes, optionally as another account.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "tidewire/common/system_error.hpp"
#include "tidewire/common/fd.hpp"
#include "tidewire/common/result.hpp"

namespace tidewire {

// Who a command runs as, beyond its ids: what its environment says of it.
struct AccountIdentity {
    std::string user;  // USER and LOGNAME
    std::string home;  // HOME
};

struct LaunchSpec {
    std::string command;
    std::optional<uid_t> uid;
    std::optional<gid_t> gid;
    // Replaces HOME, USER and LOGNAME of the server's environment.
    std::optional<AccountIdentity> identity{};
};

// The server's ends of a child's three pipes: close-on-exec, and blocking
// until their user makes them otherwise, as it may never need one of them.
struct ChildEnds {
    UniqueFd input;   // the child's standard input
    UniqueFd output;  // its standard output
    UniqueFd error;   // its standard error
};

// A started shell: its pid, its exit watch (platform::open_exit_watch) and the
// server's pipe ends.
struct LaunchedChild {
    pid_t pid = -1;
    UniqueFd exit_watch;
    ChildEnds ends;
};

// Raises the server's own limit of open descriptors to the most it may
// have, as a server of many connections needs (a TLS connection holds
// three). Commands still start with the limit the server was given, which
// programs that expect the usual 1024 rely on. Once, at start-up, before
// any thread.
void raise_descriptor_limit() noexcept;

// Runs `request.command` through "sh" "-c", found on PATH, with the server's
// environment (its identity replaced when one is given) and working
// directory, every signal at its default action, an empty signal mask and no
// descriptors but 0, 1 and 2. With a uid or gid the child takes them on
// before the shell runs; a failing step is returned here, so a returned child
// has always reached the shell. Waiting for that answer suspends the calling
// coroutine, never its thread. A failed launch leaves no open descriptor
// behind; a child it made is collected on `executor` once it ends.
[[nodiscard]] asio::awaitable<Result<LaunchedChild, SystemError>> launch(const LaunchSpec& request,
                                                                         asio::any_io_executor executor);

}  // namespace tidewire
