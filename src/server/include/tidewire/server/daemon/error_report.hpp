// ErrorReport: the chain of context messages with which an operation gives up.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tidewire {

class ErrorReport {
public:
    // A report of one message.
    [[nodiscard]] static ErrorReport msg(std::string message);
    // Puts `context` over an existing report: the cause's chain follows it.
    [[nodiscard]] static ErrorReport wrap(std::string context, ErrorReport cause);
    // Puts `context` over an error known only by its text.
    [[nodiscard]] static ErrorReport wrap(std::string context, std::string cause);

    // Outermost message first.
    [[nodiscard]] const std::vector<std::string>& chain() const noexcept { return chain_; }

    // The rendering written after "Error: ": a line break, numbered chain lines
    // in bright red, a blank line and the hint lines (with a backtrace section
    // when the backtrace setting is present).
    [[nodiscard]] std::string render() const;

private:
    explicit ErrorReport(std::vector<std::string> chain) : chain_(std::move(chain)) {}
    ErrorReport(std::vector<std::string> chain, std::optional<std::vector<void*>> backtrace)
        : chain_(std::move(chain)), backtrace_(std::move(backtrace)) {}
    std::vector<std::string> chain_;
    // Where the innermost report was made; present only with the backtrace setting.
    std::optional<std::vector<void*>> backtrace_;
};

// The environment setting that turns backtraces on in reports and crash reports.
inline constexpr const char* backtrace_setting = "TIDEWIRE_BACKTRACE";

namespace detail {
// The calling thread's stack, captured only when the backtrace setting is
// present; the capturing frame itself is left out.
[[nodiscard]] std::optional<std::vector<void*>> capture_backtrace();
// What reports and crash reports end with: the backtrace section when there
// is one, then the two hint lines (no final line break).
[[nodiscard]] std::string render_footer(const std::optional<std::vector<void*>>& backtrace);
}  // namespace detail

}  // namespace tidewire
