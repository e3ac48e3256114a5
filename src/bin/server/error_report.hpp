// ErrorReport: the chain of context messages with which an operation gives up.
#pragma once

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
    std::vector<std::string> chain_;
};

// The environment setting that turns backtraces on in reports and crash reports.
inline constexpr const char* backtrace_setting = "TIDEWIRE_BACKTRACE";

}  // namespace tidewire
