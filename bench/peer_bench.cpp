// tidewire next to its peers in one run: a bare spawn loop, a bare relay loop and socat; prints one table.
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "blocking_client.hpp"
#include "minimal_daemon.hpp"
#include "peer_process.hpp"
#include "tidewire/client/client.hpp"
#include "tls_client.hpp"
#include "tidewire/protocol/protocol.hpp"

using namespace tidewire;
using namespace tidewire::bench;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

extern char** environ;

namespace {

struct Settings {
    std::string server_binary = TIDEWIRE_SERVER_BINARY;
    int rounds = 4;                         // each exchange contestant runs once per round, in turn
    std::chrono::milliseconds slice{2000};  // length of one contestant's turn
    std::uint64_t zero_octets = 1'000'000'000;
    std::uint64_t random_file_octets = 64 << 20;
    int random_copies = 4;  // the random file is relayed this many times over
    std::uint64_t cat_octets = 200'000'000;
    int idle_connections = 10'000;
    int cpu_exchanges = 2000;  // sequential `true` exchanges per CPU measurement
    int fairness_rounds = 3;   // turns of `true` exchanges and of the spawn loop under the bulk streams
};

Settings quick_settings() {
    Settings s;
    s.rounds = 1;
    s.slice = 500ms;
    s.zero_octets = 200'000'000;
    s.random_file_octets = 32 << 20;
    s.random_copies = 2;
    s.cat_octets = 50'000'000;
    s.cpu_exchanges = 500;
    s.fairness_rounds = 2;
    return s;
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Counts, time and latencies of one contestant, summed over its turns.
struct Run {
    std::uint64_t count = 0;
    std::uint64_t octets = 0;
    double seconds = 0;
    std::vector<double> latencies_ms;
    std::string failure;

    [[nodiscard]] bool ok() const { return failure.empty() && seconds > 0; }
    [[nodiscard]] double per_second() const { return static_cast<double>(count) / seconds; }
    [[nodiscard]] double mb_per_second() const { return static_cast<double>(octets) / 1e6 / seconds; }
    [[nodiscard]] double percentile(double q) const {
        if (latencies_ms.empty()) return 0;
        std::vector<double> sorted = latencies_ms;
        const auto at = static_cast<std::size_t>(q * static_cast<double>(sorted.size() - 1));
        std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(at), sorted.end());
        return sorted[at];
    }
    void add(const Run& turn) {
        count += turn.count;
        octets += turn.octets;
        seconds += turn.seconds;
        latencies_ms.insert(latencies_ms.end(), turn.latencies_ms.begin(), turn.latencies_ms.end());
        if (failure.empty()) failure = turn.failure;
    }
};

// One operation of a timed loop: nothing on success, else what went wrong.
using Operation = std::function<std::optional<std::string>()>;

// Runs `op` back to back on `threads` threads for `slice`, timing each call.
Run timed_loop(int threads, std::chrono::milliseconds slice, const Operation& op) {
    Run run;
    std::mutex mutex;
    std::atomic<bool> failed{false};
    const auto start = Clock::now();
    const auto deadline = start + slice;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&] {
            std::vector<double> latencies;
            std::string failure;
            while (!failed && Clock::now() < deadline) {
                const auto begin = Clock::now();
                if (auto error = op()) {
                    failure = *error;
                    failed = true;
                    break;
                }
                latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - begin).count());
            }
            const std::lock_guard lock(mutex);
            run.count += latencies.size();
            run.latencies_ms.insert(run.latencies_ms.end(), latencies.begin(), latencies.end());
            if (run.failure.empty()) run.failure = failure;
        });
    }
    for (auto& worker : workers) worker.join();
    run.seconds = seconds_since(start);
    return run;
}

std::optional<std::string> spawn_true() {
    char sh[] = "sh";
    char c[] = "-c";
    char command[] = "true";
    char* argv[] = {sh, c, command, nullptr};
    pid_t pid = -1;
    if (const int err = ::posix_spawnp(&pid, "sh", nullptr, nullptr, argv, environ); err != 0)
        return fmt::format("posix_spawnp: {}", std::strerror(err));
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return fmt::format("waitpid: {}", std::strerror(errno));
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::string("sh -c true failed");
    return std::nullopt;
}

protocol::Bytes command_frame(const std::string& command) {
    protocol::Bytes frame;
    const protocol::Protocol message = protocol::Command{command, std::nullopt};
    append_frame(message, frame);
    return frame;
}

std::optional<std::string> tidewire_true(const std::string& socket_path, const protocol::Bytes& frame) {
    const Fd fd = connect_unix(socket_path);
    if (!fd.valid()) return fmt::format("connect: {}", std::strerror(errno));
    if (!write_all(fd.get(), frame)) return fmt::format("send: {}", std::strerror(errno));
    const auto outcome = read_exchange(fd.get());
    if (!outcome.ok(0)) return fmt::format("exchange: {} (exit {})", outcome.failure, outcome.exit_code.value_or(-999));
    if (outcome.stdout_octets != 0 || outcome.stderr_octets != 0) return std::string("unexpected output from true");
    return std::nullopt;
}

// The same exchange through the client library's blocking call, which builds
// an io_context per call: its cost next to the lean client is the library's.
std::optional<std::string> library_true(const std::string& url) {
    auto result = tidewire::client::run_command(url, "true");
    if (auto* error = std::get_if<tidewire::client::ClientError>(&result)) return "run_command: " + error->text;
    const auto& run = std::get<tidewire::client::RunResult>(result);
    if (run.code != 0 || !run.out.empty() || !run.err.empty()) return std::string("unexpected result from true");
    return std::nullopt;
}

std::optional<std::string> socat_true(const std::string& socket_path) {
    const Fd fd = connect_unix(socket_path);
    if (!fd.valid()) return fmt::format("connect: {}", std::strerror(errno));
    const auto received = drain(fd.get());
    if (!received) return fmt::format("read: {}", std::strerror(errno));
    if (*received != 0) return std::string("unexpected output from true");
    return std::nullopt;
}

// Relays the output of `command` through tidewire; payload octets per second.
Run relay_tidewire(const std::string& socket_path, const std::string& command, std::uint64_t expected) {
    Run run;
    const auto frame = command_frame(command);
    const auto start = Clock::now();
    const Fd fd = connect_unix(socket_path);
    if (!fd.valid() || !write_all(fd.get(), frame)) {
        run.failure = fmt::format("connect: {}", std::strerror(errno));
        return run;
    }
    const auto outcome = read_exchange(fd.get());
    run.seconds = seconds_since(start);
    run.octets = outcome.stdout_octets;
    if (!outcome.ok(0) || outcome.stdout_octets != expected)
        run.failure = fmt::format("{} octets of {}, exit {} {}", outcome.stdout_octets, expected,
                                  outcome.exit_code.value_or(-999), outcome.failure);
    return run;
}

// The same job without the server: the command's output read from a pipe in
// reads of 64 KiB, cut into the relay's 1024-octet Stdout frames and written
// 64 frames per call to a Unix socket, read back by the same client. The pipe
// has the capacity the server gives a bulk writer.
Run relay_bare_loop(const std::vector<std::string>& argv, const std::string& log_path, std::uint64_t expected) {
    Run run;
    int pipe_fds[2];
    int socket_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
        run.failure = "pipe2 failed";
        return run;
    }
    Fd pipe_read(pipe_fds[0]);
    Fd pipe_write(pipe_fds[1]);
    // The pipe the server gives a child that writes in bulk.
    (void)::fcntl(pipe_read.get(), F_SETPIPE_SZ, 1 << 20);
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, socket_fds) != 0) {
        run.failure = "socketpair failed";
        return run;
    }
    Fd server_end(socket_fds[0]);
    Fd client_end(socket_fds[1]);

    const auto start = Clock::now();
    auto child = PeerProcess::start(argv, log_path, pipe_write.get());
    pipe_write.reset();
    if (!child) {
        run.failure = "spawn failed";
        return run;
    }
    std::thread pump([&] {
        constexpr std::size_t read_size = 64 * 1024;
        constexpr std::size_t chunk_size = 1024;
        std::vector<std::uint8_t> input(read_size);
        protocol::Bytes frames;
        frames.reserve(read_size * 2);
        for (;;) {
            const ssize_t n = ::read(pipe_read.get(), input.data(), input.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            frames.clear();
            const std::span<const std::uint8_t> data(input.data(), static_cast<std::size_t>(n));
            for (std::size_t at = 0; at < data.size(); at += chunk_size)
                append_data_frame(protocol::DataKind::stdout_data,
                                  data.subspan(at, std::min(chunk_size, data.size() - at)), frames);
            if (!write_all(server_end.get(), frames)) return;
        }
        frames.clear();
        append_data_frame(protocol::DataKind::stdout_data, {}, frames);
        append_data_frame(protocol::DataKind::stderr_data, {}, frames);
        const protocol::Protocol exit = protocol::Exit{0};
        append_frame(exit, frames);
        (void)write_all(server_end.get(), frames);
        ::shutdown(server_end.get(), SHUT_WR);
    });
    const auto outcome = read_exchange(client_end.get());
    // A reader that gave up early must not leave the pump blocked on a full socket.
    ::shutdown(client_end.get(), SHUT_RDWR);
    pump.join();
    (void)child->wait(5000ms);
    run.seconds = seconds_since(start);
    run.octets = outcome.stdout_octets;
    if (!outcome.ok(0) || outcome.stdout_octets != expected)
        run.failure = fmt::format("{} octets of {} {}", outcome.stdout_octets, expected, outcome.failure);
    return run;
}

Run relay_socat(const std::string& socket_path, std::uint64_t expected) {
    Run run;
    const auto start = Clock::now();
    const Fd fd = connect_unix(socket_path);
    if (!fd.valid()) {
        run.failure = fmt::format("connect: {}", std::strerror(errno));
        return run;
    }
    const auto received = drain(fd.get());
    run.seconds = seconds_since(start);
    run.octets = received.value_or(0);
    if (!received || *received != expected) run.failure = fmt::format("{} octets of {}", run.octets, expected);
    return run;
}

// Random-looking octets of every value, from a fixed seed.
std::vector<std::uint8_t> random_octets(std::size_t size, std::uint64_t seed) {
    std::vector<std::uint8_t> data(size);
    std::mt19937_64 generator(seed);
    for (std::size_t at = 0; at < size; at += 8) {
        const std::uint64_t word = generator();
        std::memcpy(data.data() + at, &word, std::min<std::size_t>(8, size - at));
    }
    return data;
}

struct Duplex {
    double in_mb_per_second = 0;
    double out_mb_per_second = 0;
    std::string failure;
};

// `cat` fed `total` octets of standard input while its output streams back;
// the output is checked octet by octet.
Duplex cat_duplex(const std::string& socket_path, std::uint64_t total) {
    constexpr std::size_t block_size = 1 << 20;
    constexpr std::size_t stdin_chunk = 64 * 1024;
    const auto block = random_octets(block_size, 7);
    protocol::Bytes encoded_block;
    for (std::size_t at = 0; at < block_size; at += stdin_chunk)
        append_data_frame(protocol::DataKind::stdin_data, std::span(block).subspan(at, stdin_chunk), encoded_block);
    const std::uint64_t blocks = total / block_size;
    const std::uint64_t octets = blocks * block_size;

    Duplex result;
    const auto frame = command_frame("cat");
    const auto start = Clock::now();
    const Fd fd = connect_unix(socket_path);
    if (!fd.valid() || !write_all(fd.get(), frame)) {
        result.failure = "connect failed";
        return result;
    }
    double in_seconds = 0;
    bool sent = true;
    std::thread writer([&] {
        for (std::uint64_t i = 0; i < blocks && sent; ++i) sent = write_all(fd.get(), encoded_block);
        protocol::Bytes eof;
        const protocol::Protocol message = protocol::StdinEOF{};
        append_frame(message, eof);
        sent = sent && write_all(fd.get(), eof);
        in_seconds = seconds_since(start);
    });
    std::uint64_t offset = 0;
    bool matches = true;
    const auto outcome = read_exchange(fd.get(), [&](std::span<const std::uint8_t> chunk) {
        while (!chunk.empty() && matches) {
            const std::size_t at = offset % block_size;
            const std::size_t n = std::min(chunk.size(), block_size - at);
            matches = std::memcmp(chunk.data(), block.data() + at, n) == 0;
            offset += n;
            chunk = chunk.subspan(n);
        }
    });
    const double out_seconds = seconds_since(start);
    // A reader that gave up early must not leave the writer blocked on a full socket.
    ::shutdown(fd.get(), SHUT_RDWR);
    writer.join();
    if (!outcome.ok(0) || outcome.stdout_octets != octets || !matches || !sent) {
        result.failure = fmt::format("{} octets of {}, match {}, exit {} {}", outcome.stdout_octets, octets, matches,
                                     outcome.exit_code.value_or(-999), outcome.failure);
        return result;
    }
    result.in_mb_per_second = static_cast<double>(octets) / 1e6 / in_seconds;
    result.out_mb_per_second = static_cast<double>(octets) / 1e6 / out_seconds;
    return result;
}

struct IdleMemory {
    int connections = 0;
    long before_kib = 0;
    long after_kib = 0;
    std::string failure;
    [[nodiscard]] double per_connection_kib() const {
        return static_cast<double>(after_kib - before_kib) / connections;
    }
};

// A fresh server's resident set before and after `count` silent connections.
IdleMemory idle_memory(const Settings& settings, const std::string& dir, int count) {
    IdleMemory result;
    result.connections = count;
    const std::string socket_path = dir + "/idle.sock";
    auto server =
        PeerProcess::start({settings.server_binary, "unix://" + socket_path, "-l", "0"}, dir + "/idle.log", -1, SIGINT);
    if (!server || !wait_for_listener(socket_path, 5000ms)) {
        result.failure = "server did not start";
        return result;
    }
    // One exchange first, so the worker threads and their allocator arenas exist before the baseline.
    if (auto error = tidewire_true(socket_path, command_frame("true"))) {
        result.failure = *error;
        return result;
    }
    std::this_thread::sleep_for(200ms);
    const long base_descriptors = descriptor_count(server->pid());
    result.before_kib = resident_kib(server->pid()).value_or(0);
    std::vector<Fd> connections;
    connections.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        connections.push_back(connect_unix(socket_path));
        if (!connections.back().valid()) {
            result.failure = fmt::format("connection {} failed: {}", i, std::strerror(errno));
            return result;
        }
    }
    // A connection costs the server something only once it is accepted.
    const auto deadline = Clock::now() + 30s;
    while (descriptor_count(server->pid()) < base_descriptors + count && Clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    if (descriptor_count(server->pid()) < base_descriptors + count) {
        result.failure = "the server did not accept every connection";
        return result;
    }
    std::this_thread::sleep_for(300ms);
    result.after_kib = resident_kib(server->pid()).value_or(0);
    // Still serving with all of them open.
    if (auto error = tidewire_true(socket_path, command_frame("true")))
        result.failure = "with idle connections: " + *error;
    return result;
}

// The printed table.
struct Row {
    std::string measurement;
    std::string tidewire;
    std::string baseline;
    std::string baseline_value;
    std::string ratio;
    std::string target;
    std::string met;
};

std::string verdict(bool met) { return met ? "yes" : "NO"; }

void print_table(const std::vector<Row>& rows) {
    const Row header{"measurement", "tidewire", "baseline", "baseline value", "ratio", "target", "met?"};
    std::array<std::size_t, 7> width{};
    auto cells = [](const Row& r) {
        return std::array<const std::string*, 7>{&r.measurement, &r.tidewire, &r.baseline, &r.baseline_value,
                                                 &r.ratio,       &r.target,   &r.met};
    };
    for (const Row* r : {&header}) {
        auto c = cells(*r);
        for (std::size_t i = 0; i < c.size(); ++i) width[i] = std::max(width[i], c[i]->size());
    }
    for (const auto& r : rows) {
        auto c = cells(r);
        for (std::size_t i = 0; i < c.size(); ++i) width[i] = std::max(width[i], c[i]->size());
    }
    auto print_row = [&](const Row& r) {
        auto c = cells(r);
        std::string line;
        for (std::size_t i = 0; i < c.size(); ++i) {
            if (i > 0) line += " | ";
            line += fmt::format("{:<{}}", *c[i], width[i]);
        }
        while (!line.empty() && line.back() == ' ') line.pop_back();
        fmt::print("{}\n", line);
    };
    print_row(header);
    std::string rule;
    for (std::size_t i = 0; i < width.size(); ++i) {
        if (i > 0) rule += "-|-";
        rule += std::string(width[i], '-');
    }
    fmt::print("{}\n", rule);
    for (const auto& r : rows) print_row(r);
}

std::string rate_text(const Run& run) { return run.ok() ? fmt::format("{:.0f}/s", run.per_second()) : "failed"; }
std::string mb_text(const Run& run) { return run.ok() ? fmt::format("{:.0f} MB/s", run.mb_per_second()) : "failed"; }
std::string latency_text(const Run& run) {
    return run.ok() ? fmt::format("{:.2f} / {:.2f} ms", run.percentile(0.5), run.percentile(0.99)) : "failed";
}

// A row comparing tidewire with one baseline; `at_least` > 0 is a ratio target.
Row compare(std::string measurement, std::string tw_text, std::string baseline, std::string base_text, bool both_ok,
            double ratio, double at_least) {
    Row row{std::move(measurement), std::move(tw_text), std::move(baseline), std::move(base_text), "-", "-", "-"};
    if (both_ok) row.ratio = fmt::format("{:.2f}x", ratio);
    if (at_least > 0) {
        row.target = fmt::format(">= {}x", at_least);
        row.met = both_ok ? verdict(ratio >= at_least) : "NO";
    }
    return row;
}

void report_failure(std::string_view what, const std::string& failure) {
    if (!failure.empty()) fmt::print(stderr, "{}: {}\n", what, failure);
}

// Asks socat to serve `command` on `socket_path`, one forked child per connection.
std::optional<PeerProcess> start_socat(const std::string& socket_path, const std::string& command,
                                       const std::string& log_path) {
    auto socat =
        PeerProcess::start({"socat", "UNIX-LISTEN:" + socket_path + ",fork,backlog=1024", "EXEC:" + command}, log_path);
    if (socat && !wait_for_listener(socket_path, 5000ms)) return std::nullopt;
    return socat;
}

// What every group of measurements shares: the settings, the scratch
// directory and the tidewire server under test.
struct Context {
    Settings settings;
    std::string dir;
    std::string server_socket;
    pid_t server_pid = -1;
    long descriptor_limit = 0;
    std::vector<Row> rows;
};

// Exchanges of `true`: each contestant takes a turn in every round, the order
// rotating, so drift on a noisy machine falls on all of them alike.
void measure_exchanges(Context& ctx) {
    const std::string socat_socket = ctx.dir + "/socat-true.sock";
    const auto socat = start_socat(socat_socket, "sh -c true", ctx.dir + "/socat.log");
    if (!socat) fmt::print(stderr, "socat did not start (is the socat package installed?)\n");

    const std::string minimal_socket = ctx.dir + "/minimal.sock";
    const auto minimal = MinimalDaemon::start(minimal_socket);
    if (!minimal) fmt::print(stderr, "the minimal daemon did not start: {}\n", std::strerror(errno));

    const auto true_frame = command_frame("true");
    const Operation tw_op = [&] { return tidewire_true(ctx.server_socket, true_frame); };
    const Operation minimal_op = [&] { return tidewire_true(minimal_socket, true_frame); };
    const Operation socat_op = [&] { return socat_true(socat_socket); };
    const Operation spawn_op = spawn_true;
    const std::string server_url = "unix://" + ctx.server_socket;
    const Operation library_op = [&] { return library_true(server_url); };
    struct Contestant {
        const Operation* op;
        int threads;
        Run run;
    };
    std::vector<Contestant> contestants;
    for (const int threads : {1, 2}) {
        contestants.push_back({&tw_op, threads, {}});
        contestants.push_back({&spawn_op, threads, {}});
        if (threads == 1) contestants.push_back({&library_op, threads, {}});
        if (minimal) contestants.push_back({&minimal_op, threads, {}});
        if (socat) contestants.push_back({&socat_op, threads, {}});
    }
    for (int round = 0; round < ctx.settings.rounds; ++round) {
        for (std::size_t k = 0; k < contestants.size(); ++k) {
            auto& c = contestants[(k + static_cast<std::size_t>(round)) % contestants.size()];
            c.run.add(timed_loop(c.threads, ctx.settings.slice, *c.op));
        }
    }
    auto find = [&](const Operation* op, int threads) -> const Run* {
        for (const auto& c : contestants)
            if (c.op == op && c.threads == threads) return &c.run;
        return nullptr;
    };

    for (const int threads : {1, 2}) {
        const Run& tw = *find(&tw_op, threads);
        const Run& spawn = *find(&spawn_op, threads);
        const Run* socat_run = find(&socat_op, threads);
        const std::string clients = threads == 1 ? "1 client" : "2 clients";
        report_failure("tidewire, " + clients, tw.failure);
        report_failure("spawn loop", spawn.failure);
        ctx.rows.push_back(compare("exchanges/s `true`, " + clients, rate_text(tw),
                                   fmt::format("posix_spawnp+waitpid, {} thread{}", threads, threads == 1 ? "" : "s"),
                                   rate_text(spawn), tw.ok() && spawn.ok(), tw.per_second() / spawn.per_second(),
                                   threads == 1 ? 0.85 : 0.95));
        if (socat_run) {
            report_failure("socat", socat_run->failure);
            ctx.rows.push_back(compare("exchanges/s `true`, " + clients, rate_text(tw), "socat fork+EXEC",
                                       rate_text(*socat_run), tw.ok() && socat_run->ok(),
                                       tw.per_second() / socat_run->per_second(), 2.5));
        }
        if (const Run* floor = find(&minimal_op, threads)) {
            report_failure("minimal daemon", floor->failure);
            ctx.rows.push_back(compare("exchanges/s `true`, " + clients, rate_text(tw), "minimal blocking daemon",
                                       rate_text(*floor), tw.ok() && floor->ok(), tw.per_second() / floor->per_second(),
                                       0));
        }
        if (const Run* library = find(&library_op, threads)) {
            report_failure("client library", library->failure);
            ctx.rows.push_back(compare("exchanges/s `true`, " + clients, rate_text(tw), "client::run_command",
                                       rate_text(*library), tw.ok() && library->ok(),
                                       tw.per_second() / library->per_second(), 0));
        }
        Row latency{"latency p50 / p99, " + clients,
                    latency_text(tw),
                    "spawn loop",
                    latency_text(spawn),
                    "-",
                    "p99 <= 2x p50",
                    "NO"};
        if (tw.ok()) {
            const double ratio = tw.percentile(0.99) / tw.percentile(0.5);
            latency.ratio = fmt::format("{:.2f}x", ratio);
            latency.met = verdict(ratio <= 2.0);
        }
        if (socat_run) {
            latency.baseline += " / socat";
            latency.baseline_value += ", " + latency_text(*socat_run);
        }
        ctx.rows.push_back(latency);
    }
}

// CPU a server spends per `true` exchange: its user and system time from
// /proc over a run of sequential exchanges. The minimal daemon runs in a
// process of its own (this program again) so that /proc sees only it. Two
// turns each, alternating, so drift falls on both.
void measure_cpu(Context& ctx) {
    const std::string minimal_socket = ctx.dir + "/minimal-cpu.sock";
    const auto minimal = PeerProcess::start({"/proc/self/exe", "--minimal-daemon", minimal_socket},
                                            ctx.dir + "/minimal-cpu.log", -1, SIGKILL);
    if (!minimal || !wait_for_listener(minimal_socket, 5000ms)) {
        fmt::print(stderr, "the minimal daemon process did not start\n");
        return;
    }
    const pid_t server_pid = ctx.server_pid;
    const auto true_frame = command_frame("true");
    struct Contestant {
        pid_t pid;
        const std::string* socket;
        double seconds = 0;
        int exchanges = 0;
        std::string failure;
    };
    std::array<Contestant, 2> contestants{
        {{server_pid, &ctx.server_socket, 0, 0, {}}, {minimal->pid(), &minimal_socket, 0, 0, {}}}};
    for (auto& c : contestants) {
        for (int i = 0; i < 100 && c.failure.empty(); ++i)
            c.failure = tidewire_true(*c.socket, true_frame).value_or("");
    }
    for (int turn = 0; turn < 2; ++turn) {
        for (auto& c : contestants) {
            const auto before = cpu_seconds(c.pid);
            for (int i = 0; i < ctx.settings.cpu_exchanges / 2 && c.failure.empty(); ++i)
                c.failure = tidewire_true(*c.socket, true_frame).value_or("");
            const auto after = cpu_seconds(c.pid);
            if (!before || !after) c.failure = "its /proc entry is gone";
            if (!c.failure.empty()) continue;
            c.seconds += *after - *before;
            c.exchanges += ctx.settings.cpu_exchanges / 2;
        }
    }
    report_failure("tidewire CPU", contestants[0].failure);
    report_failure("minimal daemon CPU", contestants[1].failure);
    const auto micros = [](const Contestant& c) { return c.seconds / c.exchanges * 1e6; };
    const bool ok = contestants[0].failure.empty() && contestants[1].failure.empty();
    Row row{fmt::format("server CPU per `true` exchange ({} sequential)", ctx.settings.cpu_exchanges),
            ok ? fmt::format("{:.0f} us", micros(contestants[0])) : "failed",
            "minimal blocking daemon",
            ok ? fmt::format("{:.0f} us", micros(contestants[1])) : "failed",
            "-",
            "<= 1x",
            "NO"};
    if (ok) {
        const double ratio = micros(contestants[0]) / micros(contestants[1]);
        row.ratio = fmt::format("{:.2f}x", ratio);
        row.met = verdict(ratio <= 1.0);
    }
    ctx.rows.push_back(row);
}

// Relays: one transfer per contestant, tidewire first and last, so its figure
// is the mean of two runs around the baselines.
void measure_relays(Context& ctx) {
    const Settings& settings = ctx.settings;
    const std::string random_path = ctx.dir + "/random.bin";
    {
        const auto data = random_octets(settings.random_file_octets, 42);
        std::ofstream(random_path, std::ios::binary)
            .write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    }
    std::vector<std::string> random_argv{"cat"};
    for (int i = 0; i < settings.random_copies; ++i) random_argv.push_back(random_path);
    const std::uint64_t random_total = settings.random_file_octets * static_cast<std::uint64_t>(settings.random_copies);
    const std::vector<std::string> zero_argv{"head", "-c", std::to_string(settings.zero_octets), "/dev/zero"};

    struct RelayCase {
        std::string name;
        std::vector<std::string> argv;
        std::uint64_t octets;
        bool targets;
    };
    const std::vector<RelayCase> relays{
        {fmt::format("relay zeros ({} MB)", settings.zero_octets / 1'000'000), zero_argv, settings.zero_octets, true},
        {fmt::format("relay random ({} MB)", random_total / 1'000'000), random_argv, random_total, false},
    };
    for (std::size_t i = 0; i < relays.size(); ++i) {
        const auto& relay = relays[i];
        std::string command;
        for (const auto& arg : relay.argv) command += (command.empty() ? "" : " ") + arg;
        const std::string socat_socket = fmt::format("{}/socat-relay-{}.sock", ctx.dir, i);
        const auto socat_peer = start_socat(socat_socket, command, ctx.dir + "/socat.log");

        Run tw = relay_tidewire(ctx.server_socket, command, relay.octets);
        const Run loop = relay_bare_loop(relay.argv, ctx.dir + "/loop.log", relay.octets);
        Run socat;
        if (socat_peer) socat = relay_socat(socat_socket, relay.octets);
        tw.add(relay_tidewire(ctx.server_socket, command, relay.octets));
        report_failure("tidewire " + relay.name, tw.failure);
        report_failure("bare loop " + relay.name, loop.failure);
        report_failure("socat " + relay.name, socat.failure);
        ctx.rows.push_back(compare(relay.name + ", payload", mb_text(tw), "pipe -> 64 frames per write loop",
                                   mb_text(loop), tw.ok() && loop.ok(), tw.mb_per_second() / loop.mb_per_second(),
                                   relay.targets ? 0.7 : 0));
        if (socat_peer)
            ctx.rows.push_back(compare(relay.name + ", payload", mb_text(tw), "socat fork+EXEC", mb_text(socat),
                                       tw.ok() && socat.ok(), tw.mb_per_second() / socat.mb_per_second(),
                                       relay.targets ? 2.0 : 0));
    }
}

void measure_cat(Context& ctx) {
    const Duplex duplex = cat_duplex(ctx.server_socket, ctx.settings.cat_octets);
    report_failure("cat", duplex.failure);
    const std::string name = fmt::format("`cat` {} MB stdin, output concurrent", ctx.settings.cat_octets / 1'000'000);
    const bool ok = duplex.failure.empty();
    ctx.rows.push_back(
        {name + ", in", ok ? fmt::format("{:.0f} MB/s", duplex.in_mb_per_second) : "failed", "-", "-", "-", "-", "-"});
    ctx.rows.push_back({name + ", out", ok ? fmt::format("{:.0f} MB/s", duplex.out_mb_per_second) : "failed", "-", "-",
                        "-", "-", "-"});
}

void measure_idle(Context& ctx) {
    // Each idle connection takes one descriptor here and one in the server,
    // which inherits this process's limit.
    const int count = static_cast<int>(std::min<long>(ctx.settings.idle_connections, ctx.descriptor_limit - 100));
    const IdleMemory idle = idle_memory(ctx.settings, ctx.dir, count);
    report_failure("idle connections", idle.failure);
    Row row{fmt::format("server RSS per idle connection ({} open)", idle.connections),
            "failed",
            "RSS before / after",
            "-",
            "-",
            "<= 32 KiB",
            "NO"};
    if (idle.failure.empty()) {
        row.tidewire = fmt::format("{:.1f} KiB", idle.per_connection_kib());
        row.baseline_value = fmt::format("{} / {} KiB", idle.before_kib, idle.after_kib);
        row.met = verdict(idle.per_connection_kib() <= 32.0);
    }
    ctx.rows.push_back(row);
}

// A loopback port that was free a moment ago.
std::uint16_t free_port() {
    const Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return 0;
    return ntohs(address.sin_port);
}

bool wait_for_port(std::uint16_t port) {
    const auto deadline = Clock::now() + 5s;
    while (Clock::now() < deadline) {
        if (connect_tcp(port, 1).valid()) return true;
        std::this_thread::sleep_for(5ms);
    }
    return false;
}

std::optional<std::string> tcp_true(std::uint16_t port, const protocol::Bytes& frame) {
    const Fd fd = connect_tcp(port);
    if (!fd.valid()) return fmt::format("connect: {}", std::strerror(errno));
    if (!write_all(fd.get(), frame)) return fmt::format("send: {}", std::strerror(errno));
    const auto outcome = read_exchange(fd.get());
    if (!outcome.ok(0)) return fmt::format("exchange: {} (exit {})", outcome.failure, outcome.exit_code.value_or(-999));
    return std::nullopt;
}

std::optional<std::string> tls_true(TlsClientContext& context, std::uint16_t port, const protocol::Bytes& frame) {
    std::string failure;
    const auto connection = TlsConnection::open(context, port, failure);
    if (!connection) return failure;
    if (!connection->write_all(frame)) return std::string("send failed");
    const auto outcome = read_exchange(connection->reader());
    if (!outcome.ok(0)) return fmt::format("exchange: {} (exit {})", outcome.failure, outcome.exit_code.value_or(-999));
    return std::nullopt;
}

std::optional<std::string> socat_tls_true(TlsClientContext& context, std::uint16_t port) {
    std::string failure;
    const auto connection = TlsConnection::open(context, port, failure);
    if (!connection) return failure;
    const auto received = drain(connection->reader());
    if (!received) return std::string("read failed");
    if (*received != 0) return std::string("unexpected output from true");
    return std::nullopt;
}

// The relay of `command`'s output through tidewire on TCP (no context) or TLS.
Run relay_network(TlsClientContext* context, std::uint16_t port, const std::string& command, std::uint64_t expected) {
    Run run;
    const auto frame = command_frame(command);
    const auto start = Clock::now();
    ExchangeOutcome outcome;
    if (context == nullptr) {
        const Fd fd = connect_tcp(port);
        if (!fd.valid() || !write_all(fd.get(), frame)) {
            run.failure = fmt::format("connect: {}", std::strerror(errno));
            return run;
        }
        outcome = read_exchange(fd.get());
    } else {
        std::string failure;
        const auto connection = TlsConnection::open(*context, port, failure);
        if (!connection || !connection->write_all(frame)) {
            run.failure = "connect: " + failure;
            return run;
        }
        outcome = read_exchange(connection->reader());
    }
    run.seconds = seconds_since(start);
    run.octets = outcome.stdout_octets;
    if (!outcome.ok(0) || outcome.stdout_octets != expected)
        run.failure = fmt::format("{} octets of {}, exit {} {}", outcome.stdout_octets, expected,
                                  outcome.exit_code.value_or(-999), outcome.failure);
    return run;
}

Run relay_socat_tls(TlsClientContext& context, std::uint16_t port, std::uint64_t expected) {
    Run run;
    const auto start = Clock::now();
    std::string failure;
    const auto connection = TlsConnection::open(context, port, failure);
    if (!connection) {
        run.failure = "connect: " + failure;
        return run;
    }
    const auto received = drain(connection->reader());
    run.seconds = seconds_since(start);
    run.octets = received.value_or(0);
    if (!received || *received != expected) run.failure = fmt::format("{} octets of {}", run.octets, expected);
    return run;
}

// socat serving `command` over TLS with the same certificates, one forked
// child per connection. With nodelay, as tidewire's TLS sockets: without it
// socat's close_notify waits for the client's delayed acknowledgement, 40 ms
// per exchange.
std::optional<PeerProcess> start_socat_tls(std::uint16_t port, const std::string& certs, const std::string& command,
                                           const std::string& log_path) {
    auto socat =
        PeerProcess::start({"socat",
                            fmt::format("OPENSSL-LISTEN:{},bind=127.0.0.1,fork,reuseaddr,nodelay,backlog=1024,cert={}/"
                                        "server.pem,key={}/server.key,cafile={}/ca.pem,verify=1",
                                        port, certs, certs, certs),
                            "EXEC:" + command},
                           log_path);
    if (socat && !wait_for_port(port)) return std::nullopt;
    return socat;
}

// tidewire over tls next to tidewire over tcp and socat's TLS listener, in
// the same run: exchanges of `true` (with the session the server issued
// last resumed, as the client library does, and with full handshakes) and
// the relay of zeros. Every TLS client presents a certificate and checks
// the server's.
void measure_tls(Context& ctx) {
    const std::string certs = ctx.dir + "/tls";
    if (::mkdir(certs.c_str(), 0700) != 0 ||
        std::system(("'" TIDEWIRE_MAKE_TLS_CERTS "' '" + certs + "' localhost bench >/dev/null 2>&1").c_str()) != 0) {
        fmt::print(stderr, "cannot make the TLS certificates (is openssl installed?)\n");
        ctx.rows.push_back({"tls", "failed", "-", "-", "-", "-", "-"});
        return;
    }
    const std::uint16_t tcp_port = free_port();
    const std::uint16_t tls_port = free_port();
    const std::string files = fmt::format("cert={0}/server.pem&key={0}/server.key&ca={0}/ca.pem", certs);
    const auto tcp_server =
        PeerProcess::start({ctx.settings.server_binary, fmt::format("tcp://127.0.0.1:{}", tcp_port), "-l", "0"},
                           ctx.dir + "/tcp.log", -1, SIGINT);
    const auto tls_server = PeerProcess::start(
        {ctx.settings.server_binary, fmt::format("tls://127.0.0.1:{}?{}", tls_port, files), "-l", "0"},
        ctx.dir + "/tls.log", -1, SIGINT);
    if (!tcp_server || !tls_server || !wait_for_port(tcp_port) || !wait_for_port(tls_port)) {
        fmt::print(stderr, "tidewire did not start on tcp and tls\n");
        ctx.rows.push_back({"tls", "failed", "-", "-", "-", "-", "-"});
        return;
    }
    const std::uint16_t socat_port = free_port();
    const auto socat = start_socat_tls(socat_port, certs, "sh -c true", ctx.dir + "/socat-tls.log");
    if (!socat) fmt::print(stderr, "socat did not start on TLS\n");

    // socat's TLS listener fails the handshake of a client that offers a
    // session (it verifies client certificates without a session context),
    // so its client makes full handshakes; tidewire is measured both ways.
    TlsClientContext resuming(certs + "/client.pem", certs + "/client.key", certs + "/ca.pem", true);
    TlsClientContext full(certs + "/client.pem", certs + "/client.key", certs + "/ca.pem", false);
    const auto true_frame = command_frame("true");
    const Operation tcp_op = [&] { return tcp_true(tcp_port, true_frame); };
    const Operation tls_op = [&] { return tls_true(resuming, tls_port, true_frame); };
    const Operation full_op = [&] { return tls_true(full, tls_port, true_frame); };
    const Operation socat_op = [&] { return socat_tls_true(full, socat_port); };
    struct Contestant {
        const Operation* op;
        int threads;
        Run run;
    };
    std::vector<Contestant> contestants;
    for (const int threads : {1, 2}) {
        contestants.push_back({&tcp_op, threads, {}});
        contestants.push_back({&tls_op, threads, {}});
        contestants.push_back({&full_op, threads, {}});
        if (socat) contestants.push_back({&socat_op, threads, {}});
    }
    for (int round = 0; round < ctx.settings.rounds; ++round) {
        for (std::size_t k = 0; k < contestants.size(); ++k) {
            auto& c = contestants[(k + static_cast<std::size_t>(round)) % contestants.size()];
            c.run.add(timed_loop(c.threads, ctx.settings.slice, *c.op));
        }
    }
    auto find = [&](const Operation* op, int threads) -> const Run* {
        for (const auto& c : contestants)
            if (c.op == op && c.threads == threads) return &c.run;
        return nullptr;
    };
    for (const int threads : {1, 2}) {
        const std::string clients = threads == 1 ? "1 client" : "2 clients";
        const Run& tls = *find(&tls_op, threads);
        const Run& handshakes = *find(&full_op, threads);
        const Run& tcp = *find(&tcp_op, threads);
        report_failure("tidewire tls, " + clients, tls.failure);
        report_failure("tidewire tls, full handshakes, " + clients, handshakes.failure);
        report_failure("tidewire tcp, " + clients, tcp.failure);
        const std::string resumed_name = "exchanges/s `true` over tls, resumed, " + clients;
        const std::string full_name = "exchanges/s `true` over tls, full handshakes, " + clients;
        ctx.rows.push_back(compare(resumed_name, rate_text(tls), "tidewire over tcp", rate_text(tcp),
                                   tls.ok() && tcp.ok(), tls.per_second() / tcp.per_second(), 0.6));
        ctx.rows.push_back(compare(full_name, rate_text(handshakes), "tidewire over tcp", rate_text(tcp),
                                   handshakes.ok() && tcp.ok(), handshakes.per_second() / tcp.per_second(), 0));
        if (const Run* anchor = find(&socat_op, threads)) {
            report_failure("socat tls, " + clients, anchor->failure);
            ctx.rows.push_back(compare(full_name, rate_text(handshakes), "socat OPENSSL-LISTEN fork+EXEC",
                                       rate_text(*anchor), handshakes.ok() && anchor->ok(),
                                       handshakes.per_second() / anchor->per_second(), 1.0));
        }
    }

    // The server's CPU time per exchange, as in the cpu group: two turns each,
    // alternating, so drift falls on all of them.
    struct CpuTurns {
        const char* name;
        const Operation* op;
        pid_t pid;
        double seconds = 0;
        int exchanges = 0;
        std::string failure;
    };
    std::array<CpuTurns, 3> cpu{{{"tcp", &tcp_op, tcp_server->pid(), 0, 0, {}},
                                 {"tls, resumed", &tls_op, tls_server->pid(), 0, 0, {}},
                                 {"tls, full handshakes", &full_op, tls_server->pid(), 0, 0, {}}}};
    for (int turn = 0; turn < 2; ++turn) {
        for (auto& c : cpu) {
            const auto before = cpu_seconds(c.pid);
            for (int i = 0; i < ctx.settings.cpu_exchanges / 2 && c.failure.empty(); ++i)
                c.failure = (*c.op)().value_or("");
            const auto after = cpu_seconds(c.pid);
            if (!before || !after) c.failure = "its /proc entry is gone";
            if (!c.failure.empty()) continue;
            c.seconds += *after - *before;
            c.exchanges += ctx.settings.cpu_exchanges / 2;
        }
    }
    const auto micros = [](const CpuTurns& c) { return c.seconds / c.exchanges * 1e6; };
    for (const auto& c : cpu) report_failure(fmt::format("tidewire {} CPU", c.name), c.failure);
    for (std::size_t k = 1; k < cpu.size(); ++k) {
        const bool ok = cpu[0].failure.empty() && cpu[k].failure.empty();
        ctx.rows.push_back(compare(fmt::format("server CPU per `true` exchange over {} ({} sequential)", cpu[k].name,
                                               ctx.settings.cpu_exchanges),
                                   ok ? fmt::format("{:.0f} us", micros(cpu[k])) : "failed", "tidewire over tcp",
                                   ok ? fmt::format("{:.0f} us", micros(cpu[0])) : "failed", ok,
                                   ok ? micros(cpu[k]) / micros(cpu[0]) : 0, 0));
        if (k == 1) {
            // Lower is better here, which compare() does not know.
            ctx.rows.back().target = "<= 2x";
            ctx.rows.back().met = ok ? verdict(micros(cpu[k]) / micros(cpu[0]) <= 2.0) : "NO";
        }
    }

    // One transfer each, tls first and last, averaged.
    const std::uint64_t octets = ctx.settings.zero_octets;
    const std::string command = fmt::format("head -c {} /dev/zero", octets);
    const std::uint16_t socat_relay_port = free_port();
    const auto socat_relay = start_socat_tls(socat_relay_port, certs, command, ctx.dir + "/socat-tls.log");
    Run tls = relay_network(&resuming, tls_port, command, octets);
    const Run tcp = relay_network(nullptr, tcp_port, command, octets);
    Run anchor;
    if (socat_relay) anchor = relay_socat_tls(full, socat_relay_port, octets);
    tls.add(relay_network(&resuming, tls_port, command, octets));
    const std::string name = fmt::format("relay zeros over tls ({} MB), payload", octets / 1'000'000);
    report_failure("tidewire tls relay", tls.failure);
    report_failure("tidewire tcp relay", tcp.failure);
    ctx.rows.push_back(compare(name, mb_text(tls), "tidewire over tcp", mb_text(tcp), tls.ok() && tcp.ok(),
                               tls.mb_per_second() / tcp.mb_per_second(), 0.7));
    if (socat_relay) {
        report_failure("socat tls relay", anchor.failure);
        ctx.rows.push_back(compare(name, mb_text(tls), "socat OPENSSL-LISTEN fork+EXEC", mb_text(anchor),
                                   tls.ok() && anchor.ok(), tls.mb_per_second() / anchor.mb_per_second(), 1.0));
    }
}

// A client that relays zeros through tidewire until it is stopped, starting
// a new exchange whenever one ends, and checks every octet it reads.
class BulkStream {
public:
    BulkStream(std::function<Fd()> connect, std::uint64_t octets)
        : connect_(std::move(connect)), octets_(octets), thread_([this] { run(); }) {}
    BulkStream(const BulkStream&) = delete;
    BulkStream& operator=(const BulkStream&) = delete;
    ~BulkStream() { stop(); }

    // Payload octets read so far, over all its exchanges.
    [[nodiscard]] std::uint64_t received() const { return received_.load(std::memory_order_relaxed); }
    [[nodiscard]] bool failed() const { return failed_; }

    // Cuts the current exchange off and waits for the thread; what went wrong before, if anything.
    std::string stop() {
        {
            const std::lock_guard lock(mutex_);
            stopping_ = true;
            if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
        }
        if (thread_.joinable()) thread_.join();
        return failure_;
    }

private:
    void run() {
        const auto frame = command_frame(fmt::format("head -c {} /dev/zero", octets_));
        while (!failed_) {
            const Fd fd = connect_();
            if (!fd.valid()) return fail(fmt::format("connect: {}", std::strerror(errno)));
            {
                const std::lock_guard lock(mutex_);
                if (stopping_) return;
                fd_ = fd.get();
            }
            bool zeros = true;
            ExchangeOutcome outcome;
            if (write_all(fd.get(), frame)) {
                outcome = read_exchange(fd.get(), [&](std::span<const std::uint8_t> chunk) {
                    zeros = zeros && only_zeros(chunk);
                    received_.fetch_add(chunk.size(), std::memory_order_relaxed);
                });
            } else {
                outcome.failure = fmt::format("send: {}", std::strerror(errno));
            }
            bool stopped = false;
            {
                const std::lock_guard lock(mutex_);
                fd_ = -1;
                stopped = stopping_;
            }
            if (!zeros || outcome.stderr_octets != 0) return fail("read something other than zeros on stdout");
            // An exchange cut off by stop() ends wherever it was.
            if (stopped) return;
            if (!outcome.ok(0) || outcome.stdout_octets != octets_)
                return fail(fmt::format("{} octets of {}, exit {} {}", outcome.stdout_octets, octets_,
                                        outcome.exit_code.value_or(-999), outcome.failure));
        }
    }

    static bool only_zeros(std::span<const std::uint8_t> data) {
        static constexpr std::array<std::uint8_t, 4096> zeros{};
        for (std::size_t at = 0; at < data.size(); at += zeros.size()) {
            const std::size_t n = std::min(zeros.size(), data.size() - at);
            if (std::memcmp(data.data() + at, zeros.data(), n) != 0) return false;
        }
        return true;
    }

    void fail(std::string text) {
        failure_ = std::move(text);
        failed_ = true;
    }

    std::function<Fd()> connect_;
    std::uint64_t octets_;
    std::atomic<std::uint64_t> received_{0};
    std::atomic<bool> failed_{false};
    std::string failure_;  // written by the thread, read after join
    std::mutex mutex_;
    bool stopping_ = false;  // under mutex_, with fd_
    int fd_ = -1;
    std::thread thread_;  // last: it starts once the members above exist
};

// `true` exchanges of a third client while two bulk streams run through the
// same server, next to the spawn loop under the same two streams. Turns
// alternate, the order swapping each round, so drift falls on both.
void measure_fairness_on(Context& ctx, const std::string& transport, const std::function<Fd()>& connect,
                         const Operation& tw_op) {
    const std::string name = fmt::format("exchanges/s `true` under two bulk streams, {}", transport);
    const std::string bulk_name = fmt::format("two bulk streams, MB/s in all while `true` runs, {}", transport);
    const Operation spawn_op = spawn_true;
    std::vector<std::unique_ptr<BulkStream>> streams;
    for (int i = 0; i < 2; ++i) streams.push_back(std::make_unique<BulkStream>(connect, ctx.settings.zero_octets));
    auto total = [&] {
        std::uint64_t sum = 0;
        for (const auto& s : streams) sum += s->received();
        return sum;
    };
    auto any_failed = [&] {
        return std::any_of(streams.begin(), streams.end(), [](const auto& s) { return s->failed(); });
    };
    // Both streams at full speed before the first turn.
    auto warming = [&] {
        return std::any_of(streams.begin(), streams.end(), [](const auto& s) { return s->received() < 10'000'000; });
    };
    const auto warm_up = Clock::now() + 10s;
    while (!any_failed() && warming() && Clock::now() < warm_up) std::this_thread::sleep_for(10ms);
    std::string stream_failure;
    if (!any_failed() && warming()) stream_failure = "the streams did not reach 10 MB each within 10 s";

    Run tw;
    Run spawn;
    Run tw_bulk;  // the streams' octets and time during the tidewire turns
    Run spawn_bulk;
    for (int round = 0; round < ctx.settings.fairness_rounds && stream_failure.empty() && !any_failed(); ++round) {
        for (int k = 0; k < 2 && !any_failed(); ++k) {
            const bool tw_turn = (k + round) % 2 == 0;
            const std::uint64_t before = total();
            const auto start = Clock::now();
            const Run turn = timed_loop(1, ctx.settings.slice, tw_turn ? tw_op : spawn_op);
            Run bulk;
            bulk.seconds = seconds_since(start);
            bulk.octets = total() - before;
            (tw_turn ? tw : spawn).add(turn);
            (tw_turn ? tw_bulk : spawn_bulk).add(bulk);
        }
    }
    for (auto& s : streams) {
        const std::string failure = s->stop();
        if (stream_failure.empty()) stream_failure = failure;
    }
    report_failure("bulk stream, " + transport, stream_failure);
    report_failure("tidewire under bulk streams, " + transport, tw.failure);
    report_failure("spawn loop under bulk streams, " + transport, spawn.failure);
    if (!stream_failure.empty()) {
        ctx.rows.push_back({name, "failed", "spawn loop under the same two streams", "-", "-", ">= 0.85x", "NO"});
        ctx.rows.push_back({bulk_name, "failed", "-", "-", "-", "-", "-"});
        return;
    }
    ctx.rows.push_back(compare(name, rate_text(tw), "spawn loop under the same two streams", rate_text(spawn),
                               tw.ok() && spawn.ok(), tw.per_second() / spawn.per_second(), 0.85));
    ctx.rows.push_back(compare(bulk_name, mb_text(tw_bulk), "while the spawn loop runs", mb_text(spawn_bulk),
                               tw_bulk.ok() && spawn_bulk.ok(), tw_bulk.mb_per_second() / spawn_bulk.mb_per_second(),
                               0));
}

// On the server's Unix socket, then on a second server on TCP.
void measure_fairness(Context& ctx) {
    const auto true_frame = command_frame("true");
    measure_fairness_on(
        ctx, "unix", [&] { return connect_unix(ctx.server_socket); },
        [&] { return tidewire_true(ctx.server_socket, true_frame); });

    const std::uint16_t port = free_port();
    const auto tcp_server =
        PeerProcess::start({ctx.settings.server_binary, fmt::format("tcp://127.0.0.1:{}", port), "-l", "0"},
                           ctx.dir + "/fairness-tcp.log", -1, SIGINT);
    if (!tcp_server || !wait_for_port(port)) {
        fmt::print(stderr, "tidewire did not start on tcp\n");
        ctx.rows.push_back(
            {"exchanges/s `true` under two bulk streams, tcp", "failed", "-", "-", "-", ">= 0.85x", "NO"});
        ctx.rows.push_back({"two bulk streams, MB/s in all while `true` runs, tcp", "failed", "-", "-", "-", "-", "-"});
        return;
    }
    measure_fairness_on(
        ctx, "tcp", [&] { return connect_tcp(port); }, [&] { return tcp_true(port, true_frame); });
}

// Exchanges of `true` under an access policy of 1,000 rules, the one that
// allows them last, next to the same server without a policy: what the
// decision (and the peer's identity, looked up for every connection) costs.
void measure_policy(Context& ctx) {
    const std::string policy = ctx.dir + "/allow";
    {
        std::ofstream out(policy);
        for (int i = 0; i < 999; ++i) out << "unix-group=nobody-of-" << i << " *\n";
        out << "unix-uid=" << ::geteuid() << " *\n";
    }
    ::chmod(policy.c_str(), 0644);
    const std::string socket = ctx.dir + "/policy.sock";
    const auto server = PeerProcess::start({ctx.settings.server_binary, "unix://" + socket, "-l", "0", "-a", policy},
                                           ctx.dir + "/policy.log", -1, SIGINT);
    if (!server || !wait_for_listener(socket, 5000ms)) {
        fmt::print(stderr, "tidewire did not start with a policy\n");
        ctx.rows.push_back({"exchanges/s `true` under a 1,000-rule policy", "failed", "-", "-", "-", "-", "-"});
        return;
    }
    const auto true_frame = command_frame("true");
    const Operation with_policy = [&] { return tidewire_true(socket, true_frame); };
    const Operation without = [&] { return tidewire_true(ctx.server_socket, true_frame); };
    Run with_run;
    Run without_run;
    for (int round = 0; round < ctx.settings.rounds; ++round) {
        if (round % 2 == 0) {
            with_run.add(timed_loop(1, ctx.settings.slice, with_policy));
            without_run.add(timed_loop(1, ctx.settings.slice, without));
        } else {
            without_run.add(timed_loop(1, ctx.settings.slice, without));
            with_run.add(timed_loop(1, ctx.settings.slice, with_policy));
        }
    }
    report_failure("tidewire with a policy", with_run.failure);
    ctx.rows.push_back(compare("exchanges/s `true` under a 1,000-rule policy, 1 client", rate_text(with_run),
                               "the same server without one", rate_text(without_run), with_run.ok() && without_run.ok(),
                               with_run.per_second() / without_run.per_second(), 0.95));
}

struct Group {
    std::string_view name;
    void (*measure)(Context&);
};
constexpr std::array<Group, 8> groups{{
    {"exchanges", measure_exchanges},
    {"cpu", measure_cpu},
    {"relay", measure_relays},
    {"cat", measure_cat},
    {"tls", measure_tls},
    {"fairness", measure_fairness},
    {"policy", measure_policy},
    {"idle", measure_idle},
}};

// The one-minute load average: on a shared machine it says how far to trust the absolute figures.
std::string load_average() {
    std::ifstream in("/proc/loadavg");
    std::string one_minute;
    in >> one_minute;
    return one_minute.empty() ? "unknown" : one_minute;
}

int usage(const char* program, int status) {
    fmt::print(status == 0 ? stdout : stderr,
               "Usage: {} [--quick] [--only GROUP] [--server PATH]\n"
               "Runs tidewire and its baselines side by side and prints one table.\n"
               "  --quick        one short round and smaller transfers (about ten seconds)\n"
               "  --only GROUP   one group of measurements: exchanges, cpu, relay, cat, tls, fairness, policy or idle\n"
               "  --server PATH  the tidewire binary (default: {})\n",
               program, TIDEWIRE_SERVER_BINARY);
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    // The CPU measurement runs the minimal daemon as a process of its own.
    if (argc == 3 && std::string_view(argv[1]) == "--minimal-daemon") {
        const auto daemon = MinimalDaemon::start(argv[2]);
        if (!daemon) return 1;
        for (;;) ::pause();
    }
    bool quick = false;
    std::string only;
    std::string server_binary = TIDEWIRE_SERVER_BINARY;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--quick") {
            quick = true;
        } else if (arg == "--only" && i + 1 < argc) {
            only = argv[++i];
        } else if (arg == "--server" && i + 1 < argc) {
            server_binary = argv[++i];
        } else if (arg == "--help" || arg == "-h") {
            return usage(argv[0], 0);
        } else {
            return usage(argv[0], 2);
        }
    }
    if (!only.empty() && std::none_of(groups.begin(), groups.end(), [&](const Group& g) { return g.name == only; }))
        return usage(argv[0], 2);

    Context ctx;
    ctx.settings = quick ? quick_settings() : Settings{};
    ctx.settings.server_binary = server_binary;
    ::signal(SIGPIPE, SIG_IGN);
    ctx.descriptor_limit = raise_descriptor_limit();

    char dir_template[] = "/tmp/tidewire-bench-XXXXXX";
    if (::mkdtemp(dir_template) == nullptr) {
        fmt::print(stderr, "mkdtemp: {}\n", std::strerror(errno));
        return 1;
    }
    ctx.dir = dir_template;
    struct RemoveDir {
        std::string path;
        ~RemoveDir() {
            std::error_code ignored;
            std::filesystem::remove_all(path, ignored);
        }
    } remove_dir{ctx.dir};

    const std::string load_before = load_average();
    fmt::print(stderr, "tidewire peer comparison{}: exchanges in {} rounds of {} ms per contestant...\n",
               quick ? " (quick)" : "", ctx.settings.rounds, ctx.settings.slice.count());
    {
        ctx.server_socket = ctx.dir + "/tidewire.sock";
        const auto server = PeerProcess::start({ctx.settings.server_binary, "unix://" + ctx.server_socket, "-l", "0"},
                                               ctx.dir + "/tidewire.log", -1, SIGINT);
        if (!server || !wait_for_listener(ctx.server_socket, 5000ms)) {
            fmt::print(stderr, "tidewire did not start from {}\n", ctx.settings.server_binary);
            return 1;
        }
        ctx.server_pid = server->pid();
        for (const auto& group : groups) {
            // The idle connections get a server of their own, started fresh.
            if (group.name != "idle" && (only.empty() || only == group.name)) group.measure(ctx);
        }
    }
    if (only.empty() || only == "idle") measure_idle(ctx);

    fmt::print("\n");
    print_table(ctx.rows);
    fmt::print("\n{} CPUs, load average {} before and {} after the run.\n", std::thread::hardware_concurrency(),
               load_before, load_average());
    const bool failed = std::any_of(ctx.rows.begin(), ctx.rows.end(), [](const Row& r) {
        return r.tidewire == "failed" || r.baseline_value == "failed";
    });
    const bool all_met = std::none_of(ctx.rows.begin(), ctx.rows.end(), [](const Row& r) { return r.met == "NO"; });
    fmt::print("{}\n", failed    ? "Some measurements failed (see above)."
                       : all_met ? "All targets met."
                                 : "Some targets missed (NO above).");
    return failed ? 1 : 0;
}
