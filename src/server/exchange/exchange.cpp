// The command exchange: command reception, account, launch, relay and exit report.
#include "tidewire/server/exchange/exchange.hpp"

#include <sys/wait.h>

#include "tidewire/server/child/account.hpp"
#include "tidewire/server/process/blocking.hpp"
#include "tidewire/server/child/child.hpp"
#include "tidewire/server/child/launch.hpp"
#include "tidewire/server/process/log.hpp"
#include "tidewire/server/exchange/relay.hpp"
#include "tidewire/protocol/frame_reader.hpp"

namespace tidewire {

using log::Level;
namespace field = log::field;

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

struct Account {
    AccountNames names;
    std::optional<uid_t> uid;
    std::optional<gid_t> gid;
};

}  // namespace

asio::awaitable<Status<ErrorReport>> failure_reply(protocol::FrameWriter<ExchangeSocket>& writer,
                                                   std::string_view text) {
    // Messages are named locals: GCC 12 can destroy a temporary inside a
    // co_await expression twice.
    const auto* octets = reinterpret_cast<const std::uint8_t*>(text.data());
    const protocol::Protocol refusal = protocol::Stderr{{octets, octets + text.size()}};
    if (auto sent = co_await writer.send_message(refusal); sent.failed()) {
        co_return ErrorReport::wrap("Failed to send to stream", sent.error().text);
    }
    const protocol::Protocol exit = protocol::Exit{-1};
    if (auto sent = co_await writer.send_message(exit); sent.failed()) {
        co_return ErrorReport::wrap("Failed to send exit code", sent.error().text);
    }
    co_return Ok{};
}

// GCC 12 can pair Asio's coroutine-frame operator delete with the global
// operator new once it inlines the relay's frames, and warns wrongly.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

asio::awaitable<Status<ErrorReport>> command_exchange(ExchangeSocket socket, std::uint32_t thread_id) {
    protocol::FrameReader<ExchangeSocket> reader(socket);
    protocol::FrameWriter<ExchangeSocket> writer(socket);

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
        // The databases may be remote (LDAP, sssd): a slow one must not hold a worker.
        // The look-up borrows the text: GCC 12 can destroy a lambda holding
        // its own copy twice when it is a temporary in a co_await expression.
        const Account found = co_await run_blocking([&text = *account] {
            AccountNames names = split_account(text);
            const auto uid = lookup_user(names.username);
            const auto gid = lookup_group(names.groupname);
            return Account{std::move(names), uid, gid};
        });
        const AccountNames& names = found.names;
        const auto& uid = found.uid;
        const auto& gid = found.gid;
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

    auto launched = launch(request, socket.get_executor());
    if (launched.failed()) {
        const SystemError& error = launched.error();
        if (error.is_permission()) {
            TW_LOG(Level::error, "Permission denied", field::num("thread_id", thread_id),
                   field::text("command", command));
            co_return co_await failure_reply(writer, "Permission denied\n");
        }
        TW_LOG(Level::error, "Failed to spawn command: " + error.debug(), field::num("thread_id", thread_id),
               field::text("command", command));
        co_return co_await failure_reply(writer, "Failed to spawn command: " + error.display() + "\n");
    }
    LaunchedChild& started = launched.value();
    ChildProcess child(socket.get_executor(), started.pid, std::move(started.exit_watch));
    Relay relay(socket, reader, writer, child, std::move(started.ends), thread_id);
    if (auto relayed = co_await relay.run(); relayed.failed()) co_return relayed;

    if (auto waited = co_await child.wait(); waited.failed()) {
        co_return ErrorReport::wrap("Failed to wait for child", waited.error().display());
    }
    const std::int32_t code = report_exit(child.wait_status().value_or(0), thread_id, command);
    const protocol::Protocol exit = protocol::Exit{code};
    if (auto sent = co_await writer.send_message(exit); sent.failed()) {
        co_return ErrorReport::wrap("Failed to send exit code", sent.error().text);
    }
    co_return Ok{};
}

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

}  // namespace tidewire
