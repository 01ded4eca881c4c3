// Delivery ids across the Redis backplane, each instance in a child process
// against a real redis-server: a post answered 503 because Redis froze under
// it, and which Redis ran once it thawed, is not broadcast again when the
// sender retries it, while one that never reached Redis is; and a delivery
// sent to two instances reaches a stream once, on the channel and on the
// stream alike.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "event_stream_client.hpp"
#include "log_file.hpp"
#include "redis_server.hpp"
#include "service_process.hpp"
#include "stream_greeting.hpp"
#include "test_client.hpp"
#include "webhook_post.hpp"

namespace {

using namespace testing_support;
using namespace std::chrono_literals;

// A sender that retries what got 503 (a bounded number of times): the
// status it was answered at last.
int postUntilTaken(unsigned short port, const std::string& content, const std::string& id) {
    for (int attempt = 0; attempt < 150; ++attempt) {
        auto reply = requestOnce(port, deliveryPost(content, id));
        if (!reply) return 0;
        if (reply->status != 503) return reply->status;
        std::this_thread::sleep_for(20ms);
    }
    return 503;
}

std::string duplicateLine(const std::string& id) {
    return "Duplicate webhook: X-GitHub-Delivery " + id + " was taken before; not broadcast again\n";
}

// The content of the next event a stream shows, with or without an id
// line before its data; "none" when none comes within `timeout`.
std::string nextContent(EventStreamClient& stream, std::chrono::milliseconds timeout = 5s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (auto block = stream.next(std::chrono::duration_cast<std::chrono::milliseconds>(
               deadline - std::chrono::steady_clock::now()))) {
        std::size_t data = block->find("data: ");
        if (data != std::string::npos) return jsonMember(block->substr(data), "content");
    }
    return "none";
}

// The events a stream shows next, by content, and then no more for a moment.
void expectEvents(EventStreamClient& stream, std::initializer_list<const char*> contents) {
    for (const char* expected : contents) EXPECT_EQ(nextContent(stream), expected);
    EXPECT_EQ(nextContent(stream, 300ms), "none");
}

// One event loop, so that one publishing connection carries every post:
// once the frozen Redis has cost it its connection, the next post is
// refused before anything is sent.
TEST(DeliveryBackplane, ARetryOfAPostRedisRanAfterIts503IsNotBroadcastAgainAndOneRedisNeverHadIs) {
    RedisServer redis;
    ASSERT_TRUE(redis.running());
    ServiceProcess service(ServiceProcessOptions{.loops = 1, .redisUrl = redis.url()});
    ASSERT_TRUE(service.running());
    ASSERT_TRUE(service.waitForLog("Redis backplane: subscribed to webhook-sse:events on " + redis.url() + "\n"))
        << service.log();
    EventStreamClient stream(service.port());
    ASSERT_EQ(stream.next(), streamGreeting);
    ASSERT_TRUE(service.waitForLog("Total: 1"));
    ASSERT_EQ(postUntilTaken(service.port(), "before", "d-before"), 200) << service.log();
    auto before = stream.nextData();
    ASSERT_TRUE(before);
    EXPECT_EQ(jsonMember(*before, "content"), "before");

    redis.freeze();
    auto late = requestOnce(service.port(), deliveryPost("late", "d-late"));
    ASSERT_TRUE(late);
    EXPECT_EQ(late->status, 503);
    ASSERT_TRUE(service.waitForLog(": no reply to PUBLISH within 2s; reconnecting in 5ms\n")) << service.log();
    auto unsent = requestOnce(service.port(), deliveryPost("unsent", "d-unsent"));
    ASSERT_TRUE(unsent);
    EXPECT_EQ(unsent->status, 503);
    redis.thaw();

    // Redis ran the late post's script once it thawed; its retry is answered
    // as taken, with no second event.
    letStreamsSettle();
    EXPECT_EQ(postUntilTaken(service.port(), "late sent again", "d-late"), 200) << service.log();
    EXPECT_TRUE(service.waitForLog(duplicateLine("d-late"))) << service.log();
    letStreamsSettle();
    EXPECT_EQ(postUntilTaken(service.port(), "unsent sent again", "d-unsent"), 200) << service.log();
    letStreamsSettle();
    EXPECT_EQ(postUntilTaken(service.port(), "after", "d-after"), 200) << service.log();
    expectEvents(stream, {"late", "unsent sent again", "after"});
    EXPECT_EQ(countOccurrences(service.log(), "Duplicate webhook: "), 1) << service.log();

    // The id is kept by Redis for the window, 10 minutes.
    auto ttl = redis.command({"PTTL", "webhook-sse:delivery:d-late"});
    ASSERT_TRUE(ttl && ttl->front() == ':') << ttl.value_or("no reply");
    long left = std::stol(ttl->substr(1));
    EXPECT_TRUE(left > 500'000 && left <= 600'000) << left;
}

// On the channel (replay off) and on the stream (replay on).
TEST(DeliveryBackplane, ADeliverySentToTwoInstancesReachesAStreamOnce) {
    for (std::size_t retained : {0u, 16u}) {
        SCOPED_TRACE(retained == 0 ? "channel" : "stream");
        RedisServer redis;
        ASSERT_TRUE(redis.running());
        ServiceProcess first(30s, 4, redis.url(), false, retained), second(30s, 4, redis.url(), false, retained);
        const std::string reading = retained == 0 ? "Redis backplane: subscribed to webhook-sse:events on "
                                                  : "Redis backplane: reading webhook-sse:stream on ";
        for (ServiceProcess* instance : {&first, &second}) {
            ASSERT_TRUE(instance->running());
            ASSERT_TRUE(instance->waitForLog(reading + redis.url(), 1, 10s)) << instance->log();
        }
        EventStreamClient stream(second.port());
        ASSERT_EQ(stream.next(), streamGreeting);
        ASSERT_TRUE(second.waitForLog("Total: 1"));

        EXPECT_EQ(postUntilTaken(first.port(), "to the first", "d-shared"), 200) << first.log();
        letStreamsSettle();
        EXPECT_EQ(postUntilTaken(second.port(), "to the second", "d-shared"), 200) << second.log();
        letStreamsSettle();
        EXPECT_EQ(postUntilTaken(second.port(), "another", "d-other"), 200) << second.log();
        expectEvents(stream, {"to the first", "another"});

        EXPECT_TRUE(second.waitForLog(duplicateLine("d-shared"))) << second.log();
        EXPECT_EQ(countOccurrences(first.log(), "Duplicate webhook: "), 0) << first.log();
    }
}

}  // namespace
