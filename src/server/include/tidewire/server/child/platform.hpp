// The few calls in which the Linux child platform layer and the portable POSIX one differ; CMake builds one.
#pragma once

#include <spawn.h>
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

// Whether launch may start a shell with posix_spawn: only where a spawn action
// closes the descriptors that were opened without close-on-exec.
extern const bool spawn_closes_descriptors;

// Adds that action to `actions`: an errno value on failure, ENOSYS where the
// system has none.
[[nodiscard]] int add_spawn_close_from(posix_spawn_file_actions_t* actions, int first) noexcept;

// Closes every descriptor from `first` up in a forked child, with
// async-signal-safe calls only. `limit`, one past the highest number that can
// be open, is read before fork, and used only where no call closes a range.
void close_descriptors_from(int first, int limit) noexcept;

// Asks for a pipe of `size` octets. Where the system has no such request or
// refuses it, the pipe stays as it is.
void grow_pipe(int fd, std::size_t size) noexcept;

}  // namespace tidewire::platform
