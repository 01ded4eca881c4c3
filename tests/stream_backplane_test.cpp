// Replay across instances on the Redis stream, each instance in a child
// process on an ephemeral port, against a real redis-server: every instance
// gives an event the id Redis gave its entry, a client resumes on any
// instance (a restarted one too) from an id another gave it, and a lost
// reader connection or a restarted Redis loses nothing the stream keeps.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <regex>
#include <thread>
#include <vector>

#include "backplane/stream_reader.hpp"
#include "event_stream_client.hpp"
#include "eventually.hpp"
#include "metrics_scrape.hpp"
#include "redis_server.hpp"
#include "service_process.hpp"
#include "stream_greeting.hpp"
#include "test_client.hpp"
#include "webhook_post.hpp"

namespace {

using namespace testing_support;
using namespace std::chrono_literals;

constexpr std::size_t retained = 100;

// An event as a stream shows it: its id and the content of its result.
struct Seen {
    std::string id;
    std::string content;
    bool operator==(const Seen&) const = default;
};

void PrintTo(const Seen& event, std::ostream* out) { *out << event.id << " " << event.content; }

// The next `count` events on `stream`, keep-alives passed over; fewer when
// one does not come within `timeout` or a block is no event with an id.
std::vector<Seen> take(EventStreamClient& stream, std::size_t count, std::chrono::milliseconds timeout = 10s) {
    static const std::regex event("id: ([^\n]*)\ndata: ([^\n]*)\n\n");
    std::vector<Seen> seen;
    while (seen.size() < count) {
        std::optional<std::string> block = stream.next(timeout);
        if (!block) break;
        if (block->starts_with(":")) continue;
        std::smatch parts;
        if (!std::regex_match(*block, parts, event)) break;
        seen.push_back({parts[1], jsonMember(parts[2], "content")});
    }
    return seen;
}

std::vector<std::string> contentsOf(const std::vector<Seen>& events) {
    std::vector<std::string> contents;
    for (const Seen& event : events) contents.push_back(event.content);
    return contents;
}

// "e<n>", the content of the n-th post of a test.
std::string named(int n) { return std::string("e").append(std::to_string(n)); }

// "e<from>".."e<to>".
std::vector<std::string> named(int from, int to) {
    std::vector<std::string> names;
    for (int i = from; i <= to; ++i) names.push_back(named(i));
    return names;
}

// Redis's ids, "<ms>-<n>", strictly growing.
bool growingRedisIds(const std::vector<Seen>& events) {
    static const std::regex shape("[0-9]+-[0-9]+");
    std::pair<unsigned long long, unsigned long long> last{0, 0};
    for (const Seen& event : events) {
        if (!std::regex_match(event.id, shape)) return false;
        std::size_t dash = event.id.find('-');
        std::pair next{std::stoull(event.id.substr(0, dash)), std::stoull(event.id.substr(dash + 1))};
        if (next <= last) return false;
        last = next;
    }
    return true;
}

// The status of a post; 503 (Redis not reached yet, or again) is tried
// again for a bounded time.
int post(const ServiceProcess& instance, const std::string& content) {
    std::optional<Reply> reply;
    eventually([&] { return !(reply = requestOnce(instance.port(), postRequest(resultBody(content)))) ||
                            reply->status != 503; },
               5s, 20ms);
    return reply ? reply->status : 0;
}

// Posts e<from>..e<to> to `instance`, each answered 200, and returns them as
// `stream` saw them.
std::vector<Seen> postAndTake(const ServiceProcess& instance, EventStreamClient& stream, int from, int to) {
    for (int i = from; i <= to; ++i) EXPECT_EQ(post(instance, named(i)), 200);
    return take(stream, static_cast<std::size_t>(to - from + 1));
}

std::string resumeRequest(const std::string& lastEventId) {
    return "GET /events HTTP/1.1\r\nHost: x\r\nLast-Event-ID: " + lastEventId + "\r\n\r\n";
}

std::string readingLine(const RedisServer& redis) {
    return "Redis backplane: reading webhook-sse:stream on " + redis.url() + " after ";
}

// An instance with replay on the stream, once it reads it.
class Instance {
public:
    explicit Instance(const RedisServer& redis) : process_(30s, 4, redis.url(), false, retained) {
        EXPECT_TRUE(process_.running());
        EXPECT_TRUE(process_.waitForLog(readingLine(redis), 1, 10s)) << process_.log();
    }
    ServiceProcess& process() { return process_; }
    // A stream on it, past its greeting and registered (the `streams`-th).
    std::unique_ptr<EventStreamClient> stream(int streams, const std::string& request = {}) {
        auto client = request.empty() ? std::make_unique<EventStreamClient>(process_.port())
                                      : std::make_unique<EventStreamClient>(process_.port(), request);
        EXPECT_EQ(client->next(), streamGreeting);
        EXPECT_TRUE(process_.waitForLog("Total: " + std::to_string(streams))) << process_.log();
        return client;
    }

private:
    ServiceProcess process_;
};

// Kills the connections reading the stream: those whose last command is
// XREAD. How many it killed.
int killReaders(const RedisServer& redis) {
    std::optional<std::string> clients = redis.command({"CLIENT", "LIST"});
    if (!clients) return 0;
    static const std::regex reader("id=([0-9]+) [^\n]* cmd=xread");
    int killed = 0;
    for (std::sregex_iterator at(clients->begin(), clients->end(), reader), end; at != end; ++at)
        killed += redis.command({"CLIENT", "KILL", "ID", (*at)[1]}).has_value();
    return killed;
}

TEST(StreamBackplane, EveryInstanceGivesRedisIdsAndResumesFromAnotherInstancesIdAlsoAfterItsRestart) {
    RedisServer redis;
    ASSERT_TRUE(redis.running());
    Instance a(redis);
    std::optional<Instance> b(std::in_place, redis);
    auto onA = a.stream(1), onB = b->stream(1);
    for (int i = 1; i <= 10; ++i) ASSERT_EQ(post(i % 2 ? a.process() : b->process(), named(i)), 200);
    std::vector<Seen> seenOnA = take(*onA, 10), seenOnB = take(*onB, 10);
    EXPECT_EQ(contentsOf(seenOnA), named(1, 10));
    EXPECT_EQ(seenOnB, seenOnA) << "the same ids on both";
    EXPECT_TRUE(growingRedisIds(seenOnA));
    ASSERT_EQ(seenOnA.size(), 10u);
    std::vector<Seen> afterE5(seenOnA.begin() + 5, seenOnA.end());

    auto resumedOnB = b->stream(2, resumeRequest(seenOnA[4].id));
    EXPECT_EQ(take(*resumedOnB, 5), afterE5);

    // Restarted, B has the stream's history, and nothing more.
    b.reset();
    b.emplace(redis);
    EXPECT_TRUE(b->process().waitForLog(readingLine(redis) + seenOnA[9].id + "\n")) << b->process().log();
    auto resumedOnNewB = b->stream(1, resumeRequest(seenOnA[4].id));
    auto liveOnNewB = b->stream(2);
    EXPECT_EQ(take(*resumedOnNewB, 5), afterE5);
    ASSERT_EQ(post(b->process(), "e11"), 200);
    std::vector<Seen> e11 = take(*liveOnNewB, 1);
    EXPECT_EQ(contentsOf(e11), named(11, 11)) << "history is not news to a live stream";
    EXPECT_EQ(take(*resumedOnNewB, 1), e11);
    EXPECT_EQ(take(*onA, 1), e11);
    EXPECT_FALSE(b->process().waitForLog("is not retained", 1, 10ms)) << b->process().log();
}

// Streams open on an instance before it could read the history: one asking
// for live events only gets none of it, one resuming gets what follows its
// id, and each then the live events, once each.
TEST(StreamBackplane, HistoryReadAfterStreamsOpenedReachesOnlyThoseThatResume) {
    RedisServer redis;
    ASSERT_TRUE(redis.running());
    Instance a(redis);
    auto onA = a.stream(1);
    std::vector<Seen> seen = postAndTake(a.process(), *onA, 1, 5);
    ASSERT_EQ(contentsOf(seen), named(1, 5));

    redis.freeze();  // B connects, and has no answer
    ServiceProcess b(30s, 4, redis.url(), true, retained);
    ASSERT_TRUE(b.running());
    ASSERT_TRUE(b.waitForLog("Redis backplane: cannot reach " + redis.url(), 1, 10s)) << b.log();
    std::optional<Reply> notReady = adminGet(b.adminPort(), "/ready");
    ASSERT_TRUE(notReady);
    EXPECT_EQ(notReady->status, 503);
    EXPECT_EQ(notReady->body, "not ready: not reading the Redis stream\n");
    EventStreamClient live(b.port()), fromE2(b.port(), resumeRequest(seen[1].id)),
        fromE5(b.port(), resumeRequest(seen[4].id));
    for (EventStreamClient* stream : {&live, &fromE2, &fromE5}) ASSERT_EQ(stream->next(), streamGreeting);
    ASSERT_TRUE(b.waitForLog("Total: 3")) << b.log();
    redis.thaw();
    ASSERT_TRUE(b.waitForLog(readingLine(redis) + seen[4].id + "\n", 1, 10s)) << b.log();
    std::optional<Reply> ready;
    // The publishing connections follow the reader.
    eventually([&] { return (ready = adminGet(b.adminPort(), "/ready")) && ready->status == 200; }, 2s, 20ms);
    ASSERT_TRUE(ready);
    EXPECT_EQ(ready->status, 200) << ready->body;

    ASSERT_EQ(post(a.process(), "e6"), 200);
    std::vector<Seen> e6 = take(*onA, 1);
    ASSERT_EQ(contentsOf(e6), named(6, 6));
    EXPECT_EQ(take(live, 1), e6);
    EXPECT_EQ(take(fromE5, 1), e6);
    std::vector<Seen> expected(seen.begin() + 2, seen.end());
    expected.push_back(e6[0]);
    EXPECT_EQ(take(fromE2, 4), expected);
    for (EventStreamClient* stream : {&live, &fromE2, &fromE5})
        EXPECT_EQ(stream->connection().readFor(100ms), "") << "nothing more";
}

// The reader connections of both instances are killed in the middle of a
// burst of posts: each resumes from the last id it had.
TEST(StreamBackplane, KilledReaderConnectionsLoseNothingOfABurst) {
    constexpr int burst = 300;
    RedisServer redis;
    ASSERT_TRUE(redis.running());
    Instance a(redis), b(redis);
    auto onA = a.stream(1), onB = b.stream(1);
    std::atomic<int> posted{0}, refused{0};
    std::thread poster([&] {
        for (int i = 1; i <= burst; ++i) {
            if (post(i % 2 ? a.process() : b.process(), named(i)) != 200) ++refused;
            ++posted;
        }
    });
    eventually([&] { return posted >= burst / 3; }, 10s, 1ms);
    int postedAtKill = posted;
    int killed = killReaders(redis);
    poster.join();
    EXPECT_EQ(killed, 2);
    EXPECT_EQ(refused, 0);

    std::vector<Seen> seenOnA = take(*onA, burst), seenOnB = take(*onB, burst);
    EXPECT_EQ(contentsOf(seenOnA), named(1, burst)) << "every event once, in order";
    EXPECT_EQ(seenOnB, seenOnA);
    for (ServiceProcess* instance : {&a.process(), &b.process()}) {
        EXPECT_TRUE(instance->waitForLog("Redis backplane: lost " + redis.url())) << instance->log();
        EXPECT_TRUE(instance->waitForLog("Redis backplane: back on " + redis.url() + ", reading webhook-sse:stream after "))
            << instance->log();
    }
    std::cout << "killed " << killed << " reader connections after " << postedAtKill << " of " << burst
              << " posts; streams got " << seenOnA.size() << " and " << seenOnB.size() << " events\n";
}

// Redis restarted: with the stream kept (an append-only file), or without.
// Either way the running instance reads on from the last id it had, and
// what it retained stays resumable; only the stream's own history differs.
TEST(StreamBackplane, ARestartedRedisIsReadOnFromTheLastIdWithOrWithoutTheStreamKept) {
    for (bool kept : {true, false}) {
        SCOPED_TRACE(kept ? "stream kept" : "stream lost");
        std::filesystem::path folder = std::filesystem::temp_directory_path() /
                                       ("stream-backplane-" + std::to_string(::getpid()) + (kept ? "-kept" : "-lost"));
        std::filesystem::create_directories(folder);
        std::vector<std::string> persistence{"--dir", folder.string()};
        if (kept) persistence.insert(persistence.end(), {"--appendonly", "yes", "--appendfsync", "always"});
        {
            RedisServer redis(persistence);
            ASSERT_TRUE(redis.running());
            Instance a(redis);
            auto onA = a.stream(1);
            std::vector<Seen> before = postAndTake(a.process(), *onA, 1, 5);
            ASSERT_EQ(contentsOf(before), named(1, 5));

            ASSERT_TRUE(redis.restart());
            std::vector<Seen> after = postAndTake(a.process(), *onA, 6, 10);
            EXPECT_EQ(contentsOf(after), named(6, 10));
            before.insert(before.end(), after.begin(), after.end());
            EXPECT_TRUE(growingRedisIds(before));
            EXPECT_TRUE(a.process().waitForLog("Redis backplane: back on " + redis.url())) << a.process().log();

            auto resumed = a.stream(2, resumeRequest(before[2].id));
            EXPECT_EQ(take(*resumed, 7), std::vector<Seen>(before.begin() + 3, before.end()));
            EXPECT_EQ(redis.command({"XLEN", "webhook-sse:stream"}), kept ? ":10\r\n" : ":5\r\n");
        }
        std::filesystem::remove_all(folder);
    }
}

// A history longer than one page of reading: the newest N entries, in
// order, none twice.
TEST(StreamBackplane, ALongHistoryIsReadWholeAndInOrder) {
    constexpr int kept = 2 * static_cast<int>(relay::historyPage) + 10'000, appended = kept + 10'000;
    RedisServer redis;
    ASSERT_TRUE(redis.running());
    ASSERT_TRUE(redis.command({"EVAL",
                               "for i = 1, tonumber(ARGV[1]) do redis.call('XADD', KEYS[1], '*', 'data', "
                               "'{\"content\":\"e' .. i .. '\"}') end",
                               "1", "webhook-sse:stream", std::to_string(appended)}));
    ServiceProcess a(30s, 4, redis.url(), false, kept);
    ASSERT_TRUE(a.waitForLog(readingLine(redis), 1, 10s)) << a.log();
    EventStreamClient everything(a.port(), resumeRequest("1-0"));
    ASSERT_EQ(everything.next(), streamGreeting);
    std::vector<Seen> seen = take(everything, kept);
    EXPECT_EQ(contentsOf(seen), named(appended - kept + 1, appended));
    EXPECT_TRUE(growingRedisIds(seen));
    EXPECT_TRUE(a.waitForLog("replaying all " + std::to_string(kept) + " retained events")) << a.log();
}

// A Redis that stops answering without closing the connection: the reader
// gives the connection up once a read has not come back within its block
// time and the reply bound, and reads on once Redis answers again. Posts
// answered 200 before are all delivered, once.
TEST(StreamBackplane, AFrozenRedisIsGivenUpAfterTheReadsBoundAndReadOnOnceThawed) {
    RedisServer redis;
    ASSERT_TRUE(redis.running());
    Instance a(redis);
    auto onA = a.stream(1);
    ASSERT_EQ(post(a.process(), "e1"), 200);
    redis.freeze();
    ASSERT_TRUE(a.process().waitForLog("Redis backplane: lost " + redis.url() + ": no reply to XREAD within 7s", 1, 15s))
        << a.process().log();
    redis.thaw();
    ASSERT_TRUE(a.process().waitForLog("Redis backplane: back on " + redis.url() + ", reading webhook-sse:stream after ",
                                       1, 10s))
        << a.process().log();
    ASSERT_EQ(post(a.process(), "e2"), 200);
    EXPECT_EQ(contentsOf(take(*onA, 2)), named(1, 2));
    EXPECT_EQ(onA->connection().readFor(100ms), "");
}

// A webhook answered while the service shuts down, behind many entries
// appended elsewhere: its entry, and so every one before it, comes back
// from the stream to this instance's streams before they end.
TEST(StreamBackplane, TheEntryOfAWebhookAnsweredDuringTheShutdownReachesTheStreamsBeforeTheyEnd) {
    constexpr int elsewhere = 200'000;
    RedisServer redis;
    ASSERT_TRUE(redis.running());
    // A bound far past what the shutdown takes, sanitizers included.
    ServiceProcess a(30s, 4, redis.url(), false, elsewhere + 1, 60s);
    ASSERT_TRUE(a.waitForLog(readingLine(redis))) << a.log();
    EventStreamClient stream(a.port());
    ASSERT_EQ(stream.next(), streamGreeting);
    ASSERT_TRUE(a.waitForLog("Total: 1"));
    std::string request = postRequest(resultBody("across-the-signal"));
    TestClient webhook(a.port());
    webhook.send(request.substr(0, request.size() - 5));
    letStreamsSettle();
    a.signal(SIGTERM);
    ASSERT_TRUE(a.waitForLog("Shutting down: SIGTERM"));
    ASSERT_TRUE(redis.command({"EVAL",
                               "for i = 1, tonumber(ARGV[1]) do redis.call('XADD', KEYS[1], '*', 'data', "
                               "'{\"content\":\"m' .. i .. '\"}') end",
                               "1", "webhook-sse:stream", std::to_string(elsewhere)}));
    webhook.send(request.substr(request.size() - 5));
    auto reply = webhook.readReply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200) << a.log();
    std::vector<Seen> seen = take(stream, elsewhere + 1);
    ASSERT_EQ(seen.size(), std::size_t{elsewhere + 1}) << a.log();
    EXPECT_EQ(seen.front().content, "m1");
    EXPECT_EQ(seen.back().content, "across-the-signal");
    EXPECT_TRUE(stream.connection().waitForClose()) << a.log();
    stream.connection().close();
    EXPECT_EQ(a.waitForExit(60s), 0) << a.log();
    EXPECT_FALSE(a.waitForLog("time is up", 1, 0ms)) << a.log();
}

}  // namespace
