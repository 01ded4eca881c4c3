#pragma once
// A stream worker: one process, one epoll loop, holding its share of the
// event streams. It opens them a bounded number at a time, counts a stream as
// established at the first event or comment after a 200 head (our greeting,
// nchan's ": hi"), and records every stamped event it receives: latency from
// the stamp's send time, per-stream order, and per-sequence counts so that
// the coordinator learns when an event has reached every live stream.
// Resuming streams open with Last-Event-ID (or ?lastEventId=) and must get
// every event after the resume point, in order, each once: any other event
// breaks the stream's run, and a stream is complete once its run reaches the
// last event posted.
//
// Pipe protocol with the coordinator (one line each):
//   worker -> coordinator: "ready <greeted> <failed>", "done <seq>",
//                          (with topics, "done" once the live readers of t0 have it)
//                          "report <fields>|<latency>|<client delay>|<greeted per target>"
//   coordinator -> worker: "mark" (start of the measured window),
//                          "expect <seq>", "report" (then the worker exits)
#include <cstdint>
#include <string>
#include <vector>

#include <netinet/in.h>

namespace loadclient {

struct WorkerConfig {
    // Stream with global index i goes to targets[i % targets.size()].
    std::vector<sockaddr_in> targets;
    std::uint32_t firstStream = 0;  // global index, picks the source address and the target
    std::uint32_t streams = 0;
    sockaddr_in firstSource{};
    std::uint32_t sources = 1;      // firstSource ... firstSource + (sources - 1)
    std::uint32_t maxSeq = 0;
    std::uint32_t connectBatch = 256;
    std::uint64_t greetTimeoutNs = 0;
    // Resuming streams: the id each opens with (empty: a live stream), sent
    // as the Last-Event-ID field or, with `resumeInQuery`, as ?lastEventId=;
    // the sequence number of that event, and of the last event posted.
    std::string lastEventId;
    bool resumeInQuery = false;
    std::uint32_t resumeFromSeq = 0;
    std::uint32_t lastPostedSeq = 0;
    // Above 0: stream i reads topic t<i % topics>; the events go to t0.
    std::uint32_t topics = 0;
    int commandFd = -1;
    int reportFd = -1;
};

// Runs until the coordinator asks for the report or goes away; returns the
// process exit status.
int runWorker(const WorkerConfig& config);

}  // namespace loadclient
