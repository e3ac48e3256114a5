// The system's message for an errno value, from whichever strerror_r the C library has.
#include "tidewire/common/system_text.hpp"

#include <string.h>

namespace tidewire {
namespace {

// The XSI strerror_r fills the buffer and returns 0; the GNU one returns the
// text, which may be a static one instead of the buffer.
[[maybe_unused]] const char* message_of(int result, const char* buffer) { return result == 0 ? buffer : nullptr; }
[[maybe_unused]] const char* message_of(const char* text, const char*) { return text; }

}  // namespace

std::string system_message(int code) {
    char buffer[256] = {};
    const char* text = message_of(::strerror_r(code, buffer, sizeof buffer), buffer);
    if (text == nullptr || *text == '\0') return "Unknown error " + std::to_string(code);
    return text;
}

}  // namespace tidewire
