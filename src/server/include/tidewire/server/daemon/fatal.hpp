// Fatal faults: the crash report written when the server cannot go on, and the abort.
#pragma once

#include <source_location>
#include <string_view>

namespace tidewire {

// Writes the crash report for `message` at `where` to standard error and
// aborts the process (SIGABRT, no destructors, no flushing). Before
// install_report_hooks() the report takes the plain standard form.
[[noreturn]] void fatal_fault(std::string_view message, std::source_location where = std::source_location::current());

// Switches fatal faults to the coloured crash report and sends uncaught
// exceptions through it too. Called once, before any task is spawned.
void install_report_hooks();

}  // namespace tidewire
