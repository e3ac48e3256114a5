// System error messages and their display and debug renderings, with errno numbers sorted into kinds.
#include "tidewire/common/system_error.hpp"

#include <string.h>

#include "tidewire/common/text.hpp"

#include <cerrno>
#include <cstring>
#include <string_view>

namespace tidewire {
namespace {

// The kind names follow the usual portable error-kind vocabulary, so a
// debug rendering reads the same whatever the platform's errno numbers are.
std::string_view kind_name(int code) noexcept {
    switch (code) {
        case E2BIG: return "ArgumentListTooLong";
        case EADDRINUSE: return "AddrInUse";
        case EADDRNOTAVAIL: return "AddrNotAvailable";
        case EBUSY: return "ResourceBusy";
        case ECONNABORTED: return "ConnectionAborted";
        case ECONNREFUSED: return "ConnectionRefused";
        case ECONNRESET: return "ConnectionReset";
        case EDEADLK: return "Deadlock";
        case EDQUOT: return "FilesystemQuotaExceeded";
        case EEXIST: return "AlreadyExists";
        case EFBIG: return "FileTooLarge";
        case EHOSTUNREACH: return "HostUnreachable";
        case EINTR: return "Interrupted";
        case EINVAL: return "InvalidInput";
        case EISDIR: return "IsADirectory";
        case ELOOP: return "FilesystemLoop";
        case ENOENT: return "NotFound";
        case ENOMEM: return "OutOfMemory";
        case ENOSPC: return "StorageFull";
        case ENOSYS: return "Unsupported";
        case EMLINK: return "TooManyLinks";
        case ENAMETOOLONG: return "InvalidFilename";
        case ENETDOWN: return "NetworkDown";
        case ENETUNREACH: return "NetworkUnreachable";
        case ENOTCONN: return "NotConnected";
        case ENOTDIR: return "NotADirectory";
        case ENOTEMPTY: return "DirectoryNotEmpty";
        case EPIPE: return "BrokenPipe";
        case EROFS: return "ReadOnlyFilesystem";
        case ESPIPE: return "NotSeekable";
        case ESTALE: return "StaleNetworkFileHandle";
        case ETIMEDOUT: return "TimedOut";
        case ETXTBSY: return "ExecutableFileBusy";
        case EXDEV: return "CrossesDevices";
        case EINPROGRESS: return "InProgress";
        case EACCES:
        case EPERM: return "PermissionDenied";
        // EWOULDBLOCK has the same value as EAGAIN on every platform we build for.
        case EAGAIN: return "WouldBlock";
        default: return "Uncategorized";
    }
}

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

std::string SystemError::display() const {
    if (code == 0) return text;
    return system_message(code) + " (os error " + std::to_string(code) + ")";
}

std::string SystemError::debug() const {
    std::string out;
    if (code == 0) {
        // Errors without a number arise only from arguments the system call could not take.
        out = "Custom { kind: InvalidInput, error: ";
        out += tidewire::text::quoted(text, tidewire::text::Escape::invisible);
        out += " }";
        return out;
    }
    out = "Os { code: " + std::to_string(code) + ", kind: ";
    out += kind_name(code);
    out += ", message: ";
    out += tidewire::text::quoted(system_message(code), tidewire::text::Escape::invisible);
    out += " }";
    return out;
}

bool SystemError::is_permission() const noexcept { return code == EPERM || code == EACCES; }

std::string error_display(const std::error_code& ec) {
    if (ec.category() == std::system_category()) return SystemError::from_errno(ec.value()).display();
    return ec.message();
}

}  // namespace tidewire
