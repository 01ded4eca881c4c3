// Instances joined by the Redis backplane, each in a child process on an
// ephemeral port, against a real redis-server: events from any instance and
// from the channel itself reach every stream, and a lost Redis is survived.
#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "event_stream_client.hpp"
#include "eventually.hpp"
#include "redis_server.hpp"
#include "service_process.hpp"
#include "test_client.hpp"
#include "webhook_post.hpp"

namespace {

using namespace testing_support;
using namespace std::chrono_literals;

const std::string channel = "webhook-sse:events";

// The status of a post; right after a (re)connection the publishing
// connections may lag the subscription by a moment, so 503 is tried again
// for a bounded time.
int postOnceConnected(unsigned short port, int sequence) {
    std::optional<Reply> reply;
    eventually([&] { return !(reply = requestOnce(port, postRequest(resultBody(std::to_string(sequence))))) ||
                            reply->status != 503; },
               2s, 20ms);
    return reply ? reply->status : 0;
}

std::string subscribedLine(const RedisServer& redis) {
    return "Redis backplane: subscribed to " + channel + " on " + redis.url() + "\n";
}

TEST(Backplane, PostsToAnyInstanceAndChannelMessagesReachEveryStreamInOneOrder) {
    RedisServer redis;
    ASSERT_TRUE(redis.running());
    ServiceProcess first(30s, 4, redis.url()), second(30s, 4, redis.url());
    ASSERT_TRUE(first.running() && second.running());
    ServiceProcess* instances[] = {&first, &second};
    std::vector<std::unique_ptr<EventStreamClient>> streams;
    for (ServiceProcess* instance : instances) {
        ASSERT_TRUE(instance->waitForLog("Redis backplane: " + redis.url() + "\n")) << instance->log();
        ASSERT_TRUE(instance->waitForLog(subscribedLine(redis))) << instance->log();
        for (int i = 0; i < 2; ++i) {
            streams.push_back(std::make_unique<EventStreamClient>(instance->port()));
            ASSERT_TRUE(streams.back()->next());
        }
        ASSERT_TRUE(instance->waitForLog("Total: 2"));
    }

    for (int sequence = 0; sequence < 10; ++sequence) {
        letStreamsSettle();
        ServiceProcess& target = *instances[sequence % 2];
        ASSERT_EQ(postOnceConnected(target.port(), sequence), 200) << target.log();
        for (auto& stream : streams) {
            auto event = stream->nextData();
            ASSERT_TRUE(event) << "event " << sequence;
            EXPECT_EQ(jsonMember(*event, "content"), std::to_string(sequence));
            EXPECT_EQ(jsonMember(*event, "type"), "result");
        }
    }

    // Published by someone else: delivered as it is, unless a line break in
    // it would break the stream's framing.
    letStreamsSettle();
    EXPECT_EQ(redis.publish(channel, "{\"type\":\"split\"}\ndata: {\"type\":\"forged\"}"), 2);
    EXPECT_EQ(redis.publish(channel, R"({"type":"note","content":"from the channel"})"), 2);
    for (auto& stream : streams) {
        auto event = stream->nextData();
        ASSERT_TRUE(event);
        EXPECT_EQ(*event, R"({"type":"note","content":"from the channel"})");
    }
    // The log writer writes the line a few milliseconds after its loop logged it.
    for (ServiceProcess* instance : instances) {
        EXPECT_TRUE(instance->waitForLog("Redis backplane: dropped a message with a line break\n"));
        EXPECT_EQ(countOccurrences(instance->log(), "Redis backplane: dropped a message with a line break\n"), 1);
    }
}

// One instance on Redis (4 loops, a keep-alive every 200 ms) with one
// stream open that has had one event through Redis.
class BackplaneOutage : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(redis.running());
        ASSERT_TRUE(service.running());
        ASSERT_TRUE(service.waitForLog(subscribedLine(redis))) << service.log();
        stream = std::make_unique<EventStreamClient>(service.port());
        ASSERT_TRUE(stream->next());
        ASSERT_TRUE(service.waitForLog("Total: 1"));
        letStreamsSettle();
        ASSERT_EQ(postOnceConnected(service.port(), 1), 200);
        auto first = stream->nextData();
        ASSERT_TRUE(first);
        EXPECT_EQ(jsonMember(*first, "content"), "1");
    }

    RedisServer redis;
    ServiceProcess service{200ms, 4, redis.url()};
    std::unique_ptr<EventStreamClient> stream;
};

TEST_F(BackplaneOutage, WithoutRedisPostsGet503AndStreamsStayOpenUntilItIsBack) {

    redis.stop();
    const std::string lost = "Redis backplane: lost " + redis.url() + ": ";
    ASSERT_TRUE(service.waitForLog(lost)) << service.log();
    for (int sequence = 2; sequence < 4; ++sequence) {
        auto refused = requestOnce(service.port(), postRequest(resultBody(std::to_string(sequence))));
        ASSERT_TRUE(refused);
        EXPECT_EQ(refused->status, 503);
        EXPECT_EQ(refused->body, "Service unavailable\n");
        EXPECT_EQ(refused->header("x-content-type-options"), "nosniff");
    }
    EXPECT_TRUE(service.waitForLimited("Error publishing webhook: ", "Error publishing webhook", 2)) << service.log();
    EXPECT_TRUE(service.waitForLog("Received webhook: status=done", 3));
    // Still open: keep-alive comments go on arriving.
    EXPECT_EQ(stream->next(), ": keep-alive\n\n");
    EXPECT_EQ(stream->next(), ": keep-alive\n\n");
    // Every loop's publishing connection is down too, and the subscription:
    // the instance's outage is still the one line.
    EXPECT_EQ(countOccurrences(service.log(), "Redis backplane: "), 3) << service.log();
    EXPECT_EQ(countOccurrences(service.log(), lost), 1) << "a lost Redis is logged once:\n" << service.log();

    ASSERT_TRUE(redis.restart());
    // Said once the last of the five connections is back.
    const std::string back = "Redis backplane: back on " + redis.url() + ", subscribed to " + channel + "\n";
    ASSERT_TRUE(service.waitForLog(back)) << service.log();
    letStreamsSettle();
    ASSERT_EQ(postOnceConnected(service.port(), 4), 200) << service.log();
    auto after = stream->nextData();
    ASSERT_TRUE(after);
    EXPECT_EQ(jsonMember(*after, "content"), "4");
    EXPECT_EQ(countOccurrences(service.log(), lost), 1) << service.log();
    EXPECT_EQ(countOccurrences(service.log(), "Redis backplane: back on "), 1) << service.log();
    EXPECT_EQ(countOccurrences(service.log(), "Redis backplane: "), 4) << service.log();
}

// The service's own bounds: a PUBLISH not acknowledged within 2 s fails,
// and its connection is made again. A frozen Redis keeps every connection
// open, so only the bounds can tell that it is gone.
TEST_F(BackplaneOutage, AFrozenRedisAnswersWaitingPostsWith503AndStreamsStayOpenUntilItThaws) {
    redis.freeze();
    auto frozen = std::chrono::steady_clock::now();
    // Two posts wait at once, on connections of two loops.
    TestClient first(service.port()), second(service.port());
    first.send(postRequest(resultBody(std::to_string(2))));
    second.send(postRequest(resultBody(std::to_string(3))));
    for (TestClient* caller : {&first, &second}) {
        auto refused = caller->readReply(false, 10s);
        ASSERT_TRUE(refused) << service.log();
        EXPECT_EQ(refused->status, 503);
        std::cout << "a post waited "
                  << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - frozen)
                         .count()
                  << " ms for its 503\n";
    }
    // Two connections gave up, one line for the instance.
    const std::string lost = "Redis backplane: lost " + redis.url() + ": no reply to PUBLISH within 2s; reconnecting in 5ms\n";
    EXPECT_TRUE(service.waitForLog(lost)) << service.log();
    EXPECT_EQ(countOccurrences(service.log(), "Redis backplane: lost "), 1) << service.log();
    EXPECT_EQ(stream->next(), ": keep-alive\n\n");
    EXPECT_EQ(stream->next(), ": keep-alive\n\n");

    redis.thaw();
    auto thawed = std::chrono::steady_clock::now();
    // The refused posts' events may come first: Redis runs what it had
    // received once it thaws, though nobody waits for its answer any more.
    // An event fanned out right behind another can miss a stream by the
    // rules of delivery, so a post whose event did not show is followed by
    // another, within a bound.
    bool delivered = false;
    for (int sequence = 4; !delivered && std::chrono::steady_clock::now() - thawed < 10s; ++sequence) {
        letStreamsSettle();
        auto reply = requestOnce(service.port(), postRequest(resultBody(std::to_string(sequence))));
        ASSERT_TRUE(reply);
        if (reply->status != 200) {
            std::this_thread::sleep_for(20ms);  // a pause before the next post, not a wait for a condition
            continue;
        }
        while (auto event = stream->nextData(1s)) {
            if (jsonMember(*event, "content") != std::to_string(sequence)) continue;
            delivered = true;
            break;
        }
    }
    ASSERT_TRUE(delivered) << service.log();
    EXPECT_TRUE(service.waitForLog("Redis backplane: back on " + redis.url())) << service.log();
    EXPECT_EQ(countOccurrences(service.log(), "Redis backplane: back on "), 1) << service.log();
    std::cout << "delivery resumed "
              << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - thawed).count()
              << " ms after the thaw\n";
}

}  // namespace
