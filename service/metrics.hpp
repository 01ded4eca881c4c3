#pragma once
// What the admin port's /metrics tells: what the binary is (build_info), the
// service's own per-loop counters (webhooks by status, the Redis publish
// latency), the figures the broker and the backplane keep, and the process's descriptors and memory; summed
// when scraped, and written in the Prometheus text format.
#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>

#include "backplane/redis_backplane.hpp"
#include "base/loop_counters.hpp"
#include "http/server.hpp"
#include "sse/broker.hpp"

namespace relay {

// Upper bounds of the Redis publish latency buckets, 0.5 ms to 2.5 s.
inline constexpr std::size_t publishLatencyBucketCount = 12;
inline constexpr std::array<std::chrono::microseconds, publishLatencyBucketCount> publishLatencyBounds = {
    std::chrono::microseconds(500),    std::chrono::microseconds(1'000),   std::chrono::microseconds(2'500),
    std::chrono::microseconds(5'000),  std::chrono::microseconds(10'000),  std::chrono::microseconds(25'000),
    std::chrono::microseconds(50'000), std::chrono::microseconds(100'000), std::chrono::microseconds(250'000),
    std::chrono::microseconds(500'000), std::chrono::microseconds(1'000'000), std::chrono::microseconds(2'500'000)};
using PublishLatency = LoopHistogram<publishLatencyBucketCount>;

// HTTP status codes 100 to 599, one counter each.
inline constexpr unsigned firstStatus = 100;
inline constexpr unsigned statusCount = 500;

// The endpoints that judge a request's Origin by a list of origins.
enum class OriginEndpoint : unsigned char { events, webhook };
inline constexpr std::size_t originEndpointCount = 2;
using OriginRefusals = std::array<std::uint64_t, originEndpointCount>;  // index: OriginEndpoint

// What one loop counts for the service, written by that loop's thread alone.
struct alignas(counterBlockAlignment) ServiceLoopCounters {
    std::array<LoopCounter, statusCount> webhooksByStatus;  // index: status - firstStatus
    PublishLatency publishLatency{publishLatencyBounds};     // acknowledged PUBLISHes
    std::array<LoopCounter, originEndpointCount> originsRefused;  // requests whose Origin the list leaves out
    LoopCounter webhooksDeduplicated;  // answered OK without a broadcast: their delivery id was taken
    LoopCounter streamsRefusedForToken;                      // /events without a good token, with an events key
    LoopCounter streamsRefusedForTopics;                     // /events asking for topics outside its token's

    void countWebhook(unsigned status);
};

// One block per event loop of the service.
class ServiceCounters {
public:
    explicit ServiceCounters(const std::vector<boost::asio::io_context*>& loops);

    // The block of the loop `executor` runs on; null for an executor on no
    // loop of the service (nothing is then counted). Only that loop's own
    // thread may ask for its block.
    ServiceLoopCounters* forLoop(const boost::asio::any_io_executor& executor);

    std::vector<std::pair<unsigned, std::uint64_t>> webhooksByStatus() const;  // non-zero, by status
    std::uint64_t webhooksDeduplicated() const;
    struct Latency {
        std::array<std::uint64_t, publishLatencyBucketCount + 1> buckets{};  // per bucket, the last past every bound
        std::uint64_t sumMicroseconds = 0;
    };
    Latency publishLatency() const;
    OriginRefusals originsRefused() const;
    std::uint64_t streamsRefusedForToken() const;
    std::uint64_t streamsRefusedForTopics() const;

private:
    std::uint64_t total(LoopCounter ServiceLoopCounters::*counter) const;

    std::vector<boost::asio::io_context*> loops_;
    std::vector<ServiceLoopCounters> blocks_;
};

// The process as /proc/self shows it (and its descriptor limit); none where
// it cannot be read.
struct ProcessFigures {
    std::optional<std::uint64_t> openDescriptors;
    std::optional<std::uint64_t> residentBytes;
    std::optional<std::uint64_t> virtualBytes;
    std::optional<double> cpuSeconds;        // user and system
    std::optional<double> startTimeSeconds;  // since the epoch
    std::optional<std::uint64_t> maxDescriptors;  // RLIMIT_NOFILE's soft limit
};
ProcessFigures readProcessFigures();

// Everything one scrape writes.
struct MetricsSnapshot {
    BrokerCounts broker;
    std::vector<std::pair<unsigned, std::uint64_t>> webhooksByStatus;
    OriginRefusals originsRefused{};
    std::uint64_t webhooksDeduplicated = 0;
    struct Backplane {
        bool connected;
        ServiceCounters::Latency publishLatency;
        BackplaneOutageFigures outages;
    };
    std::optional<Backplane> backplane;  // only with Redis
    ProcessFigures process;
    std::uint64_t logLinesDropped = 0;  // the log's buffer was full (standard error not read)
    // What the service bounded: the connections it closed, the streams it
    // refused, and the bytes requests in progress hold now.
    struct Bounds {
        ConnectionCloses closes;
        std::uint64_t streamsRefusedForDescriptors = 0;
        std::optional<std::uint64_t> streamsRefusedForToken;  // only with an events key
        std::optional<std::uint64_t> streamsRefusedForTopics;  // only with an events key
        std::uint64_t requestMemoryBytes = 0;
    };
    Bounds bounds;
    std::optional<ReplayWindow::Retained> replay;  // only with replay on
};

// The exposition: HELP and TYPE before each family, names webhook_sse_*,
// and the process_* families every Prometheus client library exports.
std::string renderMetrics(const MetricsSnapshot& snapshot);

}  // namespace relay
