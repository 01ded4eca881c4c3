// The costs replay adds, on the service's own code: building a frame with
// an id beside one without, appending to the retained window (bound by its
// count, or by its bytes), the memory
// each retained event holds, and gathering the retained events a resuming
// stream is written.
//
//   replay_bench [Google Benchmark flags]
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <string>

#include "sse/event_frame.hpp"
#include "sse/replay_window.hpp"

namespace {

using namespace relay;

// A result event as the service sends it, of typical size.
const std::string eventText =
    R"({"content":"All green","status":"passed","timestamp":"2026-12-20T10:15:04+01:00","took":"12s","type":"result","url":"https://ci.example/run/7"})";
const std::string idPrefix = processIdPrefix();

// The count alone binds: what the window cost before it had a byte bound.
const ReplayBounds countOnly{.bytes = std::numeric_limits<std::size_t>::max()};

SharedFrame stampedFrame(std::uint64_t sequence) {
    auto frame = std::make_shared<EventFrame>(eventText, EventFrame::IdRoom{});
    frame->stamp(idPrefix, sequence);
    return frame;
}

void plainFrame(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(std::make_shared<const EventFrame>(eventText));
}
BENCHMARK(plainFrame);

void frameWithId(benchmark::State& state) {
    std::uint64_t sequence = 0;
    for (auto _ : state) benchmark::DoNotOptimize(stampedFrame(++sequence));
}
BENCHMARK(frameWithId);

// One event per batch, the window full: the steady state of a busy service.
// Each iteration builds the frame with its id, appends it (the oldest frame
// is freed as its block leaves) and takes the view a fan-out hands out; less
// frameWithId, that is what the window costs.
void frameIntoFullWindow(benchmark::State& state) {
    ReplayWindow window(static_cast<std::size_t>(state.range(0)), idPrefix, countOnly);
    std::uint64_t sequence = 0;
    for (std::int64_t i = 0; i < state.range(0); ++i) window.append(FrameBatch{stampedFrame(++sequence)});
    FrameBatch batch(1);
    for (auto _ : state) {
        batch[0] = stampedFrame(++sequence);
        window.append(batch);
        benchmark::DoNotOptimize(window.view());
    }
}
BENCHMARK(frameIntoFullWindow)->Arg(10'000)->Arg(1'000'000);

// The same with the byte bound binding: 1,000,000 events allowed, and the
// bound (in KiB) holds far fewer (an event frame is about 190 bytes).
void frameIntoByteBoundWindow(benchmark::State& state) {
    const auto bound = static_cast<std::size_t>(state.range(0)) << 10;
    ReplayWindow window(maxRetainedEvents, idPrefix, {.bytes = bound});
    std::uint64_t sequence = 0;
    while (window.retained().bytes + 200 < bound) window.append(FrameBatch{stampedFrame(++sequence)});
    FrameBatch batch(1);
    for (auto _ : state) {
        batch[0] = stampedFrame(++sequence);
        window.append(batch);
        benchmark::DoNotOptimize(window.view());
    }
    state.counters["retained"] = static_cast<double>(window.retained().events);
}
BENCHMARK(frameIntoByteBoundWindow)->Arg(64)->Arg(64 << 10);

// Heap bytes held per retained event (frame, its control block, its slot),
// counted by the allocator over a full window.
void memoryPerRetainedEvent(benchmark::State& state) {
    const auto capacity = static_cast<std::size_t>(state.range(0));
    double perEvent = 0;
    for (auto _ : state) {
        std::size_t before = mallinfo2().uordblks;
        {
            ReplayWindow window(capacity, idPrefix, countOnly);
            for (std::uint64_t sequence = 1; sequence <= capacity; ++sequence)
                window.append(FrameBatch{stampedFrame(sequence)});
            perEvent = static_cast<double>(mallinfo2().uordblks - before) / static_cast<double>(capacity);
        }
    }
    state.counters["bytes_per_event"] = perEvent;
    state.counters["text_bytes"] = static_cast<double>(eventText.size());
}
BENCHMARK(memoryPerRetainedEvent)->Arg(100'000)->Iterations(1)->Unit(benchmark::kMillisecond);

// What a stream resuming 1,000 events back costs its loop before the write:
// the frames gathered from the window.
void gatherForResume(benchmark::State& state) {
    constexpr std::uint64_t retained = 10'000, resumed = 1'000;
    ReplayWindow window(retained, idPrefix, countOnly);
    for (std::uint64_t sequence = 1; sequence <= retained; ++sequence) window.append(FrameBatch{stampedFrame(sequence)});
    WindowView view = window.view();
    for (auto _ : state) {
        FrameBatch batch;
        batch.reserve(resumed);
        for (std::uint64_t sequence = retained - resumed + 1; sequence <= retained; ++sequence)
            batch.push_back(view.frame(sequence));
        benchmark::DoNotOptimize(batch.data());
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(resumed));
}
BENCHMARK(gatherForResume);

}  // namespace

BENCHMARK_MAIN();
