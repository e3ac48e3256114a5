// The command exchange: command reception, account, launch, relay and exit report.
#include "exchange.hpp"

#include <sys/wait.h>

#include <random>

#include "account.hpp"
#include "child.hpp"
#include "launch.hpp"
#include "log.hpp"
#include "relay.hpp"
#include "tidewire/protocol/frame_reader.hpp"

namespace tidewire {

using log::Level;
namespace field = log::field;

std::uint32_t relay_random() noexcept {
    // xorshift32: the start position only needs to be spread, not unpredictable.
    thread_local std::uint32_t state = [] {
        std::random_device device;
        const std::uint32_t seed = device();
        return seed == 0 ? 0x9e3779b9u : seed;
    }();
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return state;
}

namespace {

// Turns the child's wait status into the exit code the client receives.
std::int32_t report_exit(int status, std::uint32_t thread_id, const std::string& command) {
    if (WIFEXITED(status)) {
        const int code = WEXITSTATUS(status);
        if (code == 0) {
            TW_LOG(Level::debug, "Exit code", field::num("thread_id", thread_id), field::snum("code", code));
        } else {
            TW_LOG(Level::warn, "Non 0 exit code", field::num("thread_id", thread_id), field::text("command", command),
                   field::snum("code", code));
        }
        return code;
    }
    TW_LOG(Level::warn, "No exit code", field::num("thread_id", thread_id), field::text("command", command));
    return -1;
}

}  // namespace

// GCC 12 can pair Asio's coroutine-frame operator delete with the global
// operator new once it inlines the relay's frames, and warns wrongly.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

template <class Socket>
asio::awaitable<std::optional<ErrorReport>> command_exchange(Socket socket, std::uint32_t thread_id) {
    protocol::FrameReader<Socket> reader(socket);
    protocol::FrameWriter<Socket> writer(socket);

    auto first = co_await reader.next_message();
    if (auto* failure = std::get_if<protocol::IoFailure>(&first)) {
        co_return ErrorReport::wrap("Failed to read command", failure->text);
    }
    auto* message = std::get_if<protocol::Protocol>(&first);
    auto* command_message = message ? std::get_if<protocol::Command>(message) : nullptr;
    if (command_message == nullptr) {
        TW_LOG(Level::error, "Failed to read command");
        co_return ErrorReport::msg("Failed to read command");
    }
    const std::string command = std::move(command_message->command);
    const std::optional<std::string> account = std::move(command_message->account);
    TW_LOG(Level::info, "Received command", field::num("thread_id", thread_id), field::text("command", command));

    LaunchSpec request{command, std::nullopt, std::nullopt};
    if (account) {
        const AccountNames names = split_account(*account);
        const auto uid = lookup_user(names.username);
        const auto gid = lookup_group(names.groupname);
        if (!uid || !gid) {
            TW_LOG(Level::error, "Failed to set user and group", field::num("thread_id", thread_id),
                   field::text("command", command));
            co_return co_await failure_reply(writer, account_refusal_text);
        }
        TW_LOG(Level::info, "Setting user and group", field::num("thread_id", thread_id), field::num("uid", *uid),
               field::num("gid", *gid), field::text("username", names.username),
               field::text("groupname", names.groupname));
        request.uid = *uid;
        request.gid = *gid;
    }

    auto launched = launch(request);
    if (auto* error = std::get_if<SystemError>(&launched)) {
        if (error->is_permission()) {
            TW_LOG(Level::error, "Permission denied", field::num("thread_id", thread_id),
                   field::text("command", command));
            co_return co_await failure_reply(writer, "Permission denied\n");
        }
        TW_LOG(Level::error, "Failed to spawn command: " + error->debug(), field::num("thread_id", thread_id),
               field::text("command", command));
        co_return co_await failure_reply(writer, "Failed to spawn command: " + error->display() + "\n");
    }
    auto& started = std::get<LaunchedChild>(launched);
    ChildProcess child(socket.get_executor(), started.pid, std::move(started.pidfd));
    Relay<Socket> relay(socket, reader, writer, child,
                        ChildPipes{std::move(started.stdin_write), std::move(started.stdout_read),
                                   std::move(started.stderr_read)},
                        thread_id);
    if (auto failure = co_await relay.run()) co_return failure;

    if (auto failure = co_await child.wait()) {
        co_return ErrorReport::wrap("Failed to wait for child", failure->display());
    }
    const std::int32_t code = report_exit(child.wait_status().value_or(0), thread_id, command);
    const protocol::Protocol exit = protocol::Exit{code};
    if (auto failure = co_await writer.send_message(exit)) {
        co_return ErrorReport::wrap("Failed to send exit code", failure->text);
    }
    co_return std::nullopt;
}

template asio::awaitable<std::optional<ErrorReport>> command_exchange(asio::local::stream_protocol::socket,
                                                                      std::uint32_t);
template asio::awaitable<std::optional<ErrorReport>> command_exchange(asio::ip::tcp::socket, std::uint32_t);

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

}  // namespace tidewire
