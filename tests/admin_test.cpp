// The admin port against the service: the exposition (checked
// by promtool) and counts that match what the test did, readiness that
// follows Redis, and nothing of it on the public port.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <chrono>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include "base/loop_counters.hpp"
#include "event_stream_client.hpp"
#include "eventually.hpp"
#include "metrics_scrape.hpp"
#include "redis_server.hpp"
#include "service/metrics.hpp"
#include "service_process.hpp"
#include "stream_greeting.hpp"
#include "test_client.hpp"
#include "webhook_post.hpp"

namespace {

using namespace testing_support;
using namespace std::chrono_literals;

// A duration on a bound belongs to that bucket; the exposition's buckets
// are cumulative and end in +Inf, which equals the count.
TEST(Metrics, PublishLatencyBucketsAreCumulative) {
    REQUIRE_PROMTOOL();
    relay::PublishLatency latency(relay::publishLatencyBounds);
    // Picked around the bounds: 500us lies exactly on one, 501us just above it, and the two of 3s
    // lie above the 2.5s bound, where they show up in +Inf.
    for (std::chrono::microseconds duration : std::initializer_list<std::chrono::microseconds>{
             500us, 501us, 1000us, 40'000us, 2'500'000us, 3'000'000us, 3'000'000us})
        latency.observe(duration);
    relay::MetricsSnapshot snapshot{};
    // The backplane part has to be filled in before the loop below writes its buckets through it.
    snapshot.backplane = relay::MetricsSnapshot::Backplane{.connected = true, .publishLatency = {}};
    // Runs up to and including the bucket count, since the array has one more slot than there are
    // bounds: the last is for durations above the highest bound.
    for (std::size_t i = 0; i <= relay::publishLatencyBucketCount; ++i)
        snapshot.backplane->publishLatency.buckets[i] = latency.bucket(i);
    snapshot.backplane->publishLatency.sumMicroseconds = latency.sumMicroseconds();
    std::string text = relay::renderMetrics(snapshot);
    EXPECT_TRUE(promtoolCheck(text)) << promtoolCheck(text).error().text() << text;

    auto samples = parseSamples(text);
    const std::string bucket = "webhook_sse_backplane_publish_duration_seconds_bucket";
    // Each figure counts the durations up to its bound. 500us gives 1 at 0.0005; 501us and 1000us
    // make it 3 at 0.001, and it stays 3 through 0.025. 40ms makes it 4 at 0.05, 2.5s makes it 5
    // on its own bound, and the two of 3s appear in +Inf, for 7.
    const std::pair<const char*, double> expected[] = {
        {"0.0005", 1}, {"0.001", 3}, {"0.0025", 3}, {"0.025", 3}, {"0.05", 4}, {"1", 4}, {"2.5", 5}, {"+Inf", 7}};
    for (const auto& [le, count] : expected) EXPECT_EQ(samples[bucket + "{le=\"" + le + "\"}"], count) << le;
    EXPECT_EQ(samples["webhook_sse_backplane_publish_duration_seconds_count"], 7);
    // The sum is kept in microseconds and shown in seconds: 500 + 501 + 1000 + 40,000 + 2,500,000
    // + 2 * 3,000,000 = 8,542,001us.
    EXPECT_DOUBLE_EQ(samples["webhook_sse_backplane_publish_duration_seconds_sum"], 8.542001);
    EXPECT_EQ(samples["webhook_sse_backplane_connected"], 1);
}

// Every exposition has one build_info sample, 1, whose labels name the
// project's version, the compiler and the build type.
TEST(Metrics, BuildInfoNamesTheProjectVersion) {
    REQUIRE_PROMTOOL();
    std::string text = relay::renderMetrics(relay::MetricsSnapshot{});
    EXPECT_TRUE(promtoolCheck(text)) << promtoolCheck(text).error().text() << text;
    const std::regex sample(
        R"re(webhook_sse_build_info\{version="([^"]*)",compiler="([^"]+)",build_type="([^"]+)"\} 1)re");
    std::vector<std::string> found;  // the labels' values of each sample
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (!line.starts_with("webhook_sse_build_info")) continue;
        std::smatch match;
        ASSERT_TRUE(std::regex_match(line, match, sample)) << line;
        found.insert(found.end(), {match[1], match[2], match[3]});
    }
    ASSERT_EQ(found.size(), 3u) << text;
    EXPECT_EQ(found[0], PROJECT_VERSION);
    EXPECT_NE(found[1], "unknown");
    EXPECT_NE(found[2], "unknown");
}

// Every family a scrape may hold (Redis, replay and the process figures
// included) is a row of the README's metrics table, with its type, and the
// table names none that is not written.
TEST(Metrics, TheReadmeTableListsEveryFamilyWithItsType) {
    relay::MetricsSnapshot snapshot{};
    snapshot.backplane = relay::MetricsSnapshot::Backplane{.connected = true, .publishLatency = {}, .outages = {}};
    snapshot.replay = relay::ReplayWindow::Retained{};
    snapshot.process = relay::readProcessFigures();
    std::istringstream exposition(relay::renderMetrics(snapshot));
    std::map<std::string, std::string> written;
    for (std::string line; std::getline(exposition, line);) {
        std::istringstream words(line);
        std::string hash, kind, name, type;
        if (words >> hash >> kind >> name >> type && kind == "TYPE") written[name] = type;
    }
    ASSERT_EQ(written.count("process_start_time_seconds"), 1u) << "the process figures could not be read";

    std::ifstream file(std::string(SOURCE_ROOT) + "/README.md");
    std::map<std::string, std::string> documented;
    // Rows "| `name{labels}` | type | meaning |".
    std::regex row(R"(^\| `([a-z_]+)[^`]*` \| (counter|gauge|histogram) \|)");
    for (std::string line; std::getline(file, line);) {
        std::smatch match;
        if (std::regex_search(line, match, row)) documented[match[1]] = match[2];
    }
    EXPECT_EQ(documented, written);
}

// Polls until `done` holds for a scrape, for at most `timeout`.
template <class Condition>
std::map<std::string, double> scrapeUntil(unsigned short port, Condition done, std::chrono::milliseconds timeout = 5s) {
    std::map<std::string, double> samples;
    eventually([&] { return done(samples = scrape(port)); }, timeout, 10ms);
    return samples;
}

// Fatal assertions need a function that returns void, and they leave just this helper: a calling
// test goes on after one fails here.
void expectValidExposition(unsigned short adminPort) {
    auto reply = adminGet(adminPort, "/metrics");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->header("content-type"), "text/plain; version=0.0.4; charset=utf-8");
    auto checked = promtoolCheck(reply->body);
    EXPECT_TRUE(checked) << checked.error().text() << reply->body;
}

TEST(AdminPort, CountsStreamsAndWebhooksAsTheyHappened) {
    REQUIRE_PROMTOOL();
    auto started = std::chrono::system_clock::now();
    ServiceProcess service(30s, 4, {}, true);
    ASSERT_TRUE(service.running());
    ASSERT_NE(service.adminPort(), 0);
    expectValidExposition(service.adminPort());  // before anything happened

    std::vector<std::unique_ptr<EventStreamClient>> streams;
    for (int i = 0; i < 3; ++i) {
        streams.push_back(std::make_unique<EventStreamClient>(service.port()));
        ASSERT_EQ(streams.back()->next(), streamGreeting);
    }
    ASSERT_TRUE(service.waitForLog("Total: 3"));
    streams.pop_back();
    ASSERT_TRUE(service.waitForLog("SSE client disconnected. Total: 2"));
    letStreamsSettle();

    for (int i = 0; i < 2; ++i) {
        auto reply = requestOnce(service.port(), postRequest(resultBody("event " + std::to_string(i))));
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, 200);
        for (auto& stream : streams) EXPECT_EQ(jsonMember(stream->nextData().value_or(""), "content"), "event " + std::to_string(i));
        letStreamsSettle();
    }
    for (const auto& [request, status] : {std::pair{postRequest("{not json"), 400},
                                          std::pair{std::string("GET /webhook HTTP/1.1\r\nHost: x\r\n\r\n"), 405},
                                          std::pair{std::string("OPTIONS /webhook HTTP/1.1\r\nHost: x\r\n\r\n"), 204},
                                          std::pair{postRequest("[]"), 400}}) {
        auto reply = requestOnce(service.port(), request);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, status);
    }

    // The departed stream is counted once its loop has freed it.
    auto samples = scrapeUntil(service.adminPort(), [](auto& s) {
        return s["webhook_sse_stream_departures_total"] == 1 && s["webhook_sse_deliveries_written_total"] == 4;
    });
    const std::pair<const char*, double> expected[] = {
        {"webhook_sse_streams_open", 2},
        {"webhook_sse_stream_connects_total", 3},
        {"webhook_sse_stream_departures_total", 1},
        {"webhook_sse_webhooks_total{code=\"200\"}", 2},
        {"webhook_sse_webhooks_total{code=\"204\"}", 1},
        {"webhook_sse_webhooks_total{code=\"400\"}", 2},
        {"webhook_sse_webhooks_total{code=\"405\"}", 1},
        {"webhook_sse_events_fanned_out_total", 2},
        {"webhook_sse_deliveries_written_total", 4},
        {"webhook_sse_deliveries_skipped_busy_total", 0},
        {"webhook_sse_queue_waits_total", 0},
        {"webhook_sse_log_lines_dropped_total", 0},  // its log is a file, read at any time
        {"webhook_sse_streams_stalled_total", 0},
    };
    for (const auto& [name, value] : expected) EXPECT_EQ(samples.count(name) ? samples[name] : -1, value) << name;
    EXPECT_EQ(samples.count("webhook_sse_webhooks_total{code=\"503\"}"), 0u);
    EXPECT_EQ(samples.count("webhook_sse_backplane_connected"), 0u) << "no Redis, no backplane figures";
    EXPECT_EQ(samples.count("webhook_sse_replay_events_retained"), 0u) << "no replay, no window figures";
    // The child's own descriptors: stdio, the log, epoll and its wake-ups,
    // two listening sockets and the two streams at least.
    EXPECT_GE(samples["webhook_sse_process_open_fds"], 8);
    EXPECT_GT(samples["webhook_sse_process_resident_memory_bytes"], 1 << 20);
    // The process collector's own names, for the same process.
    EXPECT_GE(samples["process_open_fds"], 8);
    rlimit files{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
    EXPECT_EQ(samples["process_max_fds"], static_cast<double>(files.rlim_cur)) << "the child's limit is this one's";
    EXPECT_GT(samples["process_resident_memory_bytes"], 1 << 20);
    EXPECT_GT(samples["process_virtual_memory_bytes"], samples["process_resident_memory_bytes"]);
    auto seconds = [](std::chrono::system_clock::time_point t) {
        return std::chrono::duration<double>(t.time_since_epoch()).count();
    };
    // The start is known to a clock tick, and the boot's time to the clocks' rounding.
    EXPECT_GE(samples["process_start_time_seconds"], seconds(started) - 1);
    EXPECT_LE(samples["process_start_time_seconds"], seconds(std::chrono::system_clock::now()) + 1);
    ASSERT_EQ(samples.count("process_cpu_seconds_total"), 1u);
    EXPECT_LE(samples["process_cpu_seconds_total"],
              (seconds(std::chrono::system_clock::now()) - seconds(started)) * std::thread::hardware_concurrency());
    expectValidExposition(service.adminPort());

    for (const char* path : {"/ready", "/live"}) {
        auto reply = adminGet(service.adminPort(), path);
        ASSERT_TRUE(reply) << path;
        EXPECT_EQ(reply->status, 200) << path << ": " << reply->body;
    }
    auto post = requestOnce(service.adminPort(), postRequest(resultBody("x")));
    ASSERT_TRUE(post);
    EXPECT_EQ(post->status, 404) << "the admin port takes no webhooks";
}

// With replay on, the window's events and bytes, within its byte bound.
TEST(AdminPort, TellsWhatTheReplayWindowRetains) {
    REQUIRE_PROMTOOL();
    constexpr std::size_t bound = 20 * 1024;
    ServiceProcess service(ServiceProcessOptions{.loops = 2, .admin = true, .retainedEvents = 1000,
                                                 .replayBounds = {.bytes = bound}});
    ASSERT_TRUE(service.running());
    auto before = scrape(service.adminPort());
    EXPECT_EQ(before["webhook_sse_replay_events_retained"], 0);
    EXPECT_EQ(before["webhook_sse_replay_bytes_retained"], 0);
    constexpr int posts = 30;
    for (int i = 0; i < posts; ++i) {
        auto reply = requestOnce(service.port(), postRequest(resultBody(std::string(2000, 'r') + std::to_string(i))));
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, 200);
    }
    auto samples = scrapeUntil(service.adminPort(),
                               [](auto& s) { return s["webhook_sse_events_fanned_out_total"] == posts; });
    EXPECT_EQ(samples["webhook_sse_events_fanned_out_total"], posts);
    double events = samples["webhook_sse_replay_events_retained"], bytes = samples["webhook_sse_replay_bytes_retained"];
    EXPECT_GE(events, 8);  // frames of about 2,200 bytes
    EXPECT_LE(events, 9);
    EXPECT_LE(bytes, bound);
    EXPECT_GT(bytes, bound - 2 * 2200);
    EXPECT_EQ(samples["webhook_sse_replay_resumes_total"], 0);

    // An id of another process is not retained: everything is replayed, and
    // the first event's id is one the window holds.
    EventStreamClient unknown(service.port(), "GET /events HTTP/1.1\r\nHost: x\r\nLast-Event-ID: 1-1\r\n\r\n");
    ASSERT_EQ(unknown.next(), streamGreeting);
    std::string first = unknown.next().value_or("");
    ASSERT_TRUE(first.starts_with("id: ")) << first;
    std::string retainedId = first.substr(4, first.find('\n') - 4);
    EventStreamClient known(service.port(), "GET /events?lastEventId=" + retainedId + " HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_EQ(known.next(), streamGreeting);
    EventStreamClient live(service.port());
    ASSERT_EQ(live.next(), streamGreeting);
    samples = scrapeUntil(service.adminPort(), [](auto& s) { return s["webhook_sse_stream_connects_total"] == 3; });
    EXPECT_EQ(samples["webhook_sse_replay_resumes_total"], 2) << "the live stream sent no id";
    EXPECT_EQ(samples["webhook_sse_replay_resumes_unretained_total"], 1);
    expectValidExposition(service.adminPort());
}

TEST(AdminPort, NothingOfItAnswersOnThePublicPort) {
    ServiceProcess service(30s, 2, {}, true);
    ASSERT_TRUE(service.running());
    // The same paths are asked on both ports, so the 404 on the public one cannot come from a
    // misspelt path.
    for (const char* path : {"/metrics", "/ready", "/live"}) {
        auto reply = requestOnce(service.port(), "GET " + std::string(path) + " HTTP/1.1\r\nHost: x\r\n\r\n");
        ASSERT_TRUE(reply) << path;
        EXPECT_EQ(reply->status, 404) << path;
        auto admin = adminGet(service.adminPort(), path);
        ASSERT_TRUE(admin) << path;
        EXPECT_EQ(admin->status, 200) << path;
    }
    // The separation also holds the other way: the admin port has no route for this path.
    auto events = requestOnce(service.adminPort(), "GET /health HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(events);
    EXPECT_EQ(events->status, 404);
    // A known path with the wrong method gets 405 and the methods it does take, unlike the 404 for
    // an unknown path.
    auto wrongMethod = requestOnce(service.adminPort(), "POST /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n");
    ASSERT_TRUE(wrongMethod);
    EXPECT_EQ(wrongMethod->status, 405);
    EXPECT_EQ(wrongMethod->header("allow"), "GET, HEAD");
}

// A client that stops reading, with a tiny receive buffer, makes its stream
// busy; every event fanned out while it stays busy is counted as skipped for
// it, and the one stream that reads still gets each event.
TEST(AdminPort, CountsDeliveriesSkippedForAStalledReader) {
    REQUIRE_PROMTOOL();
    ServiceProcess service(30s, 2, {}, true);
    ASSERT_TRUE(service.running());
    TestClient stalled(service.port());
    // Set before the request, so that the small buffer is in place when the stream starts to send.
    // Nothing is read from this client in the rest of the test, which is what fills the buffers.
    stalled.setReceiveBuffer(1024);
    stalled.send("GET /events HTTP/1.1\r\nHost: x\r\n\r\n");
    EventStreamClient reader(service.port());
    ASSERT_EQ(reader.next(), streamGreeting);
    // The stalled client's greeting is never read, so the log is what tells that both streams are
    // registered before the first post.
    ASSERT_TRUE(service.waitForLog("Total: 2"));
    letStreamsSettle();

    // At 256 KiB of content each, the 64 posts allowed below come to 16 MiB, more than the buffers
    // on the way can take.
    const std::string big(256 * 1024, 'x');
    int posts = 0;
    std::map<std::string, double> samples;
    // Bounded: the buffers between the service and the stalled client hold a
    // few MiB at most, well under 64 such events.
    while (posts < 64) {
        auto reply = requestOnce(service.port(), postRequest(resultBody(big)));
        ASSERT_TRUE(reply);
        ASSERT_EQ(reply->status, 200);
        ++posts;
        // Read after each post, so this stream keeps up and the skips can be put down to the
        // stalled one.
        ASSERT_TRUE(reader.nextData(10s)) << posts;
        // Both loops have taken the event once each stream has it written or skipped.
        samples = scrapeUntil(service.adminPort(), [&](auto& s) {
            // Each event adds 2 to the sum of both counters, one for each stream: after five posts
            // it has to reach 10, however it divides into writes and skips.
            return s["webhook_sse_deliveries_written_total"] + s["webhook_sse_deliveries_skipped_busy_total"] ==
                   2 * posts;
        });
        // Three skips show that the stream stays busy over several events. If they never come, the
        // loop runs to 64 posts and the check after it fails.
        if (samples["webhook_sse_deliveries_skipped_busy_total"] >= 3) break;
    }
    EXPECT_LT(posts, 64) << "the stalled stream never became busy";
    // An event counts once as fanned out even when one of its two streams skipped it.
    EXPECT_EQ(samples["webhook_sse_events_fanned_out_total"], posts);
    EXPECT_GE(samples["webhook_sse_deliveries_skipped_busy_total"], 3);
    // Each event reached each of the two streams as a write or a skip.
    EXPECT_EQ(samples["webhook_sse_deliveries_written_total"] + samples["webhook_sse_deliveries_skipped_busy_total"],
              2 * posts);
    // Being busy costs a stream its events, not its connection: the stalled client is still
    // counted as open.
    EXPECT_EQ(samples["webhook_sse_stream_departures_total"], 0);
    EXPECT_EQ(samples["webhook_sse_streams_open"], 2);
    expectValidExposition(service.adminPort());
}

std::optional<Reply> waitForReady(unsigned short adminPort, int status, std::chrono::milliseconds timeout = 10s) {
    std::optional<Reply> reply;
    eventually([&] { return (reply = adminGet(adminPort, "/ready")) && reply->status == status; }, timeout, 20ms);
    return reply;
}

TEST(AdminPort, ReadinessAndTheBackplaneFiguresFollowRedis) {
    REQUIRE_PROMTOOL();
    RedisServer redis;
    ASSERT_TRUE(redis.running());
    ServiceProcess service(30s, 4, redis.url(), true);
    ASSERT_TRUE(service.running());
    auto ready = waitForReady(service.adminPort(), 200);
    ASSERT_TRUE(ready);
    ASSERT_EQ(ready->status, 200) << ready->body;
    auto samples = scrape(service.adminPort());
    EXPECT_EQ(samples["webhook_sse_backplane_connected"], 1);
    EXPECT_EQ(samples["webhook_sse_backplane_publish_duration_seconds_count"], 0);
    EXPECT_EQ(samples["webhook_sse_backplane_outage_seconds"], 0);
    EXPECT_EQ(samples["webhook_sse_backplane_reconnects_total{connection=\"publish\"}"], 0);
    EXPECT_EQ(samples["webhook_sse_backplane_reconnects_total{connection=\"read\"}"], 0);

    // A stream to reach: with none, an event is dropped before the fan-out.
    EventStreamClient stream(service.port());
    ASSERT_EQ(stream.next(), streamGreeting);
    ASSERT_TRUE(service.waitForLog("Total: 1"));
    letStreamsSettle();
    auto accepted = requestOnce(service.port(), postRequest(resultBody("through Redis")));
    ASSERT_TRUE(accepted);
    EXPECT_EQ(accepted->status, 200);
    EXPECT_EQ(jsonMember(stream.nextData().value_or(""), "content"), "through Redis");
    samples = scrapeUntil(service.adminPort(), [](auto& s) { return s["webhook_sse_events_fanned_out_total"] == 1; });
    EXPECT_EQ(samples["webhook_sse_backplane_publish_duration_seconds_count"], 1);
    EXPECT_EQ(samples["webhook_sse_backplane_publish_duration_seconds_bucket{le=\"+Inf\"}"], 1);
    EXPECT_GT(samples["webhook_sse_backplane_publish_duration_seconds_sum"], 0);
    EXPECT_EQ(samples["webhook_sse_events_fanned_out_total"], 1);
    expectValidExposition(service.adminPort());

    redis.stop();
    auto notReady = waitForReady(service.adminPort(), 503);
    ASSERT_TRUE(notReady);
    ASSERT_EQ(notReady->status, 503);
    EXPECT_EQ(notReady->body, "not ready: not subscribed to the Redis channel\n");
    // The publishing connections notice the loss on their own; until they do
    // a post fails at Redis instead of at once, and is refused all the same.
    samples = scrapeUntil(service.adminPort(), [](auto& s) { return s["webhook_sse_backplane_connected"] == 0; });
    EXPECT_EQ(samples["webhook_sse_backplane_connected"], 0);
    auto refused = requestOnce(service.port(), postRequest(resultBody("nowhere")));
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 503);
    samples = scrape(service.adminPort());
    EXPECT_EQ(samples["webhook_sse_webhooks_total{code=\"200\"}"], 1);
    EXPECT_EQ(samples["webhook_sse_webhooks_total{code=\"503\"}"], 1);
    EXPECT_EQ(samples["webhook_sse_backplane_publish_duration_seconds_count"], 1) << "a refused publish is not timed";
    // The outage grows while it lasts.
    samples = scrapeUntil(service.adminPort(), [](auto& s) { return s["webhook_sse_backplane_outage_seconds"] >= 0.3; });
    EXPECT_GE(samples["webhook_sse_backplane_outage_seconds"], 0.3);
    expectValidExposition(service.adminPort());

    ASSERT_TRUE(redis.restart());
    ready = waitForReady(service.adminPort(), 200);
    ASSERT_TRUE(ready);
    EXPECT_EQ(ready->status, 200) << ready->body;
    // Every connection came back once: one per loop, and the subscription.
    samples = scrapeUntil(service.adminPort(), [](auto& s) { return s["webhook_sse_backplane_outage_seconds"] == 0; });
    EXPECT_EQ(samples["webhook_sse_backplane_connected"], 1);
    EXPECT_EQ(samples["webhook_sse_backplane_outage_seconds"], 0);
    EXPECT_EQ(samples["webhook_sse_backplane_reconnects_total{connection=\"publish\"}"], 4);
    EXPECT_EQ(samples["webhook_sse_backplane_reconnects_total{connection=\"read\"}"], 1);
    expectValidExposition(service.adminPort());
}

}  // namespace
