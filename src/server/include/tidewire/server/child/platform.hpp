// The few calls in which the Linux child platform layer and the portable POSIX one differ; CMake builds one.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <cstddef>
#include <optional>

#include "tidewire/common/fd.hpp"
#include "tidewire/common/result.hpp"
#include "tidewire/common/system_error.hpp"

namespace tidewire::platform {

// A close-on-exec descriptor that becomes readable, and stays so, once `pid`,
// a child of this process, has ended. A child that ended before the call is
// reported too.
[[nodiscard]] Result<UniqueFd, SystemError> open_exit_watch(pid_t pid);

// Collects the child of `exit_watch` without blocking: its status in waitpid
// form once it has ended, nothing while it runs. Once it has given a status,
// it is not asked again.
[[nodiscard]] Result<std::optional<int>, SystemError> poll_exit(int exit_watch);

// A shell started for the server's own account by the layer itself.
struct SharedSpawn {
    char* const* argv;
    const char* located_shell;  // tried first; null or failing: a search of PATH for argv[0]
    int stdin_read;
    int stdout_write;
    int stderr_write;
    int descriptor_limit;  // as for close_descriptors_from
    // The limit of open descriptors the child starts with; null: the server's.
    const rlimit* open_files;
};

struct SpawnedShell {
    pid_t pid;
    UniqueFd exit_watch;
    bool located_failed;  // the located shell did not run: search again next time
};

// Whether spawn_shell is there; where it is not, launch forks.
extern const bool spawns_shells;

// Starts the shell in a child that shares the server's memory until it
// execs (no page tables copied, no stack mapped per launch), with the three
// ends as its 0, 1 and 2, no other descriptor, every signal at its default
// action and an empty mask; its exit watch comes with it. Returns once the
// child has exec'd, or with the error of the step that failed.
[[nodiscard]] Result<SpawnedShell, SystemError> spawn_shell(const SharedSpawn& spawn);

// Closes every descriptor from `first` up in a forked child, with
// async-signal-safe calls only. `limit`, one past the highest number that can
// be open, is read before fork, and used only where neither a call that
// closes a range nor a listing of the open descriptors serves.
void close_descriptors_from(int first, int limit) noexcept;

// A system call the layer cannot do without, as the system answered it.
struct MissingCall {
    const char* call;   // "pidfd_open"
    const char* needs;  // the oldest system the layer runs on: "Linux 5.4"
    SystemError error;
};

// Tries, once before serving, each call that the layer has no fallback for.
// The portable layer has none to try.
[[nodiscard]] Status<MissingCall> check_system_calls();

// Asks for a pipe of `size` octets. Where the system has no such request or
// refuses it, the pipe stays as it is.
void grow_pipe(int fd, std::size_t size) noexcept;

}  // namespace tidewire::platform
