/*
 * Counts what the service does in one block of counters per event loop, and turns those counts
 * into the text a scrape gets. A loop finds its block through forLoop and adds to it on its own
 * thread; the const readers add up the blocks, so a total is gathered block by block, not frozen
 * at one instant. The process's own figures come from /proc, the clocks and the descriptor limit,
 * and a figure that cannot be read stays empty. renderMetrics takes both as one MetricsSnapshot
 * and appends family after family to an Exposition, leaving out the families whose optional value
 * is empty.
 */
#include "service/metrics.hpp"

#include <dirent.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <fstream>
#include <iterator>

#include "base/loop_pool.hpp"
#include "service/build_info.hpp"

namespace relay {

namespace asio = boost::asio;

// Status 200 lands at index 100 and 599 at the last, 499. A status outside 100 to 599 is not
// counted at all, since it would index past the array.
void ServiceLoopCounters::countWebhook(unsigned status) {
    if (status >= firstStatus && status < firstStatus + statusCount) webhooksByStatus[status - firstStatus].add();
}

// blocks_ gets its full size here and is not resized afterwards, so the pointers forLoop hands out
// stay valid as long as this object. Block i belongs to loops_[i].
ServiceCounters::ServiceCounters(const std::vector<asio::io_context*>& loops) : loops_(loops), blocks_(loops.size()) {}

// Goes from the executor to its execution context, and looks that up among loops_. Callers must
// check for null before counting.
ServiceLoopCounters* ServiceCounters::forLoop(const asio::any_io_executor& executor) {
    const asio::execution_context& context = asio::query(executor, asio::execution::context);
    asio::io_context** loop = entryForLoop(loops_, context, [](asio::io_context* loop) { return loop; });
    if (!loop) return nullptr;
    // A block is written by its own loop's thread alone.
    assertOnLoop(**loop);
    // loop points into loops_, so its distance from the start is the loop's index, which is also
    // its block's.
    return &blocks_[loop - loops_.data()];
}

// Goes through the statuses in rising order, adding each one's counter over all blocks: two loops
// with 3 and 4 replies of 200 give the pair (200, 7).
std::vector<std::pair<unsigned, std::uint64_t>> ServiceCounters::webhooksByStatus() const {
    std::vector<std::pair<unsigned, std::uint64_t>> counts;
    for (unsigned index = 0; index < statusCount; ++index) {
        std::uint64_t count = 0;
        for (const ServiceLoopCounters& block : blocks_) count += block.webhooksByStatus[index].read();
        // Statuses never replied are left out, or each scrape would carry hundreds of samples at
        // zero.
        if (count != 0) counts.emplace_back(firstStatus + index, count);
    }
    return counts;
}

// The buckets stay separate counts here; writePublishLatency makes them cumulative. The sum and
// the buckets are read one after another, so a publish recorded meanwhile may show in one and not
// yet in the other.
ServiceCounters::Latency ServiceCounters::publishLatency() const {
    Latency latency;
    for (const ServiceLoopCounters& block : blocks_) {
        // Runs over one more bucket than there are bounds: the last holds the publishes slower
        // than 2.5 s.
        for (std::size_t i = 0; i < latency.buckets.size(); ++i) latency.buckets[i] += block.publishLatency.bucket(i);
        latency.sumMicroseconds += block.publishLatency.sumMicroseconds();
    }
    return latency;
}

OriginRefusals ServiceCounters::originsRefused() const {
    // The braces matter: without them the array's numbers would start out indeterminate, and the
    // loop below only adds to them.
    OriginRefusals refusals{};
    for (const ServiceLoopCounters& block : blocks_)
        for (std::size_t i = 0; i < originEndpointCount; ++i) refusals[i] += block.originsRefused[i].read();
    return refusals;
}

// Takes a pointer to member, so that one loop over the blocks serves each plain counter; a counter
// held in an array needs a reader of its own, as above.
std::uint64_t ServiceCounters::total(LoopCounter ServiceLoopCounters::*counter) const {
    std::uint64_t count = 0;
    for (const ServiceLoopCounters& block : blocks_) count += (block.*counter).read();
    return count;
}

std::uint64_t ServiceCounters::webhooksDeduplicated() const { return total(&ServiceLoopCounters::webhooksDeduplicated); }

std::uint64_t ServiceCounters::streamsRefusedForToken() const { return total(&ServiceLoopCounters::streamsRefusedForToken); }

std::uint64_t ServiceCounters::streamsRefusedForTopics() const {
    return total(&ServiceLoopCounters::streamsRefusedForTopics);
}

namespace {

// Entries of /proc/self/fd, less the one the listing itself holds open.
std::optional<std::uint64_t> countOpenDescriptors() {
    // The open listing is itself an entry of the directory, hence the one taken off at the end: 10
    // entries mean 9 descriptors. The names "." and ".." are skipped by their first character.
    DIR* listing = ::opendir("/proc/self/fd");
    if (!listing) return std::nullopt;
    std::uint64_t count = 0;
    while (dirent* entry = ::readdir(listing))
        if (entry->d_name[0] != '.') ++count;
    ::closedir(listing);
    // The test for zero keeps the unsigned subtraction from wrapping round to a huge number.
    return count == 0 ? 0 : count - 1;
}

// The second field of /proc/self/statm, in pages.
std::optional<std::uint64_t> readResidentBytes() {
    std::ifstream statm("/proc/self/statm");
    std::uint64_t size = 0, resident = 0;
    // The first field, the total size, is read only to get past it.
    if (!(statm >> size >> resident)) return std::nullopt;
    long page = ::sysconf(_SC_PAGESIZE);
    if (page <= 0) return std::nullopt;
    // With pages of 4,096 bytes, 5,000 resident pages give 20,480,000 bytes.
    return resident * static_cast<std::uint64_t>(page);
}

// The time of the boot, since the epoch: what /proc/stat's btime says, read
// from the clocks, since the unit's ProcSubset=pid hides /proc/stat.
std::optional<double> bootTimeSeconds() {
    // CLOCK_BOOTTIME also counts time spent suspended, as the start ticks in /proc/self/stat do;
    // CLOCK_MONOTONIC would not, and the start time would be off after a suspend.
    timespec now{}, sinceBoot{};
    if (::clock_gettime(CLOCK_REALTIME, &now) != 0 || ::clock_gettime(CLOCK_BOOTTIME, &sinceBoot) != 0)
        return std::nullopt;
    auto seconds = [](const timespec& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9; };
    // A wall clock at 1,000,000 s with 400 s since the boot puts the boot at 999,600. It is worked
    // out anew at each call, so setting the wall clock moves the reported start time with it.
    return seconds(now) - seconds(sinceBoot);
}

// From /proc/self/stat: the CPU time (fields 14 and 15, in clock ticks), the
// start (field 22, in ticks after the boot) and the virtual memory (field
// 23, bytes). The name in field 2 may hold spaces and parentheses: the
// fields are counted from its last ')'.
void readStat(ProcessFigures& figures) {
    // Leaves the figures it fills empty when the file is unreadable or does not parse; an
    // unreadable file gives an empty string, in which no ')' is found.
    std::ifstream file("/proc/self/stat");
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    std::string stat((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::size_t nameEnd = stat.rfind(')');
    long ticks = ::sysconf(_SC_CLK_TCK);
    if (nameEnd == std::string::npos || ticks <= 0) return;
    unsigned long long userTicks = 0, systemTicks = 0, startTicks = 0, virtualBytes = 0;
    // Field 3 (the state) onwards; %*s skips a field.
    int read = std::sscanf(stat.c_str() + nameEnd + 1,
                           " %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %llu %llu %*s %*s %*s %*s %*s %*s %llu %llu",
                           &userTicks, &systemTicks, &startTicks, &virtualBytes);
    // Skipped fields do not count in sscanf's result, so 4 means that all the wanted numbers were
    // read. After the name, 11 fields are skipped to reach field 14, then 6 more to reach field
    // 22.
    if (read != 4) return;
    auto perTick = 1.0 / static_cast<double>(ticks);
    // At 100 ticks a second, 250 user and 50 system ticks make 3 seconds.
    figures.cpuSeconds = static_cast<double>(userTicks + systemTicks) * perTick;
    figures.virtualBytes = virtualBytes;
    // The start alone depends on the clocks: if they fail, the CPU time and virtual memory set
    // above are still reported.
    if (std::optional<double> boot = bootTimeSeconds())
        figures.startTimeSeconds = *boot + static_cast<double>(startTicks) * perTick;
}

// No limit is reported as no figure, since RLIM_INFINITY printed as a number would read as a real,
// enormous limit.
std::optional<std::uint64_t> readMaxDescriptors() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return std::nullopt;
    return static_cast<std::uint64_t>(limit.rlim_cur);
}

// Builds up the text in the order of the calls: a family's HELP and TYPE must be appended before
// its samples, and its samples kept together. Names are given without the webhook_sse_ prefix,
// which family and sample add; callers of appendf write it themselves.
class Exposition {
public:
    // Both lines go through one appendf call, so the name twice, the help and the type must
    // together fit its 255 bytes. A longer help text would cost the TYPE line its end, newline
    // included.
    void family(const char* name, const char* type, const char* help) {
        appendf("# HELP webhook_sse_%s %s\n# TYPE webhook_sse_%s %s\n", name, help, name, type);
    }
    void sample(const char* name, std::uint64_t value) { appendf("webhook_sse_%s %" PRIu64 "\n", name, value); }
    void single(const char* name, const char* type, const char* help, std::uint64_t value) {
        family(name, type, help);
        sample(name, value);
    }
    // The format is argument 2 for the compiler's check because the hidden this is argument 1.
    void appendf(const char* format, ...) __attribute__((format(printf, 2, 3))) {
        char line[256];
        va_list arguments;
        va_start(arguments, format);
        int length = std::vsnprintf(line, sizeof line, format, arguments);
        va_end(arguments);
        // vsnprintf returns the length the whole text would have had, even when it was cut, so the
        // length is capped at the 255 characters really in the buffer. A negative result, an
        // encoding error, appends nothing.
        if (length > 0) text_.append(line, std::min<std::size_t>(static_cast<std::size_t>(length), sizeof line - 1));
    }
    // Moves the text out, so it is the last call made on an Exposition.
    std::string take() { return std::move(text_); }

private:
    std::string text_;
};

// A histogram's buckets are cumulative in this format: separate counts of 3, 2 and 1 are written
// as 3, 5 and 6.
void writePublishLatency(Exposition& out, const ServiceCounters::Latency& latency) {
    const char* name = "backplane_publish_duration_seconds";
    out.family(name, "histogram", "Time from a webhook's PUBLISH to its acknowledgement by Redis, acknowledged ones only.");
    std::uint64_t cumulative = 0;
    for (std::size_t i = 0; i < publishLatencyBucketCount; ++i) {
        cumulative += latency.buckets[i];
        // The bounds are in microseconds and the labels in seconds: 500 becomes le="0.0005", and
        // 2,500,000 becomes le="2.5".
        out.appendf("webhook_sse_%s_bucket{le=\"%g\"} %" PRIu64 "\n", name,
                    static_cast<double>(publishLatencyBounds[i].count()) / 1e6, cumulative);
    }
    // Adds the publishes past the last bound. The +Inf bucket and the count are both written from
    // this one number, as the format wants them equal.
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
    // A string_view need not end in a null, so each one is passed with its length. The values go
    // in unescaped and must hold no quote, backslash or newline.
    out.appendf("webhook_sse_build_info{version=\"%.*s\",compiler=\"%.*s\",build_type=\"%.*s\"} 1\n",
                static_cast<int>(build.version.size()), build.version.data(), static_cast<int>(build.compiler.size()),
                build.compiler.data(), static_cast<int>(build.buildType.size()), build.buildType.data());
}

void writeOutages(Exposition& out, const BackplaneOutageFigures& outages) {
    out.family("backplane_reconnects_total", "counter",
               "Redis connections made again after a loss, by connection: publish (one per event loop) or read "
               "(the subscription or the stream's reader).");
    out.appendf("webhook_sse_backplane_reconnects_total{connection=\"publish\"} %" PRIu64 "\n",
                outages.publishReconnects);
    out.appendf("webhook_sse_backplane_reconnects_total{connection=\"read\"} %" PRIu64 "\n", outages.readReconnects);
    out.family("backplane_outage_seconds", "gauge",
               "How long the Redis outage under way has lasted (any connection down), 0 while all are up.");
    // The outage is counted in milliseconds: 1,500 is written as 1.500.
    out.appendf("webhook_sse_backplane_outage_seconds %.3f\n", static_cast<double>(outages.outage.count()) / 1e3);
}

// The window's size comes from retained, but the resumes are the broker's counts; all four
// families appear only when replay is on.
void writeReplay(Exposition& out, const ReplayWindow::Retained& retained, const BrokerCounts& broker) {
    out.single("replay_events_retained", "gauge", "Events the replay window holds now.", retained.events);
    out.single("replay_bytes_retained", "gauge", "Bytes of the event frames the replay window holds now.",
               retained.bytes);
    out.single("replay_resumes_total", "counter", "Event streams opened with a Last-Event-ID.", broker.resumes);
    out.single("replay_resumes_unretained_total", "counter",
               "Resumes whose Last-Event-ID the window did not hold (older than the window, another process's, or "
               "malformed): every retained event was replayed.",
               broker.resumesUnretained);
}

// The families of the Prometheus process collector, under its own names.
void writeProcess(Exposition& out, const ProcessFigures& process) {
    // Exposition::family would put webhook_sse_ before the name, which these shared names must not
    // have.
    auto family = [&](const char* name, const char* type, const char* help) {
        out.appendf("# HELP %s %s\n# TYPE %s %s\n", name, help, name, type);
    };
    if (process.cpuSeconds) {
        family("process_cpu_seconds_total", "counter", "Total user and system CPU time spent in seconds.");
        out.appendf("process_cpu_seconds_total %.2f\n", *process.cpuSeconds);
    }
    struct Gauge {
        const char* name;
        const char* help;
        // Refers to the optional inside process rather than copying it, which is sound because the
        // array does not outlive this call.
        const std::optional<std::uint64_t>& value;
    };
    const Gauge gauges[] = {
        {"process_open_fds", "Number of open file descriptors.", process.openDescriptors},
        {"process_max_fds", "Maximum number of open file descriptors.", process.maxDescriptors},
        {"process_virtual_memory_bytes", "Virtual memory size in bytes.", process.virtualBytes},
        {"process_resident_memory_bytes", "Resident memory size in bytes.", process.residentBytes}};
    for (const Gauge& gauge : gauges) {
        // Only an unread figure is left out; one that was read as 0 is still written.
        if (!gauge.value) continue;
        family(gauge.name, "gauge", gauge.help);
        out.appendf("%s %" PRIu64 "\n", gauge.name, *gauge.value);
    }
    if (process.startTimeSeconds) {
        family("process_start_time_seconds", "gauge", "Start time of the process since unix epoch in seconds.");
        out.appendf("process_start_time_seconds %.2f\n", *process.startTimeSeconds);
    }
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
    // Tests whether there is a count, not whether it is above zero: with an events key the sample
    // appears from the start, at 0, so that a rate can be taken from the first refusal on.
    if (bounds.streamsRefusedForToken)
        out.appendf("webhook_sse_streams_refused_total{reason=\"token\"} %" PRIu64 "\n", *bounds.streamsRefusedForToken);
    if (bounds.streamsRefusedForTopics)
        out.appendf("webhook_sse_streams_refused_total{reason=\"topics\"} %" PRIu64 "\n",
                    *bounds.streamsRefusedForTopics);
    out.single("request_memory_bytes", "gauge", "Bytes held now for requests in progress (headers and bodies).",
               bounds.requestMemoryBytes);
}

}  // namespace

ProcessFigures readProcessFigures() {
    // Each figure is read on its own, so one that fails leaves the others in place.
    ProcessFigures figures{.openDescriptors = countOpenDescriptors(), .residentBytes = readResidentBytes()};
    readStat(figures);
    figures.maxDescriptors = readMaxDescriptors();
    return figures;
}

std::string renderMetrics(const MetricsSnapshot& snapshot) {
    Exposition out;
    writeBuildInfo(out);
    const BrokerCounts& broker = snapshot.broker;
    out.single("streams_open", "gauge", "Event streams open now.", broker.openStreams);
    out.single("stream_connects_total", "counter", "Event streams opened.", broker.connects);
    out.single("stream_departures_total", "counter", "Event streams ended (client gone or write failed).",
               broker.departures);
    out.family("webhooks_total", "counter", "Requests to /webhook, by the status code of the reply.");
    // Before the first webhook this writes no sample, and the family stands with its HELP and TYPE
    // alone.
    for (const auto& [status, count] : snapshot.webhooksByStatus)
        out.appendf("webhook_sse_webhooks_total{code=\"%u\"} %" PRIu64 "\n", status, count);
    out.family("origins_refused_total", "counter",
               "Requests whose Origin the endpoint's list of origins leaves out (the browser refuses the reply).");
    // Unlike the statuses above, both endpoints are written even at 0. The enum's value is the
    // index into originsRefused, so a new endpoint must be added to this list, to the label's
    // choice and to originEndpointCount.
    for (OriginEndpoint endpoint : {OriginEndpoint::events, OriginEndpoint::webhook})
        out.appendf("webhook_sse_origins_refused_total{endpoint=\"%s\"} %" PRIu64 "\n",
                    endpoint == OriginEndpoint::events ? "events" : "webhook",
                    snapshot.originsRefused[static_cast<std::size_t>(endpoint)]);
    out.single("webhooks_deduplicated_total", "counter",
               "Webhooks answered OK and not broadcast, their delivery id taken within the window.",
               snapshot.webhooksDeduplicated);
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
    // Without Redis these families are absent, rather than showing a backplane that is down.
    if (snapshot.backplane) {
        out.single("backplane_connected", "gauge",
                   "1 when the Redis subscription and every publishing connection are up, else 0.",
                   snapshot.backplane->connected ? 1 : 0);
        writePublishLatency(out, snapshot.backplane->publishLatency);
        writeOutages(out, snapshot.backplane->outages);
    }
    out.single("log_lines_dropped_total", "counter",
               "Log lines dropped whole because standard error was not read and the log's buffer was full.",
               snapshot.logLinesDropped);
    writeBounds(out, snapshot.bounds);
    if (snapshot.replay) writeReplay(out, *snapshot.replay, broker);
    // These two get the webhook_sse_ prefix from single, so they do not clash with the unprefixed
    // process_open_fds and process_resident_memory_bytes that writeProcess writes from the same
    // figures.
    if (snapshot.process.openDescriptors)
        out.single("process_open_fds", "gauge", "File descriptors the process holds open.",
                   *snapshot.process.openDescriptors);
    if (snapshot.process.residentBytes)
        out.single("process_resident_memory_bytes", "gauge", "Resident memory of the process in bytes.",
                   *snapshot.process.residentBytes);
    writeProcess(out, snapshot.process);
    return out.take();
}

}  // namespace relay
