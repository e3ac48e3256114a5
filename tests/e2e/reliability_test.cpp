// The server binary under load: concurrent, sequential, cut-off and large-frame clients. TIDEWIRE_SOAK=1: full sizes.
#include <dirent.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "support/async.hpp"
#include "support/proc.hpp"
#include "support/server_process.hpp"
#include "tidewire/protocol/frame_cutter.hpp"
#include "tidewire/protocol/frame_reader.hpp"
#include "tidewire/protocol/frame_writer.hpp"
#include "tidewire/protocol/protocol.hpp"

using tidewire::test::children_of;
using tidewire::test::resident_kib;
using tidewire::test::ServerProcess;
using tidewire::test::TempDir;
using namespace tidewire::protocol;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using Socket = asio::local::stream_protocol::socket;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* server_binary = TIDEWIRE_SERVER_BINARY;
constexpr auto as_tuple = asio::experimental::as_tuple(asio::use_awaitable);

// Sizes for CI, and the full ones of the soak run.
struct Sizes {
    int concurrent;
    int sequential;
    int cut_off;
    int held_frames;   // connections that each leave one largest Stdin frame with the server
    int held_seconds;  // how long the server holds them all
};

Sizes sizes() {
    const char* soak = std::getenv("TIDEWIRE_SOAK");
    if (soak != nullptr && *soak != '\0' && std::string_view(soak) != "0") return {1000, 100'000, 1000, 100, 15};
    return {200, 2000, 200, 8, 1};
}

// Sanitizer runtimes keep freed memory in quarantine, so the resident set
// says nothing about leaks there.
constexpr bool resident_set_is_meaningful() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return false;
#else
    return true;
#endif
}

// Raises the descriptor limit to the hard limit; the server inherits it.
long descriptor_limit() {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
    ::getrlimit(RLIMIT_NOFILE, &limit);
    return static_cast<long>(limit.rlim_cur);
}

long open_descriptors(pid_t pid) {
    DIR* dir = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (dir == nullptr) return -1;
    long count = 0;
    while (const dirent* entry = ::readdir(dir)) count += entry->d_name[0] != '.';
    ::closedir(dir);
    return count;
}

std::string describe(const std::vector<tidewire::test::ProcessEntry>& children) {
    std::string text;
    for (const auto& child : children)
        text += " " + std::to_string(child.pid) + ":" + child.state + ":" + child.command;
    return text.empty() ? " none" : text;
}

// Waits until `done()` holds; false when `limit` passed first.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
    const auto deadline = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

class Fd {
public:
    explicit Fd(int fd = -1) noexcept : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        std::swap(fd_, other.fd_);
        return *this;
    }
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    [[nodiscard]] int get() const noexcept { return fd_; }
    [[nodiscard]] bool valid() const noexcept { return fd_ >= 0; }

private:
    int fd_;
};

Fd connect_unix(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), std::min(path.size(), sizeof address.sun_path - 1));
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // A stuck server fails the test instead of hanging it.
    const timeval timeout{60, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return Fd();
    return fd;
}

bool send_all(int fd, std::span<const std::uint8_t> data) {
    while (!data.empty()) {
        const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data = data.subspan(static_cast<std::size_t>(n));
    }
    return true;
}

Bytes frame_of(const Protocol& message) {
    Bytes frame(4);
    encode_message(message, frame);
    const std::size_t size = frame.size() - 4;
    for (int i = 0; i < 4; ++i) frame[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(size >> (24 - 8 * i));
    return frame;
}

Bytes command_frame(const std::string& command) {
    const Protocol message = Command{command, std::nullopt};
    return frame_of(message);
}

// Stdin frames of at most 16 KiB carrying `input`, then StdinEOF.
Bytes input_frames(std::string_view input) {
    Bytes frames;
    constexpr std::size_t chunk = 16 * 1024;
    for (std::size_t at = 0; at < input.size(); at += chunk) {
        const auto part = input.substr(at, chunk);
        const Protocol message = Stdin{Bytes(part.begin(), part.end())};
        const Bytes frame = frame_of(message);
        frames.insert(frames.end(), frame.begin(), frame.end());
    }
    const Protocol eof = StdinEOF{};
    const Bytes frame = frame_of(eof);
    frames.insert(frames.end(), frame.begin(), frame.end());
    return frames;
}

// Octets of every value, different for each `seed`.
std::string pattern(std::size_t size, std::uint32_t seed) {
    std::string text(size, '\0');
    std::mt19937 generator(seed);
    for (auto& c : text) c = static_cast<char>(generator());
    return text;
}

struct Reply {
    std::string out;
    std::string err;
    std::optional<std::int32_t> code;
    std::string failure;  // empty when the stream ended cleanly after Exit
    int messages_after_exit = 0;
};

void take(Reply& reply, const ReadResult& result) {
    if (const auto* failure = std::get_if<IoFailure>(&result)) {
        reply.failure = failure->text;
        return;
    }
    const auto* message = std::get_if<Protocol>(&result);
    if (message == nullptr) return;
    if (reply.code) ++reply.messages_after_exit;
    if (const auto* out = std::get_if<Stdout>(message)) {
        reply.out.append(out->data.begin(), out->data.end());
    } else if (const auto* err = std::get_if<Stderr>(message)) {
        reply.err.append(err->data.begin(), err->data.end());
    } else if (const auto* exit = std::get_if<Exit>(message)) {
        reply.code = exit->code;
    } else {
        reply.failure = "unexpected message " + message_log_text(*message);
    }
}

// What the server sends on a blocking socket, read until it closes.
Reply read_reply(int fd) {
    Reply reply;
    FrameCutter cutter;
    for (;;) {
        if (auto result = cutter.next()) {
            if (std::holds_alternative<EndOfStream>(*result)) break;
            take(reply, *result);
            if (!reply.failure.empty()) break;
            continue;
        }
        const auto space = cutter.free_space();
        const ssize_t n = ::recv(fd, space.data(), space.size(), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            reply.failure = std::string("recv: ") + std::strerror(errno);
            break;
        }
        cutter.commit(static_cast<std::size_t>(n));
    }
    return reply;
}

// One whole exchange over a blocking socket; `input`, when given, is sent
// from a thread of its own while the output is read, then StdinEOF.
Reply run_exchange(const std::string& path, const std::string& command, std::optional<std::string> input = {}) {
    const Fd fd = connect_unix(path);
    if (!fd.valid() || !send_all(fd.get(), command_frame(command))) {
        Reply reply;
        reply.failure = "connect or send failed";
        return reply;
    }
    std::thread sender;
    if (input) sender = std::thread([&] { (void)send_all(fd.get(), input_frames(*input)); });
    Reply reply = read_reply(fd.get());
    if (sender.joinable()) sender.join();
    return reply;
}

// A server on a fresh socket with only errors logged, and its descriptor
// count once it is idle.
class ReliabilityTest : public ::testing::Test {
protected:
    void SetUp() override {
        limit_ = descriptor_limit();
        server_.emplace(server_binary, std::vector<std::string>{"unix://" + path_, "-l", "0"});
        ASSERT_TRUE(eventually([&] { return connect_unix(path_).valid(); })) << server_->stderr_text();
        // One exchange first: the descriptors the runtime opens lazily are then open.
        const Reply warm_up = run_exchange(path_, "true");
        ASSERT_EQ(warm_up.code, 0) << warm_up.failure;
        ASSERT_TRUE(eventually([&] { return children_of(server_->pid()).empty(); }));
        // The server closes the warm-up's socket once it has seen the client
        // close its own: count once the number has stopped falling.
        long previous = -1;
        ASSERT_TRUE(eventually([&] {
            const long now = open_descriptors(server_->pid());
            std::this_thread::sleep_for(50ms);
            return std::exchange(previous, now) == now;
        }));
        idle_descriptors_ = previous;
    }

    // Everything a finished exchange held is released, and no child is left.
    void expect_back_to_idle(std::chrono::milliseconds limit = 10s) {
        const pid_t pid = server_->pid();
        EXPECT_TRUE(eventually([&] { return open_descriptors(pid) == idle_descriptors_; }, limit))
            << "server descriptors " << open_descriptors(pid) << ", idle " << idle_descriptors_
            << "; children:" << describe(children_of(pid));
        EXPECT_TRUE(eventually([&] { return children_of(pid).empty(); }, limit))
            << "children:" << describe(children_of(pid));
    }

    TempDir dir_;
    std::string path_ = dir_.file("s.sock");
    std::optional<ServerProcess> server_;
    long limit_ = 0;
    long idle_descriptors_ = 0;
};

// ---------------------------------------------------------------------------
// Concurrent exchanges: all connected and commanded before any sends input,
// so every `cat` runs at the same time; each gets its own output, exactly.

struct Gate {
    explicit Gate(asio::io_context& ctx, int expected) : timer(ctx, Clock::time_point::max()), remaining(expected) {}
    asio::awaitable<void> arrive_and_wait() {
        if (--remaining == 0) {
            timer.cancel();
            co_return;
        }
        co_await timer.async_wait(as_tuple);
    }
    asio::steady_timer timer;
    int remaining;
};

asio::awaitable<void> send_input(FrameWriter<Socket>& writer, std::string input, std::string& failure) {
    constexpr std::size_t chunk = 4096;
    for (std::size_t at = 0; at < input.size(); at += chunk) {
        const auto part = std::string_view(input).substr(at, chunk);
        const Protocol message = Stdin{Bytes(part.begin(), part.end())};
        if (auto sent = co_await writer.send_message(message); sent.failed()) {
            failure = "send: " + sent.error().text;
            co_return;
        }
    }
    const Protocol eof = StdinEOF{};
    if (auto sent = co_await writer.send_message(eof); sent.failed()) failure = "send: " + sent.error().text;
}

asio::awaitable<void> receive_reply(FrameReader<Socket>& reader, Reply& reply) {
    for (;;) {
        const ReadResult result = co_await reader.next_message();
        if (std::holds_alternative<EndOfStream>(result)) co_return;
        take(reply, result);
        if (!reply.failure.empty()) co_return;
    }
}

asio::awaitable<Reply> concurrent_client(std::string path, std::string command, std::string input, Gate& gate) {
    Reply reply;
    Socket socket(co_await asio::this_coro::executor);
    auto [ec] = co_await socket.async_connect(asio::local::stream_protocol::endpoint(path), as_tuple);
    if (ec) {
        reply.failure = "connect: " + ec.message();
        co_await gate.arrive_and_wait();
        co_return reply;
    }
    FrameReader<Socket> reader(socket);
    FrameWriter<Socket> writer(socket);
    const Protocol message = Command{std::move(command), std::nullopt};
    if (auto sent = co_await writer.send_message(message); sent.failed()) reply.failure = "send: " + sent.error().text;
    co_await gate.arrive_and_wait();
    if (!reply.failure.empty()) co_return reply;
    std::string send_failure;
    // Named first: GCC 12 mishandles temporaries inside a co_await expression.
    auto sending = send_input(writer, std::move(input), send_failure);
    auto receiving = receive_reply(reader, reply);
    auto both = std::move(sending) && std::move(receiving);
    co_await std::move(both);
    if (reply.failure.empty()) reply.failure = send_failure;
    co_return reply;
}

TEST_F(ReliabilityTest, ConcurrentExchangesEachGetTheirExactOutput) {
    // A client takes one descriptor here; its exchange five in the server.
    const int count = static_cast<int>(std::min<long>(sizes().concurrent, (limit_ - 64) / 6));
    RecordProperty("concurrent_exchanges", count);

    asio::io_context ctx;
    Gate gate(ctx, count);
    std::vector<std::optional<Reply>> replies(static_cast<std::size_t>(count));
    std::vector<std::string> inputs;
    for (int i = 0; i < count; ++i) {
        inputs.push_back(pattern(static_cast<std::size_t>(i) * 7919 % 20000 + 1, static_cast<std::uint32_t>(i)));
        const std::string command = "cat; echo err-" + std::to_string(i) + " >&2; exit " + std::to_string(i % 7);
        asio::co_spawn(ctx, concurrent_client(path_, command, inputs.back(), gate),
                       [&replies, i](std::exception_ptr error, Reply reply) {
                           if (error) reply.failure = "exception in the client";
                           replies[static_cast<std::size_t>(i)] = std::move(reply);
                       });
    }
    ctx.run_for(120s);

    int exact = 0;
    for (int i = 0; i < count; ++i) {
        const auto& reply = replies[static_cast<std::size_t>(i)];
        ASSERT_TRUE(reply.has_value()) << "client " << i << " did not finish";
        const bool ok = reply->failure.empty() && reply->code == i % 7 &&
                        reply->out == inputs[static_cast<std::size_t>(i)] &&
                        reply->err == "err-" + std::to_string(i) + "\n" && reply->messages_after_exit == 0;
        EXPECT_TRUE(ok) << "client " << i << ": failure '" << reply->failure << "' code " << reply->code.value_or(-999)
                        << " out " << reply->out.size() << " of " << inputs[static_cast<std::size_t>(i)].size()
                        << " octets, err '" << reply->err << "'";
        exact += ok;
    }
    EXPECT_EQ(exact, count);
    expect_back_to_idle();
}

// ---------------------------------------------------------------------------
// Sequential exchanges: nothing accumulates in the server.

struct SequentialCase {
    const char* command;
    const char* input;  // nullptr: no input and no StdinEOF
    const char* out;
    const char* err;
    std::int32_t code;
};

constexpr SequentialCase sequential_cases[] = {
    {"true", nullptr, "", "", 0},
    {"echo hello", nullptr, "hello\n", "", 0},
    {"echo oops >&2; exit 3", nullptr, "", "oops\n", 3},
    {"cat", "some input\n", "some input\n", "", 0},
    {"kill -9 $$", nullptr, "", "", -1},
    {"exit 255", nullptr, "", "", 255},
};

TEST_F(ReliabilityTest, SequentialExchangesLeaveNoDescriptorMemoryOrZombieBehind) {
    const int count = sizes().sequential;
    const pid_t pid = server_->pid();
    constexpr int checkpoints = 10;
    const int warm_up = std::max(count / 20, 1);
    long baseline_kib = 0;
    for (int i = 0; i < count; ++i) {
        const auto& row = sequential_cases[static_cast<std::size_t>(i) % std::size(sequential_cases)];
        const Reply reply =
            run_exchange(path_, row.command, row.input ? std::optional<std::string>(row.input) : std::nullopt);
        const bool exact =
            reply.failure.empty() && reply.code == row.code && reply.out == row.out && reply.err == row.err;
        ASSERT_TRUE(exact) << "exchange " << i << " (" << row.command << "): failure '" << reply.failure << "' code "
                           << reply.code.value_or(-999) << " out '" << reply.out << "' err '" << reply.err << "'";
        if (i + 1 == warm_up) baseline_kib = resident_kib(pid);
        if ((i + 1) % std::max(count / checkpoints, 1) == 0) {
            SCOPED_TRACE("after exchange " + std::to_string(i + 1));
            ASSERT_TRUE(eventually([&] { return open_descriptors(pid) == idle_descriptors_; }, 5s))
                << "server descriptors " << open_descriptors(pid) << ", idle " << idle_descriptors_;
            const auto children = children_of(pid);
            ASSERT_TRUE(std::none_of(children.begin(), children.end(), [](const auto& c) { return c.state == 'Z'; }))
                << "children:" << describe(children);
        }
    }
    expect_back_to_idle();
    const long final_kib = resident_kib(pid);
    RecordProperty("rss_kib_after_warm_up", static_cast<int>(baseline_kib));
    RecordProperty("rss_kib_at_end", static_cast<int>(final_kib));
    if (resident_set_is_meaningful()) {
        // A leak of a few dozen octets per exchange shows here over a soak run.
        EXPECT_LE(final_kib - baseline_kib, 2048) << "resident set grew from " << baseline_kib << " to " << final_kib
                                                  << " KiB over " << count - warm_up << " exchanges";
    }
}

// ---------------------------------------------------------------------------
// Stdin frames of the largest size that the child never reads: the server
// holds each until the child exits, and gives the memory back afterwards.

// Octets sent on `fd` that the peer has not read yet, or -1.
long unread_by_peer(int fd) {
    int queued = 0;
    if (::ioctl(fd, SIOCOUTQ, &queued) != 0) return -1;
    return queued;
}

TEST_F(ReliabilityTest, HeldLargeStdinFramesCostTheirSizeAndAreReturned) {
    const int count = static_cast<int>(std::min<long>(sizes().held_frames, (limit_ - 64) / 6));
    const pid_t pid = server_->pid();
    // Zero octets take one octet each, so the data fills the body to the limit.
    constexpr std::size_t stdin_overhead = 12;
    const Bytes input_frame = frame_of(Stdin{Bytes(max_frame_size - stdin_overhead, 0)});
    ASSERT_EQ(input_frame.size(), 4 + max_frame_size);
    // The children wait for a lock this test holds rather than sleep for a
    // fixed time: sending the frames takes seconds in slow builds, and a
    // child that ended before its frame arrived would void the measurement.
    const std::string lock_path = dir_.file("hold.lock");
    const Fd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(lock.valid() && ::flock(lock.get(), LOCK_EX) == 0) << std::strerror(errno);
    const Bytes command = command_frame("flock -s '" + lock_path + "' true");

    const long idle_kib = resident_kib(pid);
    std::vector<Fd> clients;
    for (int i = 0; i < count; ++i) {
        Fd fd = connect_unix(path_);
        ASSERT_TRUE(fd.valid()) << "client " << i << ": " << std::strerror(errno);
        ASSERT_TRUE(send_all(fd.get(), command) && send_all(fd.get(), input_frame))
            << "client " << i << ": " << std::strerror(errno);
        clients.push_back(std::move(fd));
    }
    // No octet is left in the client sockets once the server has read every
    // frame; decoding and queueing each for its child follow at once, so the
    // resident set then stops rising.
    ASSERT_TRUE(eventually(
        [&] {
            return std::all_of(clients.begin(), clients.end(),
                               [](const Fd& fd) { return unread_by_peer(fd.get()) == 0; });
        },
        60s))
        << "the server has not read every frame";
    long settled_kib = resident_kib(pid);
    (void)eventually(
        [&] {
            std::this_thread::sleep_for(200ms);
            const long now = resident_kib(pid);
            return std::exchange(settled_kib, now) + 256 >= now;
        },
        5s);
    std::this_thread::sleep_for(std::chrono::seconds(sizes().held_seconds));
    const long held_kib = resident_kib(pid);
    const long per_frame_kib = (held_kib - idle_kib) / count;
    const auto children = children_of(pid);
    ASSERT_EQ(std::count_if(children.begin(), children.end(), [](const auto& c) { return c.state != 'Z'; }), count)
        << "every child should still wait with its input unread; children:" << describe(children);

    ASSERT_EQ(::flock(lock.get(), LOCK_UN), 0) << std::strerror(errno);
    for (int i = 0; i < count; ++i) {
        const Reply reply = read_reply(clients[static_cast<std::size_t>(i)].get());
        EXPECT_TRUE(reply.failure.empty() && reply.code == 0 && reply.out.empty() && reply.err.empty())
            << "client " << i << ": failure '" << reply.failure << "' code " << reply.code.value_or(-999) << " err '"
            << reply.err << "'";
    }
    clients.clear();
    expect_back_to_idle();
    // A few seconds for anything the server gives back lazily.
    std::this_thread::sleep_for(3s);
    const long after_kib = resident_kib(pid);

    RecordProperty("held_large_frames", count);
    RecordProperty("rss_kib_idle", static_cast<int>(idle_kib));
    RecordProperty("rss_kib_large_frames_held", static_cast<int>(held_kib));
    RecordProperty("rss_kib_per_8mib_frame", static_cast<int>(per_frame_kib));
    RecordProperty("rss_kib_after_large_frames", static_cast<int>(after_kib));
    if (resident_set_is_meaningful()) {
        EXPECT_LE(per_frame_kib, 8 * 1024 + 512)
            << "resident set " << idle_kib << " KiB idle, " << held_kib << " KiB with " << count << " frames held";
        EXPECT_LE(after_kib, 2 * idle_kib) << "resident set " << idle_kib << " KiB idle, " << after_kib
                                           << " KiB a few seconds after the last exchange ended";
    }
}

// A header that announces the largest body, then one octet of it: what a
// peer makes the server hold must follow what it sent, not what it announced.
TEST_F(ReliabilityTest, AnnouncedBodiesCostOnlyWhatArrived) {
    const int count = static_cast<int>(std::min<long>(sizes().concurrent, limit_ - 64));
    const pid_t pid = server_->pid();
    const Bytes start = {0x00, 0x80, 0x00, 0x00, 0xa1};  // 8 MiB announced, the map's first octet
    const long idle_kib = resident_kib(pid);
    std::vector<Fd> clients;
    for (int i = 0; i < count; ++i) {
        Fd fd = connect_unix(path_);
        ASSERT_TRUE(fd.valid() && send_all(fd.get(), start)) << "client " << i << ": " << std::strerror(errno);
        clients.push_back(std::move(fd));
    }
    ASSERT_TRUE(eventually(
        [&] {
            return std::all_of(clients.begin(), clients.end(),
                               [](const Fd& fd) { return unread_by_peer(fd.get()) == 0; });
        },
        30s))
        << "the server has not read every header";
    std::this_thread::sleep_for(500ms);
    const long held_kib = resident_kib(pid);
    const long per_connection_kib = (held_kib - idle_kib) / count;
    clients.clear();
    expect_back_to_idle();

    RecordProperty("rss_kib_per_announced_body", static_cast<int>(per_connection_kib));
    if (resident_set_is_meaningful()) {
        EXPECT_LE(per_connection_kib, 24)
            << "resident set " << idle_kib << " KiB idle, " << held_kib << " KiB with " << count << " bodies announced";
    }
}

// ---------------------------------------------------------------------------
// Clients cut off at random points while one healthy exchange runs.

enum class CutPoint { inside_header, inside_body, after_command, mid_output, stdin_pending };

struct CutCase {
    CutPoint point;
    const char* name;
    const char* command;
};

// Each command outlives its client or keeps writing after the client left.
constexpr CutCase cut_cases[] = {
    {CutPoint::inside_header, "inside the header", "true"},
    {CutPoint::inside_body, "inside the body", "true"},
    {CutPoint::after_command, "right after Command", "sleep 0.05; head -c 300000 /dev/zero"},
    {CutPoint::mid_output, "mid-output", "head -c 5000000 /dev/zero"},
    {CutPoint::stdin_pending, "while stdin is pending", "sleep 0.2; cat"},
};

void PrintTo(const CutCase& cut, std::ostream* out) { *out << cut.name; }

// Starts an exchange and drops the connection at `point`; `offset` picks where.
void cut_off(const std::string& path, const CutCase& cut, std::uint32_t offset) {
    const Fd fd = connect_unix(path);
    if (!fd.valid()) return;
    const Bytes frame = command_frame(cut.command);
    switch (cut.point) {
        case CutPoint::inside_header: (void)send_all(fd.get(), std::span(frame).first(1 + offset % 3)); return;
        case CutPoint::inside_body:
            (void)send_all(fd.get(), std::span(frame).first(5 + offset % (frame.size() - 5)));
            return;
        case CutPoint::after_command: (void)send_all(fd.get(), frame); return;
        case CutPoint::mid_output: {
            (void)send_all(fd.get(), frame);
            std::size_t wanted = 1 + offset % 200'000;
            std::vector<std::uint8_t> buffer(16 * 1024);
            while (wanted > 0) {
                const ssize_t n = ::recv(fd.get(), buffer.data(), std::min(wanted, buffer.size()), 0);
                if (n <= 0) return;
                wanted -= static_cast<std::size_t>(n);
            }
            return;
        }
        case CutPoint::stdin_pending: {
            (void)send_all(fd.get(), frame);
            // More than a pipe holds, while the child does not read yet.
            const Protocol message = Stdin{Bytes(100'000 + offset % 200'000, 'x')};
            (void)send_all(fd.get(), frame_of(message));
            return;
        }
    }
}

TEST_F(ReliabilityTest, ClientsCutOffAnywhereLeaveTheHealthyExchangeExact) {
    const int count = sizes().cut_off;
    const std::uint32_t seed = 20261215;
    SCOPED_TRACE("seed " + std::to_string(seed));

    const std::string input = pattern(4 << 20, 99);
    std::optional<Reply> healthy;
    std::thread healthy_client([&] { healthy = run_exchange(path_, "cat; echo done >&2", input); });

    std::atomic<int> next{0};
    std::vector<std::thread> cutters;
    for (int t = 0; t < 4; ++t) {
        cutters.emplace_back([&, t] {
            std::mt19937 generator(seed + static_cast<std::uint32_t>(t));
            for (int i = next++; i < count; i = next++)
                cut_off(path_, cut_cases[generator() % std::size(cut_cases)], generator());
        });
    }
    for (auto& cutter : cutters) cutter.join();
    healthy_client.join();

    ASSERT_TRUE(healthy.has_value());
    EXPECT_EQ(healthy->failure, "");
    EXPECT_EQ(healthy->code, 0);
    EXPECT_EQ(healthy->err, "done\n");
    EXPECT_EQ(healthy->out.size(), input.size());
    EXPECT_TRUE(healthy->out == input) << "the healthy exchange's output differs from its input";

    // Still serving, and nothing of the cut-off exchanges is left once their commands ended.
    const Reply after = run_exchange(path_, "echo still here");
    EXPECT_EQ(after.out, "still here\n");
    EXPECT_EQ(after.code, 0);
    expect_back_to_idle(20s);
}

// Each cut point alone on a server of its own, so a leak names its cause.
class CutPointTest : public ReliabilityTest, public ::testing::WithParamInterface<CutCase> {};

TEST_P(CutPointTest, ReleasesItsExchange) {
    for (const std::uint32_t offset : {0u, 1u, 2u, 77u}) cut_off(path_, GetParam(), offset);
    expect_back_to_idle(5s);
}

INSTANTIATE_TEST_SUITE_P(AllCutPoints, CutPointTest, ::testing::ValuesIn(cut_cases),
                         [](const ::testing::TestParamInfo<CutCase>& info) {
                             std::string name;
                             for (const char* c = info.param.name; *c != '\0'; ++c)
                                 name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
                             return name;
                         });

}  // namespace
