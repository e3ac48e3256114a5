// The text of an exception that escaped a task.
#include "tidewire/common/exception_text.hpp"

namespace tidewire {

std::string exception_text(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown exception";
    }
}

}  // namespace tidewire
