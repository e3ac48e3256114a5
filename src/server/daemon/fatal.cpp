// Fatal faults: the crash report in its standard and installed forms, and the uncaught-exception hook.
#include "tidewire/server/daemon/fatal.hpp"

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <exception>
#include <string>

#include <fmt/format.h>

#include "tidewire/server/daemon/error_report.hpp"

namespace tidewire {
namespace {

std::atomic<bool> hooks_installed{false};

// Locations are shown relative to the repository, whatever directory the
// build ran in: the root is what precedes this file's own path.
std::string_view repository_path(std::string_view file) noexcept {
    constexpr std::string_view own_path = "src/server/daemon/fatal.cpp";
    const std::string_view self = std::source_location::current().file_name();
    if (self.ends_with(own_path)) {
        const std::string_view root = self.substr(0, self.size() - own_path.size());
        if (!root.empty() && file.starts_with(root)) return file.substr(root.size());
    }
    if (file.starts_with("src/")) return file;
    if (const auto at = file.find("/src/"); at != std::string_view::npos) return file.substr(at + 1);
    return file;
}

std::string_view thread_name() noexcept { return ::syscall(SYS_gettid) == ::getpid() ? "main" : "<unnamed>"; }

// One write, so a report is not interleaved with lines of other threads; if
// it fails there is nowhere left to say so.
void write_stderr(const std::string& text) noexcept {
    while (::write(STDERR_FILENO, text.data(), text.size()) < 0 && errno == EINTR) {
    }
}

std::string crash_report(std::string_view message, std::string_view location) {
    std::string out = fmt::format(
        "\x1b[31mThe application panicked (crashed).\x1b[0m\n"
        "Message:  \x1b[36m{}\x1b[0m\n"
        "Location: {}\n\n",
        message, location);
    out += detail::render_footer(detail::capture_backtrace());
    out += '\n';
    return out;
}

[[noreturn]] void on_terminate() noexcept {
    std::string message = "<non string panic payload>";
    if (const auto exception = std::current_exception()) {
        try {
            std::rethrow_exception(exception);
        } catch (const std::exception& e) {
            message = e.what();
        } catch (...) {
        }
    }
    // The throw point is gone by the time the exception is found uncaught.
    write_stderr(crash_report(message, "\x1b[35m<unknown>\x1b[0m"));
    std::abort();
}

}  // namespace

void fatal_fault(std::string_view message, std::source_location where) {
    const std::string_view file = repository_path(where.file_name());
    if (hooks_installed.load(std::memory_order_acquire)) {
        write_stderr(crash_report(message, fmt::format("\x1b[35m{}\x1b[0m:\x1b[35m{}\x1b[0m", file, where.line())));
    } else {
        write_stderr(
            fmt::format("thread '{}' panicked at {}:{}:{}:\n{}\n"
                        "note: run with `{}=1` environment variable to display a backtrace\n",
                        thread_name(), file, where.line(), where.column(), message, backtrace_setting));
    }
    std::abort();
}

void install_report_hooks() {
    std::set_terminate(on_terminate);
    hooks_installed.store(true, std::memory_order_release);
}

}  // namespace tidewire
