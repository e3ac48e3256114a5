// A server binary running as a child process for end-to-end tests, and a temporary directory.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

namespace tidewire::test {

// A fresh directory under /tmp, removed with everything in it.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    [[nodiscard]] const std::string& path() const noexcept { return path_; }
    [[nodiscard]] std::string file(std::string_view name) const;

private:
    std::string path_;
};

struct SpawnOptions {
    // "NAME=value" entries on top of the test's environment, from which
    // NO_COLOR and the backtrace setting are removed so runs are repeatable.
    std::vector<std::string> env;
    // Empty: the test's own working directory.
    std::string working_directory;
    // Standard descriptors (0 to 2) the server is started without.
    std::vector<int> closed_descriptors;
    // Signals the server starts with blocked, as a careless parent leaves them.
    std::vector<int> blocked_signals;
};

inline constexpr std::chrono::milliseconds default_timeout{10'000};

// Starts `binary` with `args`, standard output and error going to files of
// its own. The destructor always stops it: SIGINT, then SIGKILL after a short
// grace, so a failed assertion never leaves a server behind.
class ServerProcess {
public:
    ServerProcess(std::string binary, std::vector<std::string> args, SpawnOptions options = {});
    ~ServerProcess();
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    [[nodiscard]] pid_t pid() const noexcept { return pid_; }

    // True once standard output holds `text` (or matches `pattern`); false
    // when the time is up or the process ended without writing it.
    [[nodiscard]] bool wait_for_output(std::string_view text, std::chrono::milliseconds timeout = default_timeout);
    [[nodiscard]] bool wait_for_output(const std::regex& pattern, std::chrono::milliseconds timeout = default_timeout);

    [[nodiscard]] std::string stdout_text() const;
    [[nodiscard]] std::string stderr_text() const;

    void send_signal(int signal);
    // True once the process has a handler installed for `signal`, so sending
    // it no longer takes the default action.
    [[nodiscard]] bool wait_signal_caught(int signal, std::chrono::milliseconds timeout = default_timeout);

    // The wait status once the process has ended, or nothing when it still
    // runs after `timeout`.
    [[nodiscard]] std::optional<int> wait_exit(std::chrono::milliseconds timeout = default_timeout);

private:
    [[nodiscard]] bool reap(bool block);

    TempDir output_dir_;
    pid_t pid_ = -1;
    std::optional<int> status_;
};

}  // namespace tidewire::test
