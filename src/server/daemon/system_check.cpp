// The start-up check: the child layer's calls tried once, and a report that names what is missing.
#include "tidewire/server/daemon/system_check.hpp"

#include <cerrno>
#include <string>

#include <fmt/format.h>

#include "tidewire/server/child/platform.hpp"

namespace tidewire {

Status<ErrorReport> check_system() {
    auto checked = platform::check_system_calls();
    if (checked.ok()) return Ok{};
    const platform::MissingCall& missing = checked.error();
    std::string cause = missing.error.display();
    switch (missing.error.code) {
        case ENOSYS:
        case EINVAL:  // an older kernel's answer to an argument it does not know
            // A filter that answers ENOSYS, as newer container profiles do,
            // cannot be told from an older kernel.
            return ErrorReport::wrap(
                "Unsupported kernel",
                ErrorReport::wrap(
                    fmt::format("tidewire needs {} or later ({}), and no seccomp filter that hides the call",
                                missing.needs, missing.call),
                    std::move(cause)));
        case EPERM:
        case EACCES:
            return ErrorReport::wrap(
                "Refused system call",
                ErrorReport::wrap(fmt::format("{} is refused, most likely by a seccomp filter (a container's profile): "
                                              "tidewire needs it allowed",
                                              missing.call),
                                  std::move(cause)));
        default:
            return ErrorReport::wrap("Failed to check the kernel", ErrorReport::wrap(missing.call, std::move(cause)));
    }
}

}  // namespace tidewire
