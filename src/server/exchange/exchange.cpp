// The command exchange: command reception, account, launch, relay and exit report.
#include "tidewire/server/exchange/exchange.hpp"

#include <sys/socket.h>
#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <utility>

#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "tidewire/server/child/account.hpp"
#include "tidewire/server/daemon/blocking.hpp"
#include "tidewire/server/child/child.hpp"
#include "tidewire/server/child/launch.hpp"
#include "tidewire/server/daemon/log.hpp"
#include "tidewire/server/exchange/relay.hpp"
#include "tidewire/protocol/frame_reader.hpp"

namespace tidewire {

using asio::use_awaitable;
using asio::experimental::as_tuple;
using log::Level;
namespace field = log::field;

namespace {

// Turns the child's wait status into the exit code the client receives.
std::int32_t report_exit(int status, std::uint32_t thread_id, const std::string& command) {
    const int code = ChildProcess::exit_code(status);
    if (WIFEXITED(status)) {
        if (code == 0) {
            TW_LOG(Level::debug, "Exit code", field::num("thread_id", thread_id), field::snum("code", code));
        } else {
            TW_LOG(Level::warn, "Non 0 exit code", field::num("thread_id", thread_id), field::text("command", command),
                   field::snum("code", code));
        }
        return code;
    }
    TW_LOG(Level::warn, "No exit code", field::num("thread_id", thread_id), field::text("command", command));
    return code;
}

struct Account {
    AccountNames names;
    std::optional<User> user;
    std::optional<gid_t> gid;
};

// A directory service that takes this long is worth an operator's look.
constexpr auto slow_look_up = std::chrono::seconds(10);

// Once the last message is out: what the client still sends (Stdin after the
// child's exit, a command's input after a refusal) is read and dropped while
// it keeps coming, since a socket closed with unread data is reset, and a
// reset may overtake the reply on its way to the client. Bounded: 2 s of
// silence, 10 s and 8 MiB in all.
constexpr auto linger_silence = std::chrono::seconds(2);
constexpr auto linger_time = std::chrono::seconds(10);
constexpr std::size_t linger_octets = 8 << 20;

asio::awaitable<void> close_after_reply(ExchangeSocket& socket) {
    std::error_code ec;
    socket.shutdown(asio::socket_base::shutdown_send, ec);
    if (ec) co_return;
    const auto give_up = std::chrono::steady_clock::now() + linger_time;
    asio::steady_timer deadline(socket.get_executor());
    bool armed = false;
    bool expired = false;
    // Armed only once there is something to wait for: a client whose end of
    // stream is already here costs no timer. Re-arming cancels the wait
    // before, whose handler then does nothing.
    const auto arm = [&] {
        armed = true;
        deadline.expires_at(std::min(std::chrono::steady_clock::now() + linger_silence, give_up));
        deadline.async_wait([&expired, &socket](std::error_code wait_ec) {
            if (wait_ec) return;
            expired = true;
            std::error_code ignored;
            socket.cancel(ignored);
        });
    };
    std::array<std::uint8_t, 16 * 1024> dropped;
    std::size_t total = 0;
    bool received = false;  // since the timer was last armed
    while (!expired && total < linger_octets) {
        const ssize_t n = ::recv(socket.native_handle(), dropped.data(), dropped.size(), MSG_DONTWAIT);
        if (n == 0) break;  // the client's end of stream: close now
        if (n > 0) {
            total += static_cast<std::size_t>(n);
            received = true;
            continue;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) break;
        if (!armed || std::exchange(received, false)) arm();
        auto [wait_ec] = co_await socket.async_wait(ExchangeSocket::wait_read, as_tuple(use_awaitable));
        if (wait_ec) break;
    }
    if (!armed) co_return;
    deadline.cancel();
    // A handler of the timer may be queued and hold references into this
    // frame: let it run first.
    co_await asio::post(socket.get_executor(), use_awaitable);
}

// The user and group of `account`, looked up on the blocking pool: the
// databases may be remote (LDAP, sssd), and a slow one must not hold a
// worker. One that takes long holds this exchange only, and the operator
// hears of it.
asio::awaitable<Account> look_up_account(const std::string& account, std::uint32_t thread_id) {
    AccountNames names = split_account(account);
    asio::steady_timer slow(co_await asio::this_coro::executor, slow_look_up);
    slow.async_wait([thread_id, names](std::error_code ec) {
        if (ec) return;
        TW_LOG(Level::warn, "User and group look-up is slow", field::num("thread_id", thread_id),
               field::text("username", names.username), field::text("groupname", names.groupname));
    });
    // The look-up borrows the names: GCC 12 can destroy a lambda holding
    // its own copy twice when it is a temporary in a co_await expression.
    auto found = co_await run_blocking([&names] {
        return std::pair{lookup_user(names.username), lookup_group(names.groupname)};
    });
    slow.cancel();
    co_return Account{std::move(names), std::move(found.first), found.second};
}

// The exchange up to its last message; command_exchange closes the connection.
// `command_came` tells whether a command was read.
asio::awaitable<Status<ErrorReport>> exchange_messages(ExchangeSocket& socket, std::uint32_t thread_id,
                                                       const PeerTrust* trust, bool& command_came);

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

asio::awaitable<Status<ErrorReport>> command_exchange(ExchangeSocket socket, std::uint32_t thread_id,
                                                      const PeerTrust* trust) {
    bool command_came = false;
    auto outcome = co_await exchange_messages(socket, thread_id, trust, command_came);
    // Once a command came, output or a reply may still be on its way, also
    // when the exchange broke off (a child that closed its input while the
    // client still sends): a reset would throw it away.
    if (command_came) co_await close_after_reply(socket);
    co_return outcome;
}

namespace {

asio::awaitable<Status<ErrorReport>> exchange_messages(ExchangeSocket& socket, std::uint32_t thread_id,
                                                       const PeerTrust* trust, bool& command_came) {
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
    command_came = true;
    const std::string command = std::move(command_message->command);
    const std::optional<std::string> account = std::move(command_message->account);
    TW_LOG(Level::info, "Received command", field::num("thread_id", thread_id), field::text("command", command));
    // Decided on what the command asks, before any account is looked up.
    if (trust != nullptr && !trust->allows(account)) {
        const AccountNames& own = *trust->own_account;
        TW_LOG(Level::warn, "Command refused", field::num("thread_id", thread_id),
               field::display("identity", identity_text(trust->identity)),
               field::text("account", account ? *account : own.username + ":" + own.groupname));
        const std::string refusal = not_allowed_text(account, own);
        co_return co_await failure_reply(writer, refusal);
    }

    LaunchSpec request{command, std::nullopt, std::nullopt};
    if (account) {
        const Account found = co_await look_up_account(*account, thread_id);
        const AccountNames& names = found.names;
        const auto& user = found.user;
        const auto& gid = found.gid;
        if (!user || !gid) {
            TW_LOG(Level::error, "Failed to set user and group", field::num("thread_id", thread_id),
                   field::text("command", command));
            co_return co_await failure_reply(writer, account_refusal_text);
        }
        TW_LOG(Level::info, "Setting user and group", field::num("thread_id", thread_id), field::num("uid", user->uid),
               field::num("gid", *gid), field::text("username", names.username),
               field::text("groupname", names.groupname));
        request.uid = user->uid;
        request.gid = *gid;
        request.identity = AccountIdentity{user->name, user->home};
    }

    auto launched = co_await launch(request, socket.get_executor());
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
    // A status that went missing must never read as success.
    const std::optional<int> status = child.wait_status();
    if (!status) co_return ErrorReport::wrap("Failed to wait for child", "the child's exit status was not collected");
    const std::int32_t code = report_exit(*status, thread_id, command);
    const protocol::Protocol exit = protocol::Exit{code};
    if (auto sent = co_await writer.send_message(exit); sent.failed()) {
        co_return ErrorReport::wrap("Failed to send exit code", sent.error().text);
    }
    co_return Ok{};
}

}  // namespace

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

}  // namespace tidewire
