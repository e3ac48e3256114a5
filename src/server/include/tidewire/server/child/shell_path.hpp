// Where "sh" is, as a search of PATH finds it, decided in one place for every launch.
#pragma once

#include <string>

namespace tidewire {

// The "sh" that execvp would run for the server's PATH (the system's default
// search path when PATH is unset), or empty when no directory holds one. The
// answer is remembered for the whole process; each call re-checks the
// directories up to the one that held it, so an "sh" that appears earlier on
// PATH is used from the next launch on. Safe from any thread.
[[nodiscard]] std::string locate_shell();

// Drops the remembered answer: a launch found it no longer runs.
void forget_shell();

}  // namespace tidewire
