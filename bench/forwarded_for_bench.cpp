// What naming the sender behind trusted proxies costs: X-Forwarded-For read
// from the right for headers of 1, 4 and 32 elements (the most read) and one
// of a client's 32 elements in front of its proxy's, with the heap
// allocations per header counted by a replaced operator new (0 is the aim:
// each element is parsed from a copy on the stack).
//
//   forwarded_for_bench
#include <benchmark/benchmark.h>

#include <string>

#include "counting_new.hpp"
#include "http/forwarded_for.hpp"

using bench_support::allocations;

namespace {

namespace ip = boost::asio::ip;

struct Header {
    const char* what;
    std::string text;
};

std::string chain(const char* prefix, int count) {
    std::string text;
    for (int i = 1; i <= count; ++i) text += (text.empty() ? "" : ", ") + std::string(prefix) + std::to_string(i);
    return text;
}

const Header& header(int which) {
    static const Header headers[] = {
        {"1 element", "203.0.113.7"},
        {"4 elements, 3 proxies", "203.0.113.7, " + chain("10.0.0.", 3)},
        {"32 proxies", chain("10.0.0.", 32)},
        {"32 forged in front of the proxy's", chain("198.51.100.", 32) + ", 203.0.113.7"},
        {"IPv6, 2 proxies", "2001:db8::7, fd00::1, fd00::2"},
    };
    return headers[which];
}

void ForwardedSender(benchmark::State& state) {
    const Header& forwarded = header(static_cast<int>(state.range(0)));
    const relay::TrustedProxies trusted = *relay::parseTrustedProxies("127.0.0.1, 10.0.0.0/8, ::1, fd00::/8");
    const ip::address peer = ip::make_address("127.0.0.1");
    unsigned long long before = allocations.load(std::memory_order_relaxed);
    for (auto _ : state) {
        auto sender = relay::forwardedSender(peer, forwarded.text, trusted);
        benchmark::DoNotOptimize(sender);
    }
    unsigned long long counted = allocations.load(std::memory_order_relaxed) - before;
    state.counters["allocs/header"] = static_cast<double>(counted) / static_cast<double>(state.iterations());
    state.SetLabel(forwarded.what);
}

BENCHMARK(ForwardedSender)->DenseRange(0, 4);

}  // namespace

BENCHMARK_MAIN();
