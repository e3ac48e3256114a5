// Writing all of a buffer to a descriptor.
#include "tidewire/common/fd.hpp"

#include <poll.h>

#include <cerrno>

namespace tidewire {

int write_all(int fd, std::span<const std::byte> data) noexcept {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n > 0) {
            data = data.subspan(static_cast<std::size_t>(n));
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd ready{fd, POLLOUT, 0};
            (void)::poll(&ready, 1, -1);
        } else if (n < 0 && errno != EINTR) {
            return errno;
        } else if (n == 0) {
            return EIO;  // a write that takes nothing would loop for ever
        }
    }
    return 0;
}

}  // namespace tidewire
