// UniqueFd, the sole owner of a descriptor, and writing all of a buffer to one.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <span>
#include <string_view>

namespace tidewire {

class UniqueFd {
public:
    UniqueFd() noexcept = default;
    explicit UniqueFd(int fd) noexcept : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    [[nodiscard]] int get() const noexcept { return fd_; }
    [[nodiscard]] explicit operator bool() const noexcept { return fd_ >= 0; }

    // Gives up ownership without closing; the caller now owns the descriptor.
    [[nodiscard]] int release() noexcept {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

    // Closes the current descriptor, if any, and takes `fd`. A failing close is
    // not retried: on Linux the descriptor is gone either way.
    void reset(int fd = -1) noexcept {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

// Writes all of `data`, retrying after signals and waiting while a
// non-blocking descriptor is full. Returns 0, or the errno that stopped it.
[[nodiscard]] int write_all(int fd, std::span<const std::byte> data) noexcept;
[[nodiscard]] inline int write_all(int fd, std::string_view text) noexcept {
    return write_all(fd, std::as_bytes(std::span(text.data(), text.size())));
}

}  // namespace tidewire
