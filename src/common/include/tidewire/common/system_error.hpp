// System errors: their messages, and the display and debug renderings that reports show.
#pragma once

#include <string>
#include <system_error>

namespace tidewire {

struct SystemError {
    int code = 0;      // errno, or 0 when the error carries only `text`
    std::string text;  // set for errors without a number

    [[nodiscard]] static SystemError from_errno(int code) { return {code, {}}; }
    [[nodiscard]] static SystemError custom(std::string text) { return {0, std::move(text)}; }

    // "No such file or directory (os error 2)", or just `text`.
    [[nodiscard]] std::string display() const;
    // Os { code: 2, kind: NotFound, message: "No such file or directory" }, or
    // Custom { kind: InvalidInput, error: "..." } for errors without a number.
    [[nodiscard]] std::string debug() const;
    [[nodiscard]] bool is_permission() const noexcept;
};

// The display form of an Asio/system error code: the system's message and
// " (os error N)" for system errors.
[[nodiscard]] std::string error_display(const std::error_code& ec);

// strerror's text for `code`, without the global buffer strerror shares
// between threads, from whichever strerror_r the C library has.
[[nodiscard]] std::string system_message(int code);

}  // namespace tidewire
