// Topics end to end, with the service in a child process: each stream reads
// only the topics it chose, an event carries its topic as a member, bad
// names are refused, a resume replays only the chosen topics, and instances
// sharing Redis route alike. With topics off the query is not looked at.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "event_stream_client.hpp"
#include "redis_server.hpp"
#include "service_process.hpp"
#include "stream_greeting.hpp"
#include "test_client.hpp"
#include "webhook_post.hpp"

namespace {

using namespace testing_support;
using namespace std::chrono_literals;

std::string streamRequest(const std::string& target, const std::string& fields = {}) {
    return "GET " + target + " HTTP/1.1\r\nHost: x\r\n" + fields + "\r\n";
}

// The post of resultBody(content) to /webhook<query>.
std::string topicPost(const std::string& query, const std::string& content) {
    std::string request = postRequest(resultBody(content));
    request.replace(request.find(" /webhook ") + 1, 8, "/webhook" + query);
    return request;
}

int postTo(unsigned short port, const std::string& query, const std::string& content) {
    auto reply = requestOnce(port, topicPost(query, content));
    return reply ? reply->status : -1;
}

// The JSON of the next event of `stream`, after its id line if it has one.
std::optional<std::string> nextEventData(EventStreamClient& stream) {
    for (;;) {
        auto block = stream.next();
        if (!block) return std::nullopt;
        std::size_t data = block->starts_with("data: ") ? 0 : block->find("\ndata: ");
        if (data == std::string::npos) continue;  // a keep-alive
        std::string json = block->substr(data + (data == 0 ? 6 : 7));
        return json.substr(0, json.find('\n'));
    }
}

// The contents of the next `count` events of `stream`.
std::vector<std::string> nextContents(EventStreamClient& stream, std::size_t count) {
    std::vector<std::string> contents;
    while (contents.size() < count) {
        auto event = nextEventData(stream);
        if (!event) break;
        contents.push_back(jsonMember(*event, "content"));
    }
    return contents;
}

ServiceProcessOptions withTopics(std::size_t retainedEvents = 0, std::string redisUrl = {}) {
    return {.loops = 4, .redisUrl = std::move(redisUrl), .retainedEvents = retainedEvents, .topics = true};
}

class Topics : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(service.running()); }
    unsigned short port() const { return service.port(); }
    ServiceProcess service{withTopics()};
};

// Events keep one order, so the marker each stream gets next shows that
// nothing else came to it in between.
TEST_F(Topics, EachStreamReadsOnlyTheTopicsItChoseAndEachEventOnce) {
    EventStreamClient teamA(port(), streamRequest("/events?topic=team-a/api"));
    EventStreamClient belowB(port(), streamRequest("/events?topic=team-b/*"));
    EventStreamClient overlapping(port(), streamRequest("/events?topic=team-b/x&topic=team-b/*&topic=team-b%2Fx"));
    EventStreamClient all(port());
    for (EventStreamClient* stream : {&teamA, &belowB, &overlapping, &all}) ASSERT_EQ(stream->next(), streamGreeting);
    ASSERT_TRUE(service.waitForLog("New SSE client connected. Total: 4"));

    ASSERT_EQ(postTo(port(), "?topic=team-a/api", "1"), 200);
    ASSERT_EQ(postTo(port(), "?topic=team-b%2Fx", "2"), 200);
    ASSERT_EQ(postTo(port(), "?topic=team-b", "3"), 200);
    ASSERT_EQ(postTo(port(), "", "4"), 200);
    ASSERT_EQ(postTo(port(), "?topic=team-b/x/y", "5"), 200);
    ASSERT_EQ(postTo(port(), "?topic=team-a/api", "end-a"), 200);

    EXPECT_EQ(nextContents(teamA, 2), (std::vector<std::string>{"1", "end-a"}));
    EXPECT_EQ(nextContents(belowB, 2), (std::vector<std::string>{"2", "5"}));
    EXPECT_EQ(nextContents(overlapping, 2), (std::vector<std::string>{"2", "5"}));
    ASSERT_EQ(postTo(port(), "?topic=team-b/end", "end-b"), 200);
    EXPECT_EQ(nextContents(belowB, 1), (std::vector<std::string>{"end-b"}));
    EXPECT_EQ(nextContents(overlapping, 1), (std::vector<std::string>{"end-b"}));

    // The stream without a selector reads every topic; each event's topic
    // is its member between "took" and "type".
    std::vector<std::string> topics;
    for (int i = 0; i < 7; ++i) {
        auto event = all.nextData();
        ASSERT_TRUE(event) << i;
        topics.push_back(jsonMember(*event, "topic"));
        if (i == 0)
            EXPECT_NE(event->find(R"("took":"3ms","topic":"team-a/api","type":"result","url":")"), std::string::npos)
                << *event;
    }
    EXPECT_EQ(topics, (std::vector<std::string>{"team-a/api", "team-b/x", "team-b", "default", "team-b/x/y",
                                                "team-a/api", "team-b/end"}));
}

TEST_F(Topics, ABadTopicOrSelectorIs400WithItsReasonLogged) {
    struct Case {
        std::string request;
        std::string line;
    };
    std::string seventeen = "/events?topic=a";
    for (int i = 0; i < 16; ++i) seventeen += "&topic=b" + std::to_string(i);
    // The two kinds of line in turn: each is logged at most once a second,
    // so each case waits out the last of its own kind only.
    const Case cases[] = {
        {topicPost("?topic=a%20b", "x"), "Bad webhook topic: \"a b\" is no topic\n"},
        {streamRequest("/events?topic=*"), "events: bad topic selectors: \"*\" is no topic selector\n"},
        {topicPost("?topic=" + std::string(129, 'a'), "x"), "Bad webhook topic: \"" + std::string(129, 'a') + "\" is no topic\n"},
        {streamRequest("/events?topic=a%0Ab/*"), "events: bad topic selectors: \"a\\nb/*\" is no topic selector\n"},
        {topicPost("?topic=a&topic=b", "x"), "Bad webhook topic: more than one topic parameter\n"},
        {streamRequest(seventeen), "events: bad topic selectors: 17 topic selectors, more than 16\n"},
    };
    std::map<bool, std::chrono::steady_clock::time_point> lastOfKind;
    for (const Case& c : cases) {
        const bool post = c.request.starts_with("POST");
        if (lastOfKind.contains(post)) std::this_thread::sleep_until(lastOfKind[post] + 1100ms);
        lastOfKind[post] = std::chrono::steady_clock::now();
        auto reply = requestOnce(port(), c.request);
        ASSERT_TRUE(reply) << c.request;
        EXPECT_EQ(reply->status, 400) << c.request;
        EXPECT_EQ(reply->body, "Bad request\n");
        EXPECT_TRUE(service.waitForLog(c.line)) << c.line << "\n" << service.log();
    }
    EXPECT_EQ(service.log().find("Received webhook"), std::string::npos) << "a refused post is not broadcast";
}

TEST(TopicsReplay, AResumeReplaysOnlyItsTopicsAndGoesOnLive) {
    ServiceProcess service(withTopics(10));
    ASSERT_TRUE(service.running());
    std::vector<std::string> ids;
    {
        EventStreamClient watcher(service.port());
        ASSERT_EQ(watcher.next(), streamGreeting);
        ASSERT_TRUE(service.waitForLog("New SSE client connected. Total: 1"));
        const std::pair<std::string, std::string> posts[] = {
            {"?topic=a", "a1"}, {"?topic=b", "b1"}, {"?topic=a", "a2"}, {"?topic=c/x", "c1"}, {"?topic=b", "b2"}};
        for (const auto& [query, content] : posts) {
            ASSERT_EQ(postTo(service.port(), query, content), 200);
            auto block = watcher.next();
            ASSERT_TRUE(block && block->starts_with("id: ")) << content;
            ids.push_back(block->substr(4, block->find('\n') - 4));
        }
    }
    EventStreamClient resumed(service.port(), streamRequest("/events?topic=a&topic=c/*", "Last-Event-ID: " + ids[0] + "\r\n"));
    ASSERT_EQ(resumed.next(), streamGreeting);
    EXPECT_EQ(nextContents(resumed, 2), (std::vector<std::string>{"a2", "c1"}));
    ASSERT_EQ(postTo(service.port(), "?topic=b", "b3"), 200);
    ASSERT_EQ(postTo(service.port(), "?topic=c/y", "c2"), 200);
    // The ids stay one order across topics: b3 took the one before.
    const std::string prefix = ids[0].substr(0, ids[0].find('-') + 1);
    ASSERT_EQ(ids.back(), prefix + "5");
    auto live = resumed.next();
    ASSERT_TRUE(live);
    EXPECT_TRUE(live->starts_with("id: " + prefix + "7\ndata: {\"content\":\"c2\"")) << *live;
}

// Posts from several connections at once queue up, so the broker takes
// events of both topics in one batch, which a loop writes as runs of one
// topic. With replay nothing passes a busy stream by: each stream gets
// exactly its topics' events, in one order of ids, each once.
TEST(TopicsReplay, MixedBatchesReachEachStreamAsItsOwnTopicsInOrder) {
    ServiceProcess service(withTopics(1000));
    ASSERT_TRUE(service.running());
    EventStreamClient onA(service.port(), streamRequest("/events?topic=a"));
    EventStreamClient belowB(service.port(), streamRequest("/events?topic=b/*"));
    EventStreamClient all(service.port());
    for (EventStreamClient* stream : {&onA, &belowB, &all}) ASSERT_EQ(stream->next(), streamGreeting);
    ASSERT_TRUE(service.waitForLog("New SSE client connected. Total: 3"));

    constexpr int posters = 6, postsEach = 40;
    std::vector<std::thread> threads;
    std::atomic<int> refused{0};
    for (int poster = 0; poster < posters; ++poster)
        threads.emplace_back([&, poster] {
            for (int i = 0; i < postsEach; ++i) {
                const bool onTopicA = (poster + i) % 2 == 0;
                const std::string content = (onTopicA ? "a" : "b") + std::to_string(poster * postsEach + i);
                if (postTo(service.port(), onTopicA ? "?topic=a" : "?topic=b/x", content) != 200) ++refused;
            }
        });
    for (std::thread& thread : threads) thread.join();
    ASSERT_EQ(refused.load(), 0);

    // Each block: its id's sequence, and its content.
    auto read = [](EventStreamClient& stream, std::size_t count) {
        std::vector<std::pair<unsigned long, std::string>> events;
        while (events.size() < count) {
            auto block = stream.next();
            if (!block) break;
            if (!block->starts_with("id: ")) continue;
            std::string id = block->substr(4, block->find('\n') - 4);
            std::string json = block->substr(block->find("data: ") + 6);
            events.emplace_back(std::stoul(id.substr(id.find('-') + 1)), jsonMember(json, "content"));
        }
        return events;
    };
    const std::size_t total = posters * postsEach;
    auto everything = read(all, total);
    auto ofA = read(onA, total / 2);
    auto ofB = read(belowB, total / 2);
    ASSERT_EQ(everything.size(), total);
    std::vector<std::pair<unsigned long, std::string>> wantA, wantB;
    for (const auto& event : everything) (event.second[0] == 'a' ? wantA : wantB).push_back(event);
    EXPECT_EQ(ofA, wantA);
    EXPECT_EQ(ofB, wantB);
    for (std::size_t i = 1; i < everything.size(); ++i) EXPECT_EQ(everything[i].first, everything[i - 1].first + 1);
}

// The topic travels inside the event's text, and every instance finds it
// there: on the Redis channel, and on the Redis stream with replay.
TEST(TopicsAcrossInstances, EveryInstanceRoutesByTheTopicInTheText) {
    RedisServer redis;
    ASSERT_TRUE(redis.running());
    for (std::size_t retained : {std::size_t{0}, std::size_t{10}}) {
        SCOPED_TRACE(retained);
        ServiceProcess posting(withTopics(retained, redis.url()));
        ServiceProcess reading(withTopics(retained, redis.url()));
        ASSERT_TRUE(posting.running() && reading.running());
        const char* subscribed = retained == 0 ? "Redis backplane: subscribed" : "Redis backplane: reading";
        ASSERT_TRUE(posting.waitForLog(subscribed) && reading.waitForLog(subscribed)) << reading.log();
        EventStreamClient chosen(reading.port(), streamRequest("/events?topic=x/*"));
        EventStreamClient all(reading.port());
        ASSERT_EQ(chosen.next(), streamGreeting);
        ASSERT_EQ(all.next(), streamGreeting);
        ASSERT_TRUE(reading.waitForLog("New SSE client connected. Total: 2"));
        ASSERT_EQ(postTo(posting.port(), "?topic=y", "y1"), 200);
        ASSERT_EQ(postTo(posting.port(), "?topic=x/1", "x1"), 200);
        ASSERT_EQ(postTo(posting.port(), "", "d1"), 200);
        ASSERT_EQ(postTo(posting.port(), "?topic=x/2", "x2"), 200);
        EXPECT_EQ(nextContents(chosen, 2), (std::vector<std::string>{"x1", "x2"}));
        EXPECT_EQ(nextContents(all, 4), (std::vector<std::string>{"y1", "x1", "d1", "x2"}));
    }
}

// An instance that reads the Redis stream's history after streams opened:
// a stream of one topic that asked for live events only gets none of the
// history, though the history's events of other topics lie between its own.
TEST(TopicsAcrossInstances, HistoryReadAfterAStreamOpenedIsNoNewsToIt) {
    RedisServer redis;
    ASSERT_TRUE(redis.running());
    ServiceProcess posting(withTopics(10, redis.url()));
    ASSERT_TRUE(posting.running() && posting.waitForLog("Redis backplane: reading", 1, 10s)) << posting.log();
    for (int i = 1; i <= 6; ++i) ASSERT_EQ(postTo(posting.port(), i % 2 ? "?topic=a" : "?topic=b", "h" + std::to_string(i)), 200);

    redis.freeze();  // the reading instance connects, and has no answer
    ServiceProcess reading(withTopics(10, redis.url()));
    ASSERT_TRUE(reading.running());
    ASSERT_TRUE(reading.waitForLog("Redis backplane: cannot reach", 1, 10s)) << reading.log();
    EventStreamClient live(reading.port(), streamRequest("/events?topic=b"));
    ASSERT_EQ(live.next(), streamGreeting);
    ASSERT_TRUE(reading.waitForLog("Total: 1")) << reading.log();
    redis.thaw();
    ASSERT_TRUE(reading.waitForLog("Redis backplane: reading", 1, 10s)) << reading.log();
    ASSERT_EQ(postTo(posting.port(), "?topic=b", "live"), 200);
    EXPECT_EQ(nextContents(live, 1), (std::vector<std::string>{"live"}));
}

// Off, as before topics: the query is not looked at, the event has no topic
// member and every stream reads every event.
TEST(TopicsOff, TheQueryIsIgnoredAndTheBytesAreAsBefore) {
    ServiceProcess service;
    ASSERT_TRUE(service.running());
    EventStreamClient chosen(service.port(), streamRequest("/events?topic=*&topic=a"));
    ASSERT_EQ(chosen.next(), streamGreeting);
    ASSERT_TRUE(service.waitForLog("New SSE client connected. Total: 1"));
    ASSERT_EQ(postTo(service.port(), "?topic=b&topic=bad%20one", "1"), 200);
    auto event = chosen.nextData();
    ASSERT_TRUE(event);
    EXPECT_EQ(event->find("topic"), std::string::npos) << *event;
    EXPECT_TRUE(event->starts_with(R"({"content":"1","status":"done","timestamp":")")) << *event;
    EXPECT_TRUE(event->ends_with(R"(","took":"3ms","type":"result","url":"https://x.test/"})")) << *event;
}

}  // namespace
