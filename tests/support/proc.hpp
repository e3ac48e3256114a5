// Processes as /proc shows them, read so that a process ending mid-read is
// simply absent rather than an error.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace tidewire::test {

struct ProcessEntry {
    pid_t pid = 0;
    char state = 0;  // 'Z' for a zombie
    pid_t parent = 0;
    std::string command;
};

// The entry of one process, or nothing once it is gone.
std::optional<ProcessEntry> process_entry(pid_t pid);

std::vector<ProcessEntry> children_of(pid_t parent);

// Children of `parent` that ended and were not collected.
int zombie_children_of(pid_t parent);

// The resident set of a process in KiB (VmRSS), or -1 once it is gone.
long resident_kib(pid_t pid);
// Its peak resident set in KiB (VmHWM), or -1 once it is gone.
long peak_resident_kib(pid_t pid);

}  // namespace tidewire::test
