#include "service/metrics.hpp"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <fstream>

#include "base/loop_pool.hpp"
#include "service/build_info.hpp"

namespace relay {

namespace asio = boost::asio;

void ServiceLoopCounters::countWebhook(unsigned status) {
    if (status >= firstStatus && status < firstStatus + statusCount) webhooksByStatus[status - firstStatus].add();
}

ServiceCounters::ServiceCounters(const std::vector<asio::io_context*>& loops) : loops_(loops), blocks_(loops.size()) {}

ServiceLoopCounters* ServiceCounters::forLoop(const asio::any_io_executor& executor) {
    const asio::execution_context& context = asio::query(executor, asio::execution::context);
    asio::io_context** loop = entryForLoop(loops_, context, [](asio::io_context* loop) { return loop; });
    if (!loop) return nullptr;
    // A block is written by its own loop's thread alone.
    assertOnLoop(**loop);
    return &blocks_[loop - loops_.data()];
}

std::vector<std::pair<unsigned, std::uint64_t>> ServiceCounters::webhooksByStatus() const {
    std::vector<std::pair<unsigned, std::uint64_t>> counts;
    for (unsigned index = 0; index < statusCount; ++index) {
        std::uint64_t count = 0;
        for (const ServiceLoopCounters& block : blocks_) count += block.webhooksByStatus[index].read();
        if (count != 0) counts.emplace_back(firstStatus + index, count);
    }
    return counts;
}

ServiceCounters::Latency ServiceCounters::publishLatency() const {
    Latency latency;
    for (const ServiceLoopCounters& block : blocks_) {
        for (std::size_t i = 0; i < latency.buckets.size(); ++i) latency.buckets[i] += block.publishLatency.bucket(i);
        latency.sumMicroseconds += block.publishLatency.sumMicroseconds();
    }
    return latency;
}

std::uint64_t ServiceCounters::streamsRefusedForToken() const {
    std::uint64_t count = 0;
    for (const ServiceLoopCounters& block : blocks_) count += block.streamsRefusedForToken.read();
    return count;
}

namespace {

// Entries of /proc/self/fd, less the one the listing itself holds open.
std::optional<std::uint64_t> countOpenDescriptors() {
    DIR* listing = ::opendir("/proc/self/fd");
    if (!listing) return std::nullopt;
    std::uint64_t count = 0;
    while (dirent* entry = ::readdir(listing))
        if (entry->d_name[0] != '.') ++count;
    ::closedir(listing);
    return count == 0 ? 0 : count - 1;
}

// The second field of /proc/self/statm, in pages.
std::optional<std::uint64_t> readResidentBytes() {
    std::ifstream statm("/proc/self/statm");
    std::uint64_t size = 0, resident = 0;
    if (!(statm >> size >> resident)) return std::nullopt;
    long page = ::sysconf(_SC_PAGESIZE);
    if (page <= 0) return std::nullopt;
    return resident * static_cast<std::uint64_t>(page);
}

class Exposition {
public:
    void family(const char* name, const char* type, const char* help) {
        appendf("# HELP webhook_sse_%s %s\n# TYPE webhook_sse_%s %s\n", name, help, name, type);
    }
    void sample(const char* name, std::uint64_t value) { appendf("webhook_sse_%s %" PRIu64 "\n", name, value); }
    void single(const char* name, const char* type, const char* help, std::uint64_t value) {
        family(name, type, help);
        sample(name, value);
    }
    void appendf(const char* format, ...) __attribute__((format(printf, 2, 3))) {
        char line[256];
        va_list arguments;
        va_start(arguments, format);
        int length = std::vsnprintf(line, sizeof line, format, arguments);
        va_end(arguments);
        if (length > 0) text_.append(line, std::min<std::size_t>(static_cast<std::size_t>(length), sizeof line - 1));
    }
    std::string take() { return std::move(text_); }

private:
    std::string text_;
};

void writePublishLatency(Exposition& out, const ServiceCounters::Latency& latency) {
    const char* name = "backplane_publish_duration_seconds";
    out.family(name, "histogram", "Time from a webhook's PUBLISH to its acknowledgement by Redis, acknowledged ones only.");
    std::uint64_t cumulative = 0;
    for (std::size_t i = 0; i < publishLatencyBucketCount; ++i) {
        cumulative += latency.buckets[i];
        out.appendf("webhook_sse_%s_bucket{le=\"%g\"} %" PRIu64 "\n", name,
                    static_cast<double>(publishLatencyBounds[i].count()) / 1e6, cumulative);
    }
    cumulative += latency.buckets[publishLatencyBucketCount];
    out.appendf("webhook_sse_%s_bucket{le=\"+Inf\"} %" PRIu64 "\n", name, cumulative);
    out.appendf("webhook_sse_%s_sum %.6f\n", name, static_cast<double>(latency.sumMicroseconds) / 1e6);
    out.appendf("webhook_sse_%s_count %" PRIu64 "\n", name, cumulative);
}

// Always 1: its labels carry what the binary is, for a dashboard to show and
// join on.
void writeBuildInfo(Exposition& out) {
    const BuildInfo build = buildInfo();
    out.family("build_info", "gauge", "The version of this binary and how it was built, in its labels; always 1.");
    out.appendf("webhook_sse_build_info{version=\"%.*s\",compiler=\"%.*s\",build_type=\"%.*s\"} 1\n",
                static_cast<int>(build.version.size()), build.version.data(), static_cast<int>(build.compiler.size()),
                build.compiler.data(), static_cast<int>(build.buildType.size()), build.buildType.data());
}

void writeBounds(Exposition& out, const MetricsSnapshot::Bounds& bounds) {
    out.family("connections_closed_total", "counter",
               "Connections the service closed: a deadline passed, or request memory ran short.");
    const std::pair<const char*, std::uint64_t> closes[] = {{"header_timeout", bounds.closes.headerTimeout},
                                                            {"body_timeout", bounds.closes.bodyTimeout},
                                                            {"idle", bounds.closes.idleTimeout},
                                                            {"reply_timeout", bounds.closes.replyTimeout},
                                                            {"memory", bounds.closes.memory}};
    for (const auto& [reason, count] : closes)
        out.appendf("webhook_sse_connections_closed_total{reason=\"%s\"} %" PRIu64 "\n", reason, count);
    out.family("streams_refused_total", "counter", "Event streams refused at once, by reason.");
    out.appendf("webhook_sse_streams_refused_total{reason=\"descriptors\"} %" PRIu64 "\n",
                bounds.streamsRefusedForDescriptors);
    if (bounds.streamsRefusedForToken)
        out.appendf("webhook_sse_streams_refused_total{reason=\"token\"} %" PRIu64 "\n", *bounds.streamsRefusedForToken);
    out.single("request_memory_bytes", "gauge", "Bytes held now for requests in progress (headers and bodies).",
               bounds.requestMemoryBytes);
}

}  // namespace

ProcessFigures readProcessFigures() { return {countOpenDescriptors(), readResidentBytes()}; }

std::string renderMetrics(const MetricsSnapshot& snapshot) {
    Exposition out;
    writeBuildInfo(out);
    const BrokerCounts& broker = snapshot.broker;
    out.single("streams_open", "gauge", "Event streams open now.", broker.openStreams);
    out.single("stream_connects_total", "counter", "Event streams opened.", broker.connects);
    out.single("stream_departures_total", "counter", "Event streams ended (client gone or write failed).",
               broker.departures);
    out.family("webhooks_total", "counter", "Requests to /webhook, by the status code of the reply.");
    for (const auto& [status, count] : snapshot.webhooksByStatus)
        out.appendf("webhook_sse_webhooks_total{code=\"%u\"} %" PRIu64 "\n", status, count);
    out.single("events_fanned_out_total", "counter", "Events the broker took from its queue and fanned out.",
               broker.eventsFannedOut);
    out.single("deliveries_written_total", "counter", "Events handed to a stream's socket (one per event and stream).",
               broker.deliveriesWritten);
    out.single("deliveries_skipped_busy_total", "counter",
               "Events that passed a stream still busy writing (at-most-once misses).", broker.deliveriesSkipped);
    out.single("streams_stalled_total", "counter",
               "Event streams ended because their client took no byte of a waiting write for the stall limit.",
               broker.streamsStalled);
    out.single("queue_waits_total", "counter", "Broadcasts that had to wait for room in the broker's queue.",
               broker.queueWaits);
    if (snapshot.backplane) {
        out.single("backplane_connected", "gauge",
                   "1 when the Redis subscription and every publishing connection are up, else 0.",
                   snapshot.backplane->connected ? 1 : 0);
        writePublishLatency(out, snapshot.backplane->publishLatency);
    }
    out.single("log_lines_dropped_total", "counter",
               "Log lines dropped whole because standard error was not read and the log's buffer was full.",
               snapshot.logLinesDropped);
    writeBounds(out, snapshot.bounds);
    if (snapshot.replay) {
        out.single("replay_events_retained", "gauge", "Events the replay window holds now.", snapshot.replay->events);
        out.single("replay_bytes_retained", "gauge", "Bytes of the event frames the replay window holds now.",
                   snapshot.replay->bytes);
    }
    if (snapshot.process.openDescriptors)
        out.single("process_open_fds", "gauge", "File descriptors the process holds open.",
                   *snapshot.process.openDescriptors);
    if (snapshot.process.residentBytes)
        out.single("process_resident_memory_bytes", "gauge", "Resident memory of the process in bytes.",
                   *snapshot.process.residentBytes);
    return out.take();
}

}  // namespace relay
