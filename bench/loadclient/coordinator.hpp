#pragma once
// The coordinating process: forks the stream workers, posts the webhooks
// itself, paces the workload, reads the server's memory and CPU from /proc
// and prints one JSON line with the figures of the run.
#include <cstdint>
#include <string>
#include <vector>

namespace loadclient {

enum class Mode { idle, fanout, burst, resume };

struct Options {
    Mode mode = Mode::idle;
    std::string host = "127.0.0.1";     // one address, or several split by commas
    std::uint16_t port = 0;
    std::string source = "127.0.0.2";   // first source address
    std::uint32_t streams = 0;
    std::uint32_t procs = 0;            // 0: enough for 9,000 streams each
    std::uint32_t sources = 0;          // 0: one per 10,000 streams, at least 2
    std::vector<int> serverPids;        // summed: the instances of a cluster
    std::uint32_t greetTimeoutMs = 30'000;
    std::uint32_t settleMs = 1'000;
    std::uint32_t connectBatch = 256;
    // fanout
    std::uint32_t events = 20;
    std::uint32_t pauseMs = 20;
    std::uint32_t eventTimeoutMs = 3'000;
    // Above 0 (a server with WEBHOOK_SSE_TOPICS=1): stream i reads the topic
    // t<i % topics> and the events are posted to t0, so only its readers
    // count as the streams each event must reach.
    std::uint32_t topics = 0;
    // burst
    std::uint32_t rate = 1'000;
    double seconds = 10;
    std::uint32_t posters = 32;
    std::uint32_t drainMs = 2'000;
    // resume: events posted first (one at a time, in order), how far back the
    // resuming streams start, and whether they name the id in the query
    // rather than in Last-Event-ID
    std::uint32_t fill = 10'000;
    std::uint32_t back = 1'000;
    bool resumeInQuery = false;
    std::uint32_t resumeTimeoutMs = 60'000;
    // every run ends by itself within this
    std::uint32_t maxSeconds = 600;
};

int runCoordinator(const Options& options);

}  // namespace loadclient
