#pragma once
// A stream worker: one process, one epoll loop, holding its share of the
// event streams. It opens them a bounded number at a time, counts a stream as
// established at the first event or comment after a 200 head (our greeting,
// nchan's ": hi"), and records every stamped event it receives: latency from
// the stamp's send time, per-stream order, and per-sequence counts so that
// the coordinator learns when an event has reached every live stream.
//
// Pipe protocol with the coordinator (one line each):
//   worker -> coordinator: "ready <greeted> <failed>", "done <seq>",
//                          "report <fields>|<latency>|<client delay>"
//   coordinator -> worker: "mark" (start of the measured window),
//                          "expect <seq>", "report" (then the worker exits)
#include <cstdint>
#include <string>

#include <netinet/in.h>

namespace loadclient {

struct WorkerConfig {
    sockaddr_in target{};
    std::string hostHeader;
    std::uint32_t firstStream = 0;  // global index, picks the source address
    std::uint32_t streams = 0;
    std::uint32_t sources = 1;      // 127.0.0.2 ... 127.0.0.(1 + sources)
    std::uint32_t maxSeq = 0;
    std::uint32_t connectBatch = 256;
    std::uint64_t greetTimeoutNs = 0;
    int commandFd = -1;
    int reportFd = -1;
};

// Runs until the coordinator asks for the report or goes away; returns the
// process exit status.
int runWorker(const WorkerConfig& config);

}  // namespace loadclient
