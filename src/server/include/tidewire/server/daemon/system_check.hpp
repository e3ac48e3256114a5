// The start-up check of the system calls that the child layer cannot do without.
#pragma once

#include "tidewire/common/result.hpp"
#include "tidewire/server/daemon/error_report.hpp"

namespace tidewire {

// Tries those calls once; a kernel too old for them, or a seccomp filter
// that refuses or hides one, ends start-up with a report that says which and
// why, where it would otherwise refuse every command.
[[nodiscard]] Status<ErrorReport> check_system();

}  // namespace tidewire
