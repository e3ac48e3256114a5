// A minimal blocking daemon: read Command, posix_spawnp sh -c with three pipes,
// relay output until both pipes end, waitpid, write Exit, close.
#include "minimal_daemon.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <variant>
#include <vector>

extern char** environ;

namespace tidewire::bench {
namespace {

bool read_exact(int fd, std::uint8_t* out, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::read(fd, out, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        out += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

std::optional<std::string> read_command(int fd) {
    std::array<std::uint8_t, 4> header{};
    if (!read_exact(fd, header.data(), header.size())) return std::nullopt;
    const std::size_t size =
        (std::size_t{header[0]} << 24) | (std::size_t{header[1]} << 16) | (std::size_t{header[2]} << 8) | header[3];
    if (size > protocol::max_frame_size) return std::nullopt;
    std::vector<std::uint8_t> body(size);
    if (!read_exact(fd, body.data(), size)) return std::nullopt;
    auto decoded = protocol::decode_message(body);
    auto* message = std::get_if<protocol::Protocol>(&decoded);
    auto* command = message ? std::get_if<protocol::Command>(message) : nullptr;
    if (command == nullptr) return std::nullopt;
    return command->command;
}

void serve(int client) {
    const auto command = read_command(client);
    if (!command) return;
    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return;
    if (::pipe2(out, O_CLOEXEC) != 0) {
        for (const int fd : in) ::close(fd);
        return;
    }
    if (::pipe2(err, O_CLOEXEC) != 0) {
        for (const int fd : {in[0], in[1], out[0], out[1]}) ::close(fd);
        return;
    }
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    ::posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    ::posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    char sh[] = "sh";
    char c[] = "-c";
    char* argv[] = {sh, c, const_cast<char*>(command->c_str()), nullptr};
    pid_t pid = -1;
    const int spawned = ::posix_spawnp(&pid, "sh", &actions, nullptr, argv, environ);
    ::posix_spawn_file_actions_destroy(&actions);
    for (const int fd : {in[0], out[1], err[1], in[1]}) ::close(fd);
    if (spawned != 0) {
        for (const int fd : {out[0], err[0]}) ::close(fd);
        return;
    }

    protocol::Bytes frames;
    std::array<std::uint8_t, 1024> chunk{};
    std::array<pollfd, 2> pipes{{{out[0], POLLIN, 0}, {err[0], POLLIN, 0}}};
    int open_pipes = 2;
    while (open_pipes > 0) {
        if (::poll(pipes.data(), pipes.size(), -1) < 0 && errno != EINTR) break;
        for (std::size_t i = 0; i < pipes.size(); ++i) {
            if (pipes[i].fd < 0 || pipes[i].revents == 0) continue;
            const ssize_t n = ::read(pipes[i].fd, chunk.data(), chunk.size());
            if (n < 0 && errno == EINTR) continue;
            const auto kind = i == 0 ? protocol::DataKind::stdout_data : protocol::DataKind::stderr_data;
            append_data_frame(kind, std::span(chunk.data(), n > 0 ? static_cast<std::size_t>(n) : 0), frames);
            if (n <= 0) {
                ::close(pipes[i].fd);
                pipes[i].fd = -1;
                --open_pipes;
            }
            if (!write_all(client, frames)) open_pipes = 0;
            frames.clear();
        }
    }
    for (const auto& p : pipes)
        if (p.fd >= 0) ::close(p.fd);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    const protocol::Protocol exit = protocol::Exit{WIFEXITED(status) ? WEXITSTATUS(status) : -1};
    append_frame(exit, frames);
    (void)write_all(client, frames);
}

}  // namespace

std::unique_ptr<MinimalDaemon> MinimalDaemon::start(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) return nullptr;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    Fd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ::unlink(path.c_str());
    if (!listener.valid() || ::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener.get(), 1024) != 0)
        return nullptr;
    return std::unique_ptr<MinimalDaemon>(new MinimalDaemon(std::move(listener)));
}

MinimalDaemon::MinimalDaemon(Fd listener) : listener_(std::move(listener)), acceptor_([this] { accept_loop(); }) {}

MinimalDaemon::~MinimalDaemon() {
    stopping_ = true;
    ::shutdown(listener_.get(), SHUT_RDWR);
    acceptor_.join();
    // Connection threads are detached; they end with their exchange.
    while (running_ > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void MinimalDaemon::accept_loop() {
    while (!stopping_) {
        const int client = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return;
        }
        ++running_;
        std::thread([this, client] {
            serve(client);
            ::close(client);
            --running_;
        }).detach();
    }
}

}  // namespace tidewire::bench
