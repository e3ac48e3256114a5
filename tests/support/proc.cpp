#include "proc.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <sstream>

namespace tidewire::test {
namespace {

// Plain reads: a process that exits between open and read gives ESRCH, which
// iostreams would turn into an exception.
std::optional<std::string> read_small_file(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            ::close(fd);
            return std::nullopt;
        }
        if (got == 0) break;
        text.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    return text;
}

// A "Name:   1234 kB" line of /proc/PID/status, or -1.
long status_kib(pid_t pid, const std::string& name) {
    const auto text = read_small_file("/proc/" + std::to_string(pid) + "/status");
    if (!text) return -1;
    const auto at = text->find("\n" + name + ":");
    if (at == std::string::npos) return -1;
    return std::strtol(text->c_str() + at + name.size() + 2, nullptr, 10);
}

}  // namespace

std::optional<ProcessEntry> process_entry(pid_t pid) {
    const auto text = read_small_file("/proc/" + std::to_string(pid) + "/stat");
    if (!text) return std::nullopt;
    // pid (comm) state ppid ...: comm may hold blanks and parentheses.
    const auto open = text->find('(');
    const auto close = text->rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
    ProcessEntry entry;
    entry.pid = pid;
    entry.command = text->substr(open + 1, close - open - 1);
    std::istringstream fields(text->substr(close + 1));
    if (!(fields >> entry.state >> entry.parent)) return std::nullopt;
    return entry;
}

std::vector<ProcessEntry> children_of(pid_t parent) {
    std::vector<ProcessEntry> children;
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return children;
    while (const dirent* item = ::readdir(proc)) {
        if (item->d_name[0] < '0' || item->d_name[0] > '9') continue;
        auto entry = process_entry(static_cast<pid_t>(std::stol(item->d_name)));
        if (entry && entry->parent == parent) children.push_back(std::move(*entry));
    }
    ::closedir(proc);
    return children;
}

int zombie_children_of(pid_t parent) {
    const auto children = children_of(parent);
    return static_cast<int>(
        std::count_if(children.begin(), children.end(), [](const auto& c) { return c.state == 'Z'; }));
}

long resident_kib(pid_t pid) { return status_kib(pid, "VmRSS"); }

long peak_resident_kib(pid_t pid) { return status_kib(pid, "VmHWM"); }

}  // namespace tidewire::test
