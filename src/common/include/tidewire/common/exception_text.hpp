// The text of an exception that escaped a task.
#pragma once

#include <exception>
#include <string>

namespace tidewire {

// what() of a std::exception, or "unknown exception".
[[nodiscard]] std::string exception_text(const std::exception_ptr& error);

}  // namespace tidewire
