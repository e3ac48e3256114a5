// Texts of socket failures as the reader and writer report them.
#pragma once

#include <string>

#include "tidewire/common/system_error.hpp"

namespace tidewire::protocol {

// "Connection reset by peer (os error 104)".
[[nodiscard]] inline std::string os_error_text(int code) { return SystemError::from_errno(code).display(); }

}  // namespace tidewire::protocol
