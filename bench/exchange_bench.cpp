// The command exchange alone, over socket pairs: exchanges per second and relay throughput.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <future>
#include <string>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/local/connect_pair.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/strand.hpp>
#include <benchmark/benchmark.h>

#include "tidewire/server/exchange/exchange.hpp"
#include "tidewire/server/daemon/log.hpp"
#include "tidewire/protocol/frame_cutter.hpp"
#include "tidewire/protocol/protocol.hpp"

using namespace tidewire;
using Socket = asio::local::stream_protocol::socket;

namespace {

// The server side runs on worker threads, as in the daemon.
class Server {
public:
    Server() : guard_(asio::make_work_guard(ctx_)) {
        log::install(log::Settings{log::Level::error, false, 1});
        for (auto& t : threads_) t = std::thread([this] { ctx_.run(); });
    }
    ~Server() {
        guard_.reset();
        ctx_.stop();
        for (auto& t : threads_) t.join();
    }

    // Starts an exchange on a new socket pair; returns the client's descriptor.
    int start() {
        auto strand = asio::make_strand(ctx_);
        Socket server(strand);
        Socket client(ctx_);
        asio::local::connect_pair(server, client);
        asio::co_spawn(strand, command_exchange(std::move(server), 0), asio::detached);
        return client.release();
    }

private:
    asio::io_context ctx_;
    asio::executor_work_guard<asio::io_context::executor_type> guard_;
    std::thread threads_[2];
};

// A blocking client: sends the command, then reads until the server closes.
// Returns the number of Stdout octets received.
std::size_t run_blocking(int fd, const std::string& command) {
    protocol::Bytes frame(4);
    protocol::encode_message(protocol::Command{command, std::nullopt}, frame);
    const auto size = frame.size() - 4;
    frame[0] = 0, frame[1] = static_cast<std::uint8_t>(size >> 16), frame[2] = static_cast<std::uint8_t>(size >> 8),
    frame[3] = static_cast<std::uint8_t>(size);
    (void)::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
    protocol::FrameCutter cutter;
    std::size_t received = 0;
    for (;;) {
        while (auto result = cutter.next()) {
            auto* message = std::get_if<protocol::Protocol>(&*result);
            if (!message) {
                ::close(fd);
                return received;
            }
            if (auto* out = std::get_if<protocol::Stdout>(message)) received += out->data.size();
        }
        auto space = cutter.free_space();
        const ssize_t n = ::recv(fd, space.data(), space.size(), 0);
        cutter.commit(n > 0 ? static_cast<std::size_t>(n) : 0);
    }
}

void BM_ExchangeTrue(benchmark::State& state) {
    Server server;
    for (auto _ : state) benchmark::DoNotOptimize(run_blocking(server.start(), "true"));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ExchangeTrue)->UseRealTime()->MinTime(3.0);

void BM_RelayZeros(benchmark::State& state) {
    Server server;
    std::size_t total = 0;
    for (auto _ : state) total += run_blocking(server.start(), "head -c 100000000 /dev/zero");
    state.SetBytesProcessed(static_cast<std::int64_t>(total));
}
BENCHMARK(BM_RelayZeros)->UseRealTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
