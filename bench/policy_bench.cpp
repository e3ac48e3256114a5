// Micro-benchmark of the access policy's decision: a thousand rules, scanned to the last, per connection.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include <fmt/format.h>

#include "tidewire/server/policy/policy.hpp"

namespace {

std::atomic<std::int64_t> allocations{0};

}  // namespace

// Counted, so the benchmark shows that a decision allocates nothing. GCC 12
// pairs these with the library's own operators once it inlines them into
// the benchmarks' registration, and warns wrongly of a mismatch.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void* operator new(std::size_t size) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
    throw std::bad_alloc();
}
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }

namespace {

using tidewire::AccountNames;
using tidewire::AltName;
using tidewire::CertificatePeer;
using tidewire::PeerIdentity;
using tidewire::Policy;
using tidewire::TcpPeer;
using tidewire::UnixPeer;

// 999 rules of every kind that the peers below miss, then the one that allows.
Policy thousand_rules(const std::string& last) {
    std::string text;
    for (int i = 0; i < 999; ++i) {
        switch (i % 7) {
            case 0: text += fmt::format("cert-cn=team-{}-* deploy:deploy www-data\n", i); break;
            case 1: text += fmt::format("cert-san=host{}.example.org *\n", i); break;
            case 2: text += fmt::format("cert-fingerprint=sha256:{:064x} backup\n", i); break;
            case 3: text += fmt::format("unix-group=group{} self\n", i); break;
            case 4: text += fmt::format("unix-user=user{}* self ci-*\n", i); break;
            case 5: text += fmt::format("tcp-from=10.{}.0.0/16 nobody:nogroup\n", i % 256); break;
            default: text += fmt::format("any account{}:group{}\n", i, i); break;
        }
    }
    text += last + "\n";
    return std::move(Policy::parse(text)).value();
}

void decide(benchmark::State& state, const Policy& policy, const PeerIdentity& peer, const AccountNames& requested) {
    const std::int64_t before = allocations.load();
    for (auto _ : state) {
        auto line = policy.allowing_line(peer, requested);
        benchmark::DoNotOptimize(line);
    }
    state.counters["allocations_per_decision"] =
        benchmark::Counter(static_cast<double>(allocations.load() - before), benchmark::Counter::kAvgIterations);
}

void tls_peer_last_rule(benchmark::State& state) {
    const Policy policy = thousand_rules("cert-cn=alice root");
    CertificatePeer peer{"alice", {{AltName::Kind::dns, "alice.example.org"}, {AltName::Kind::email, "a@b.c"}}, {}};
    decide(state, policy, peer, {"root", "root"});
}
BENCHMARK(tls_peer_last_rule);

void unix_peer_last_rule(benchmark::State& state) {
    const Policy policy = thousand_rules("unix-user=* self");
    const UnixPeer peer{1000, 1000, "alice", "alice", {"adm", "sudo", "docker", "plugdev"}};
    decide(state, policy, peer, {"alice", "alice"});
}
BENCHMARK(unix_peer_last_rule);

void tcp_peer_refused(benchmark::State& state) {
    const Policy policy = thousand_rules("tcp-from=192.168.0.0/16 nobody:nogroup");
    const TcpPeer peer{asio::ip::make_address("::ffff:172.16.0.1"), 40000};
    decide(state, policy, peer, {"root", "root"});
}
BENCHMARK(tcp_peer_refused);

}  // namespace

BENCHMARK_MAIN();
