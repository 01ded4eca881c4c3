// What a log line costs the thread that logs it, from 1 to 8 threads at
// once, into /dev/null (the cost of the descriptor itself left out): each
// thread an event loop that gathers its lines and hands them on once a
// turn (as the service's loops do), or a thread that logs line by line; the
// lines written by the thread itself (no writer, the unit tests' way, which
// was the service's before the log writer) or handed to the log writer's
// buffer. A turn here is 16 lines, the accepted-webhook line's size.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>

#include "base/log.hpp"

namespace {

constexpr int linesPerTurn = 16;
const std::string line =
    "Received webhook: status=success, url=https://ci.example.org/job/1, took=12ms";

std::unique_ptr<relay::LogWriter> writer;

void startWriter(const benchmark::State&) { writer = std::make_unique<relay::LogWriter>(); }
void stopWriter(const benchmark::State&) { writer.reset(); }

// Lines the writer's buffer had no room for while the benchmark ran: the
// writer did not keep up, and those lines cost less.
void countDropped(benchmark::State& state, std::uint64_t before) {
    if (state.thread_index() == 0) state.counters["dropped"] = static_cast<double>(relay::logLinesDropped() - before);
}

void gathered(benchmark::State& state) {
    std::uint64_t before = relay::logLinesDropped();
    boost::asio::io_context loop;
    relay::LogGathering gathering(loop);
    for (auto _ : state) {
        for (int i = 0; i < linesPerTurn; ++i) relay::logLine(line);
        loop.poll();  // the turn ends: its lines are handed on
        loop.restart();
    }
    state.SetItemsProcessed(state.iterations() * linesPerTurn);
    countDropped(state, before);
}

void lineByLine(benchmark::State& state) {
    std::uint64_t before = relay::logLinesDropped();
    for (auto _ : state)
        for (int i = 0; i < linesPerTurn; ++i) relay::logLine(line);
    state.SetItemsProcessed(state.iterations() * linesPerTurn);
    countDropped(state, before);
}

BENCHMARK(gathered)->Name("gathered/written_by_the_loop")->ThreadRange(1, 8)->UseRealTime();
BENCHMARK(gathered)->Name("gathered/to_the_writer")->ThreadRange(1, 8)->UseRealTime()->Setup(startWriter)->Teardown(stopWriter);
BENCHMARK(lineByLine)->Name("line_by_line/written_by_the_thread")->ThreadRange(1, 8)->UseRealTime();
BENCHMARK(lineByLine)->Name("line_by_line/to_the_writer")->ThreadRange(1, 8)->UseRealTime()->Setup(startWriter)->Teardown(stopWriter);

}  // namespace

int main(int argc, char** argv) {
    relay::setLogDescriptor(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
