// The system's message for an errno value, on any POSIX C library.
#pragma once

#include <string>

namespace tidewire {

// strerror's text for `code`, without the global buffer strerror shares
// between threads.
[[nodiscard]] std::string system_message(int code);

}  // namespace tidewire
