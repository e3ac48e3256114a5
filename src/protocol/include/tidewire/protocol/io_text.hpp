// Texts of socket failures as the reader and writer report them.
#pragma once

#include <string>

namespace tidewire::protocol {

// "Connection reset by peer (os error 104)".
[[nodiscard]] std::string os_error_text(int code);

}  // namespace tidewire::protocol
