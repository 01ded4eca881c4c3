// What delivery ids cost without Redis, on the service's own table: taking a
// new id and finding a duplicate in a full table (100,000 ids), from one
// thread or several at once (one lock for every loop), and the heap bytes
// the full table holds per id, for ids of a forge's UUID (36 bytes) and of
// the longest taken (128).
//
//   delivery_bench [Google Benchmark flags]
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <string>
#include <vector>

#include "webhook/delivery_id.hpp"

namespace {

using namespace relay;

std::string idOfLength(std::size_t n, std::size_t length) {
    std::string id = std::to_string(n);
    id.resize(length, 'x');
    return id;
}

// One table for each benchmark run, filled to its bound before the timing.
RecentDeliveries* fullTable(std::size_t length) {
    auto* table = new RecentDeliveries();
    auto now = RecentDeliveries::Clock::now();
    for (std::size_t i = 0; i < recentDeliveriesKept; ++i) table->take(idOfLength(i, length), now);
    return table;
}

// Every take is of a new id, and so drops the oldest.
void takeNew(benchmark::State& state) {
    static RecentDeliveries* table = nullptr;
    if (state.thread_index() == 0) table = fullTable(36);
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < 4096; ++i)
        ids.push_back(idOfLength(recentDeliveriesKept * (2 + state.thread_index()) + i, 36));
    std::size_t next = 0;
    for (auto _ : state) {
        ids[next % ids.size()][35] = static_cast<char>('a' + (next / ids.size()) % 26);
        benchmark::DoNotOptimize(table->take(ids[next % ids.size()], RecentDeliveries::Clock::now()));
        ++next;
    }
    if (state.thread_index() == 0) delete table;
}
BENCHMARK(takeNew)->Threads(1)->Threads(4)->Threads(8);

// Every take finds the id there: a retried delivery.
void findDuplicate(benchmark::State& state) {
    static RecentDeliveries* table = nullptr;
    if (state.thread_index() == 0) table = fullTable(36);
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < 4096; ++i) ids.push_back(idOfLength(i * 24 + state.thread_index(), 36));
    std::size_t next = 0;
    for (auto _ : state) benchmark::DoNotOptimize(table->take(ids[next++ % ids.size()], RecentDeliveries::Clock::now()));
    if (state.thread_index() == 0) delete table;
}
BENCHMARK(findDuplicate)->Threads(1)->Threads(4)->Threads(8);

// Heap bytes of the full table, per id.
void fullTableMemory(benchmark::State& state) {
    const auto length = static_cast<std::size_t>(state.range(0));
    double perId = 0;
    for (auto _ : state) {
        std::size_t before = mallinfo2().uordblks;
        RecentDeliveries* table = fullTable(length);
        perId = static_cast<double>(mallinfo2().uordblks - before) / static_cast<double>(recentDeliveriesKept);
        delete table;
    }
    state.counters["bytes_per_id"] = perId;
    state.counters["table_MiB"] = perId * static_cast<double>(recentDeliveriesKept) / (1024.0 * 1024.0);
}
BENCHMARK(fullTableMemory)->Arg(36)->Arg(128)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
