// Micro-benchmarks of the relay's hot path: encoding, decoding and cutting Stdout frames.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>

#include "tidewire/protocol/frame_cutter.hpp"
#include "tidewire/protocol/protocol.hpp"

namespace {

using tidewire::protocol::Bytes;
using tidewire::protocol::data_message_size;
using tidewire::protocol::DataKind;
using tidewire::protocol::decode_message;
using tidewire::protocol::encode_data_message;
using tidewire::protocol::encode_message;
using tidewire::protocol::FrameCutter;
using tidewire::protocol::Protocol;
using tidewire::protocol::Stdout;

// The relay's chunk size.
constexpr std::size_t chunk_size = 1024;

// Argument 0: zeros (one octet each on the wire); 1: random octets (mostly
// two, mixed); 2: lines of text, as most command output is (two each).
Bytes chunk(std::int64_t kind) {
    Bytes data(chunk_size, 0);
    std::mt19937 random(42);
    if (kind == 1) {
        std::uniform_int_distribution<int> octet(0, 255);
        for (auto& value : data) value = static_cast<std::uint8_t>(octet(random));
    } else if (kind == 2) {
        std::uniform_int_distribution<int> letter('a', 'z');
        for (std::size_t i = 0; i < data.size(); ++i) {
            data[i] = static_cast<std::uint8_t>(i % 64 == 63 ? '\n' : i % 8 == 7 ? ' ' : letter(random));
        }
    }
    return data;
}

void encode_stdout(benchmark::State& state) {
    const Bytes data = chunk(state.range(0));
    Bytes out;
    for (auto _ : state) {
        out.clear();  // the writer's buffer is reused, so only the first round allocates
        encode_data_message(DataKind::stdout_data, data, out);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * chunk_size));
}
BENCHMARK(encode_stdout)->ArgName("data")->Arg(0)->Arg(1)->Arg(2);

void decode_stdout(benchmark::State& state) {
    const Bytes body = encode_message(Protocol{Stdout{chunk(state.range(0))}});
    for (auto _ : state) {
        auto message = decode_message(body);
        benchmark::DoNotOptimize(message);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * chunk_size));
}
BENCHMARK(decode_stdout)->ArgName("data")->Arg(0)->Arg(1)->Arg(2);

// A stream of Stdout frames cut and decoded as the frame reader does, fed in
// reads of up to 64 KiB.
void cut_stdout_frames(benchmark::State& state) {
    constexpr std::size_t frames = 1000;
    constexpr std::size_t read_size = 64 * 1024;
    const Bytes data = chunk(state.range(0));
    Bytes stream;
    for (std::size_t i = 0; i < frames; ++i) {
        const std::size_t size = data_message_size(DataKind::stdout_data, data);
        for (int shift = 24; shift >= 0; shift -= 8) stream.push_back(static_cast<std::uint8_t>(size >> shift));
        encode_data_message(DataKind::stdout_data, data, stream);
    }
    for (auto _ : state) {
        FrameCutter cutter;
        std::size_t messages = 0;
        std::size_t at = 0;
        while (at < stream.size()) {
            const auto space = cutter.free_space();
            const std::size_t n = std::min({space.size(), read_size, stream.size() - at});
            std::memcpy(space.data(), stream.data() + at, n);
            cutter.commit(n);
            at += n;
            while (auto result = cutter.next()) {
                messages += std::holds_alternative<Protocol>(*result);
            }
        }
        if (messages != frames) state.SkipWithError("frames lost");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
}
BENCHMARK(cut_stdout_frames)->ArgName("data")->Arg(0)->Arg(1)->Arg(2);

}  // namespace

BENCHMARK_MAIN();
