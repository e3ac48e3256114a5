// Peer processes of the comparison benchmark: starting and stopping them, and what /proc says about them.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace tidewire::bench {

// A process the benchmark started. The destructor always stops it (the stop
// signal, then SIGKILL after a grace) and reaps it, so no peer outlives a run.
class PeerProcess {
public:
    // Starts argv[0] from PATH. Standard input is /dev/null; standard output
    // goes to `stdout_fd` when given, else with standard error to `log_path`.
    [[nodiscard]] static std::optional<PeerProcess> start(const std::vector<std::string>& argv,
                                                          const std::string& log_path, int stdout_fd = -1,
                                                          int stop_signal = 15);
    PeerProcess(PeerProcess&& other) noexcept;
    PeerProcess& operator=(PeerProcess&& other) noexcept;
    ~PeerProcess();

    [[nodiscard]] pid_t pid() const noexcept { return pid_; }

    // Waits for the process to end on its own; its wait status, or nothing on timeout.
    [[nodiscard]] std::optional<int> wait(std::chrono::milliseconds timeout);

private:
    PeerProcess(pid_t pid, int stop_signal) noexcept : pid_(pid), stop_signal_(stop_signal) {}
    void stop() noexcept;

    pid_t pid_ = -1;
    int stop_signal_ = 15;
};

// True once a connection to the Unix socket at `path` succeeds.
[[nodiscard]] bool wait_for_listener(const std::string& path, std::chrono::milliseconds timeout);

// Resident set of `pid` in KiB (VmRSS), or nothing when /proc has no such process.
[[nodiscard]] std::optional<long> resident_kib(pid_t pid);

// CPU time `pid` has used, user and system together, in seconds (from
// /proc/PID/stat, in clock ticks), or nothing when it is gone.
[[nodiscard]] std::optional<double> cpu_seconds(pid_t pid);

// Number of open descriptors of `pid`.
[[nodiscard]] long descriptor_count(pid_t pid);

// Raises this process's descriptor limit to its hard limit, which children inherit; returns the new soft limit.
long raise_descriptor_limit();

}  // namespace tidewire::bench
