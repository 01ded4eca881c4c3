// The built binary with WEBHOOK_SSE_REDIS_URL: a malformed value ends the
// start with one line and status 1; a valid one runs a publishing connection
// per event loop beside the subscription.
#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "base/cpu_count.hpp"
#include "event_stream_client.hpp"
#include "eventually.hpp"
#include "log_file.hpp"
#include "redis_server.hpp"
#include "service_binary.hpp"
#include "stream_greeting.hpp"
#include "test_client.hpp"
#include "webhook_post.hpp"

namespace {

using namespace testing_support;
using namespace std::chrono_literals;

TEST(BackplaneBinary, AMalformedUrlIsOneLineAndExitStatus1) {
    const std::pair<std::string, std::string> cases[] = {
        {"", "not an absolute URL"},
        {"http://127.0.0.1:6379", "the scheme must be redis or rediss"},
        {"redis://127.0.0.1:0", "the port must be a number from 1 to 65535"},
    };
    for (const auto& [value, reason] : cases) {
        ServiceBinary service({"WEBHOOK_SSE_REDIS_URL=" + value});
        ASSERT_TRUE(service.started());
        EXPECT_EQ(service.waitForExit(5s), 1) << value;
        EXPECT_TRUE(std::regex_match(service.log(), std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )"
                                                               R"(WEBHOOK_SSE_REDIS_URL "[^"\n]*" is malformed: )" +
                                                               reason + "\n")))
            << service.log();
    }
}

// Connections Redis sees: subscribers, and publishers that have checked
// the connection with a PING and not published yet.
std::pair<int, int> redisClients(const RedisServer& redis) {
    auto list = redis.command({"CLIENT", "LIST"});
    if (!list) return {-1, -1};
    return {countOccurrences(*list, " flags=P "), countOccurrences(*list, " cmd=ping ")};
}

TEST(BackplaneBinary, PostsOnEveryLoopReachAStreamThroughRedis) {
    RedisServer redis;
    ASSERT_TRUE(redis.running());
    ServiceBinary service({"WEBHOOK_SSE_REDIS_URL=" + redis.url()});
    ASSERT_TRUE(service.waitUntilServing()) << service.log();
    ASSERT_TRUE(service.waitForLog("Redis backplane: subscribed to webhook-sse:events on " + redis.url() + "\n"));
    EXPECT_TRUE(std::regex_search(service.log(), std::regex(R"(^\S+ \S+ Redis backplane: )" + redis.url() +
                                                            R"(\n\S+ \S+ Webhook SSE server starting on :8081\n)")))
        << service.log();

    const int loops = static_cast<int>(relay::usableCpuCount());
    eventually([&] { return redisClients(redis) == std::pair{1, loops}; }, 5s, 10ms);
    ASSERT_EQ(redisClients(redis), (std::pair{1, loops})) << *redis.command({"CLIENT", "LIST"});

    EventStreamClient stream(servicePort);
    ASSERT_EQ(stream.next(), streamGreeting);
    ASSERT_TRUE(service.waitForLog("New SSE client connected. Total: 1"));
    // Connections go to the loops in turn: two rounds use every publisher.
    for (int sequence = 0; sequence < 2 * loops; ++sequence) {
        letStreamsSettle();
        auto reply = requestOnce(servicePort, postRequest(resultBody(std::to_string(sequence))));
        ASSERT_TRUE(reply);
        ASSERT_EQ(reply->status, 200) << service.log();
        EXPECT_EQ(reply->body, "OK");
        auto event = stream.nextData();
        ASSERT_TRUE(event) << sequence;
        EXPECT_EQ(jsonMember(*event, "content"), std::to_string(sequence));
    }
    // Each loop published on its own connection.
    auto list = redis.command({"CLIENT", "LIST"});
    ASSERT_TRUE(list);
    EXPECT_EQ(countOccurrences(*list, " cmd=publish "), loops) << *list;
}

}  // namespace
