// Spawning, watching and always stopping a server process in end-to-end tests.
#include "server_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace tidewire::test {
namespace {

constexpr auto poll_interval = std::chrono::milliseconds(10);
constexpr auto stop_grace = std::chrono::seconds(2);

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string name_of(std::string_view entry) { return std::string(entry.substr(0, entry.find('='))); }

std::vector<std::string> child_environment(const std::vector<std::string>& extra) {
    std::vector<std::string> dropped = {"NO_COLOR", "TIDEWIRE_BACKTRACE"};
    for (const auto& entry : extra) dropped.push_back(name_of(entry));
    std::vector<std::string> env;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        if (std::find(dropped.begin(), dropped.end(), name_of(*entry)) == dropped.end()) env.emplace_back(*entry);
    }
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> result;
    for (auto& text : texts) result.push_back(text.data());
    result.push_back(nullptr);
    return result;
}

// Destroys the spawn descriptions on every path.
struct SpawnSetup {
    SpawnSetup() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attributes);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
};

}  // namespace

TempDir::TempDir() {
    std::string pattern = "/tmp/tw-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error(std::string("mkdtemp: ") + std::strerror(errno));
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::file(std::string_view name) const { return path_ + "/" + std::string(name); }

ServerProcess::ServerProcess(std::string binary, std::vector<std::string> args, SpawnOptions options) {
    std::vector<std::string> argv_texts;
    argv_texts.push_back(binary);
    argv_texts.insert(argv_texts.end(), args.begin(), args.end());
    std::vector<std::string> env_texts = child_environment(options.env);
    const std::vector<char*> argv = pointers(argv_texts);
    const std::vector<char*> envp = pointers(env_texts);

    const auto closed = [&](int fd) {
        return std::find(options.closed_descriptors.begin(), options.closed_descriptors.end(), fd) !=
               options.closed_descriptors.end();
    };
    const std::string out_path = output_dir_.file("stdout");
    const std::string err_path = output_dir_.file("stderr");
    SpawnSetup setup;
    auto* actions = &setup.actions;
    // The server must inherit no socket of the test: a client end held open
    // by the child would keep connections alive.
    posix_spawn_file_actions_addclosefrom_np(actions, 3);
    const std::string* targets[3] = {nullptr, &out_path, &err_path};
    for (int fd = 0; fd < 3; ++fd) {
        if (closed(fd))
            posix_spawn_file_actions_addclose(actions, fd);
        else if (fd == 0)
            posix_spawn_file_actions_addopen(actions, fd, "/dev/null", O_RDONLY, 0);
        else
            posix_spawn_file_actions_addopen(actions, fd, targets[fd]->c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    }
    if (!options.working_directory.empty())
        posix_spawn_file_actions_addchdir_np(actions, options.working_directory.c_str());

    sigset_t blocked;
    ::sigemptyset(&blocked);
    for (const int signal : options.blocked_signals) ::sigaddset(&blocked, signal);
    ::posix_spawnattr_setsigmask(&setup.attributes, &blocked);
    ::posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETSIGMASK);

    const int rc = ::posix_spawn(&pid_, binary.c_str(), actions, &setup.attributes, argv.data(), envp.data());
    if (rc != 0) {
        pid_ = -1;
        throw std::runtime_error("posix_spawn " + binary + ": " + std::strerror(rc));
    }
}

ServerProcess::~ServerProcess() {
    if (pid_ < 0 || status_) return;
    ::kill(pid_, SIGINT);
    if (!wait_exit(std::chrono::duration_cast<std::chrono::milliseconds>(stop_grace))) {
        ::kill(pid_, SIGKILL);
        (void)reap(true);
    }
}

bool ServerProcess::reap(bool block) {
    if (status_) return true;
    int status = 0;
    pid_t rc;
    do {
        rc = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
    } while (rc < 0 && errno == EINTR);
    if (rc == pid_) status_ = status;
    return status_.has_value();
}

std::optional<int> ServerProcess::wait_exit(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!reap(false) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(poll_interval);
    return status_;
}

bool ServerProcess::wait_for_output(std::string_view text, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Reap first: output written before the end is then certainly in the file.
        const bool ended = reap(false);
        if (stdout_text().find(text) != std::string::npos) return true;
        if (ended || std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(poll_interval);
    }
}

bool ServerProcess::wait_for_output(const std::regex& pattern, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const bool ended = reap(false);
        if (std::regex_search(stdout_text(), pattern)) return true;
        if (ended || std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(poll_interval);
    }
}

std::string ServerProcess::stdout_text() const { return read_file(output_dir_.file("stdout")); }

std::string ServerProcess::stderr_text() const { return read_file(output_dir_.file("stderr")); }

void ServerProcess::send_signal(int signal) {
    if (!status_) ::kill(pid_, signal);
}

bool ServerProcess::wait_signal_caught(int signal, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    const std::string status_path = "/proc/" + std::to_string(pid_) + "/status";
    for (;;) {
        std::ifstream status(status_path);
        std::string line;
        while (std::getline(status, line)) {
            if (line.rfind("SigCgt:", 0) != 0) continue;
            const unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
            if ((mask >> (signal - 1)) & 1U) return true;
        }
        if (reap(false) || std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(poll_interval);
    }
}

}  // namespace tidewire::test
