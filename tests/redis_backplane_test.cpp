// The backplane on its own, in this process, against a real redis-server:
// a full delivery holds the reading back, a PUBLISH that no subscription
// took is a failure, and a Redis that goes silent is noticed by both
// connections within their bounds; and a delivery id is published or
// appended once within its window, and left free by a publish that failed.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <iostream>
#include <mutex>
#include <regex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include "backplane/redis_backplane.hpp"
#include "base/asio_tuple.hpp"
#include "base/log.hpp"
#include "eventually.hpp"
#include "log_file.hpp"
#include "redis_server.hpp"

namespace {

namespace asio = boost::asio;
using namespace testing_support;
using namespace std::chrono_literals;

const std::string channel = "webhook-sse:events";

// Messages delivered so far; the first waits at a gate until it is opened.
class HeldDelivery {
public:
    explicit HeldDelivery(asio::io_context& context) : gate_(context, asio::steady_timer::time_point::max()) {}

    relay::RedisBackplane::Deliver callback() {
        return [this](std::string text) -> asio::awaitable<void> {
            bool first;
            {
                std::lock_guard lock(mutex_);
                texts_.push_back(std::move(text));
                first = texts_.size() == 1;
            }
            if (first && hold_) co_await gate_.async_wait(relay::asTuple);
        };
    }
    void holdTheFirst() { hold_ = true; }
    void open() {
        asio::post(gate_.get_executor(), [this] { gate_.cancel(); });
    }
    std::vector<std::string> texts() {
        std::lock_guard lock(mutex_);
        return texts_;
    }
    std::size_t count() {
        std::lock_guard lock(mutex_);
        return texts_.size();
    }
    bool waitForCount(std::size_t count, std::chrono::milliseconds timeout = 10s) {
        return eventually([&] { return this->count() >= count; }, timeout);
    }

private:
    asio::steady_timer gate_;
    bool hold_ = false;
    std::mutex mutex_;
    std::vector<std::string> texts_;
};

class RedisBackplaneTest : public ::testing::Test {
protected:
    void SetUp() override { relay::setLogDescriptor(log.descriptor()); }
    void TearDown() override {
        context.stop();
        if (runner.joinable()) runner.join();
        relay::setLogDescriptor(2);
    }
    void start(RedisServer& redis, relay::RetryPauses pauses,
               relay::RedisTimeouts timeouts = relay::defaultRedisTimeouts) {
        relay::RedisEndpoint endpoint;
        endpoint.host = "127.0.0.1";
        endpoint.port = redis.port();
        backplane = std::make_unique<relay::RedisBackplane>(std::vector{&context}, endpoint, delivery.callback(), pauses,
                                                            timeouts);
        backplane->start();
        runner = std::thread([this] { context.run(); });
    }
    // With replay's stream in place of the channel, keeping `retained` entries.
    void startOnStream(RedisServer& redis, std::size_t retained) {
        relay::RedisEndpoint endpoint;
        endpoint.host = "127.0.0.1";
        endpoint.port = redis.port();
        auto deliver = [texts = delivery.callback()](relay::StreamEntry entry) { return texts(std::move(entry.text)); };
        backplane = std::make_unique<relay::RedisBackplane>(std::vector{&context}, endpoint,
                                                            relay::RedisBackplane::OnStream{retained, deliver},
                                                            relay::RetryPauses{5ms, 100ms}, relay::defaultRedisTimeouts);
        backplane->start();
        runner = std::thread([this] { context.run(); });
    }
    // The failure's text, or nullopt once published; a publish that hangs
    // is a failure too, and so is a duplicate ("duplicate").
    std::optional<std::string> publish(std::string text, std::optional<relay::OncePerDelivery> once = std::nullopt) {
        auto answer = asio::co_spawn(context, backplane->publish(std::move(text), std::move(once)), asio::use_future);
        if (answer.wait_for(10s) != std::future_status::ready) return "no answer within 10s";
        relay::Result<relay::Publication> published = answer.get();
        if (!published) return published.error().text();
        if (*published == relay::Publication::duplicate) return "duplicate";
        return std::nullopt;
    }
    // Right after start the publishing connection may not be up yet.
    std::optional<std::string> publishOnceConnected(const std::string& text,
                                                    const std::optional<relay::OncePerDelivery>& once = std::nullopt) {
        std::optional<std::string> failed;
        eventually([&] { return !(failed = publish(text, once)) || failed->find("not connected") == std::string::npos; },
                   2s, 20ms);
        return failed;
    }

    bool logged(const std::string& line) { return log.waitFor(line, 1, 5s); }

    // The loop stops in TearDown, before anything it may still touch ends.
    LogFile log;
    asio::io_context context;
    HeldDelivery delivery{context};
    std::unique_ptr<relay::RedisBackplane> backplane;
    std::thread runner;
};

// Redis's own bound on a subscriber's output is lifted, so that what the
// held subscriber leaves unread piles up there, where it can be seen.
TEST_F(RedisBackplaneTest, AHeldDeliveryStopsTheReadingAndNothingIsLostOnceItGoesOn) {
    RedisServer redis({"--client-output-buffer-limit", "pubsub 0 0 0"});
    ASSERT_TRUE(redis.running());
    delivery.holdTheFirst();
    start(redis, {5ms, 1s});
    ASSERT_TRUE(logged("Redis backplane: subscribed to " + channel)) << log.text();

    // 24 MiB, well beyond what the socket buffers on both sides can hold.
    constexpr int messages = 384;
    const std::string filler(64 * 1024, 'x');
    for (int i = 0; i < messages; ++i) ASSERT_EQ(redis.publish(channel, std::to_string(i) + ":" + filler), 1) << i;

    std::this_thread::sleep_for(200ms);  // time for a delivery that must not come
    EXPECT_EQ(delivery.count(), 1u) << "delivered while the first was held";
    auto clients = redis.command({"CLIENT", "LIST", "TYPE", "pubsub"});
    ASSERT_TRUE(clients);
    std::smatch held;
    ASSERT_TRUE(std::regex_search(*clients, held, std::regex(R"( omem=(\d+))"))) << *clients;
    EXPECT_GT(std::stoll(held[1]), 4ll << 20) << "Redis holds little: the subscriber went on reading";

    delivery.open();
    ASSERT_TRUE(delivery.waitForCount(messages)) << delivery.count();
    auto texts = delivery.texts();
    ASSERT_EQ(texts.size(), static_cast<std::size_t>(messages));
    for (int i = 0; i < messages; ++i) EXPECT_EQ(texts[i], std::to_string(i) + ":" + filler) << i;
}

// A long first pause keeps the subscription down after it is cut, while the
// publishing connection stays up: Redis then counts no subscriber.
TEST_F(RedisBackplaneTest, APublishNoSubscriptionTookFailsAndSoDoesOneWithoutRedis) {
    RedisServer redis;
    ASSERT_TRUE(redis.running());
    start(redis, {3s, 3s});
    ASSERT_TRUE(logged("Redis backplane: subscribed to " + channel)) << log.text();

    EXPECT_EQ(publishOnceConnected("first"), std::nullopt);
    ASSERT_TRUE(delivery.waitForCount(1));
    EXPECT_EQ(delivery.texts(), std::vector<std::string>{"first"});

    EXPECT_EQ(redis.command({"CLIENT", "KILL", "TYPE", "pubsub"}), ":1\r\n");
    ASSERT_TRUE(logged("Redis backplane: lost " + redis.url() + ": end of file; reconnecting in 3s\n"))
        << log.text();
    EXPECT_EQ(publish("unheard"), "no instance is subscribed to " + channel);

    redis.stop();
    std::optional<std::string> failed = publish("no redis");
    ASSERT_TRUE(failed);
    EXPECT_TRUE(failed->find("lost connection to " + redis.url()) == 0 ||
                failed->find("not connected to " + redis.url()) == 0)
        << *failed;
    EXPECT_EQ(publish("still no redis"), "not connected to " + redis.url());
    EXPECT_EQ(delivery.count(), 1u);
}

// One script sets the id's key and publishes: a second text of the id is a
// duplicate until the key expires, and a text no subscription took leaves
// no key behind, so that sending it again publishes it.
TEST_F(RedisBackplaneTest, AnIdIsPublishedOnceWithinItsWindowAndLeftFreeWhenNoSubscriptionTookIt) {
    RedisServer redis;
    ASSERT_TRUE(redis.running());
    start(redis, {3s, 3s});
    ASSERT_TRUE(logged("Redis backplane: subscribed to " + channel)) << log.text();
    auto once = [](const char* id, std::chrono::milliseconds window) { return relay::OncePerDelivery{id, window}; };

    EXPECT_EQ(publishOnceConnected("a1", once("a", 60s)), std::nullopt);
    EXPECT_EQ(publish("a2", once("a", 60s)), "duplicate");
    EXPECT_EQ(publish("b1", once("b", 60s)), std::nullopt);
    EXPECT_EQ(publish("plain"), std::nullopt);
    ASSERT_TRUE(delivery.waitForCount(3));
    EXPECT_EQ(delivery.texts(), (std::vector<std::string>{"a1", "b1", "plain"}));
    auto ttl = redis.command({"PTTL", "webhook-sse:delivery:a"});
    ASSERT_TRUE(ttl && ttl->front() == ':') << ttl.value_or("no reply");
    long left = std::stol(ttl->substr(1));
    EXPECT_TRUE(left > 50'000 && left <= 60'000) << left;

    EXPECT_EQ(publish("c1", once("c", 100ms)), std::nullopt);
    EXPECT_TRUE(eventually([&] { return redis.command({"EXISTS", "webhook-sse:delivery:c"}) == ":0\r\n"; }, 5s));
    EXPECT_EQ(publish("c2", once("c", 100ms)), std::nullopt);
    ASSERT_TRUE(delivery.waitForCount(5));
    EXPECT_EQ(delivery.texts().back(), "c2");

    EXPECT_EQ(redis.command({"CLIENT", "KILL", "TYPE", "pubsub"}), ":1\r\n");
    ASSERT_TRUE(logged("Redis backplane: lost " + redis.url() + ": end of file; reconnecting in 3s\n"))
        << log.text();
    EXPECT_EQ(publish("d1", once("d", 60s)), "no instance is subscribed to " + channel);
    EXPECT_EQ(redis.command({"EXISTS", "webhook-sse:delivery:d"}), ":0\r\n");
    EXPECT_EQ(publish("a3", once("a", 60s)), "duplicate");
    EXPECT_EQ(delivery.count(), 5u);
}

// On the stream the same script appends instead; an append Redis refuses
// (the stream's key holds something else) leaves the id free.
TEST_F(RedisBackplaneTest, OnTheStreamAnIdIsAppendedOnceAndLeftFreeByAnAppendRedisRefused) {
    RedisServer redis;
    ASSERT_TRUE(redis.running());
    startOnStream(redis, 16);
    ASSERT_TRUE(logged("Redis backplane: reading webhook-sse:stream on " + redis.url())) << log.text();
    const relay::OncePerDelivery a{"a", 60s}, b{"b", 60s};

    EXPECT_EQ(publishOnceConnected("a1", a), std::nullopt);
    EXPECT_EQ(publish("a2", a), "duplicate");
    ASSERT_TRUE(delivery.waitForCount(1));
    EXPECT_EQ(redis.command({"XLEN", "webhook-sse:stream"}), ":1\r\n");

    EXPECT_EQ(redis.command({"DEL", "webhook-sse:stream"}), ":1\r\n");
    EXPECT_EQ(redis.command({"SET", "webhook-sse:stream", "not a stream"}), "+OK\r\n");
    std::optional<std::string> refused = publish("b1", b);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->rfind("redis: WRONGTYPE", 0), 0u) << *refused;
    EXPECT_EQ(redis.command({"EXISTS", "webhook-sse:delivery:b"}), ":0\r\n");
    EXPECT_EQ(delivery.texts(), std::vector<std::string>{"a1"});
}

// Short bounds, so that the test runs in a second: the subscription is
// PINGed after 200 ms of quiet, and every wait on Redis is bounded.
TEST_F(RedisBackplaneTest, AFrozenRedisFailsWaitingPublishesAndIsLeftAndRejoinedOnceItThaws) {
    RedisServer redis;
    ASSERT_TRUE(redis.running());
    const relay::RedisTimeouts timeouts{300ms, 300ms, 200ms, 200ms};
    start(redis, {5ms, 100ms}, timeouts);
    ASSERT_TRUE(logged("Redis backplane: subscribed to " + channel)) << log.text();
    ASSERT_EQ(publishOnceConnected("before"), std::nullopt);
    ASSERT_TRUE(delivery.waitForCount(1));

    redis.freeze();
    auto frozen = std::chrono::steady_clock::now();
    EXPECT_EQ(publish("unanswered"), "lost connection to " + redis.url() + ": no reply to PUBLISH within 300ms");
    auto waited = std::chrono::steady_clock::now() - frozen;
    std::cout << "a publish waited " << std::chrono::duration_cast<std::chrono::milliseconds>(waited).count()
              << " ms on the frozen Redis\n";
    // The publisher gives up, and the quiet subscription is PINGed and its
    // reply does not come: the first of them tells of the outage.
    EXPECT_TRUE(log.waitFor("Redis backplane: lost " + redis.url() + ": no reply to P", 1, 5s)) << log.text();
    EXPECT_TRUE(std::regex_search(log.text(), std::regex(": no reply to (PUBLISH within 300ms|PING within 200ms); "
                                                         "reconnecting in 5ms\n")))
        << log.text();
    ASSERT_TRUE(eventually([&] { return !backplane->state().subscribed; }, 5s)) << log.text();
    // Reconnecting meets the same silence: a publish meanwhile fails at once
    // or within the bound of one attempt, never waits longer.
    std::optional<std::string> meanwhile = publish("meanwhile");
    ASSERT_TRUE(meanwhile);
    EXPECT_TRUE(meanwhile->find("not connected to " + redis.url()) == 0 ||
                meanwhile->find("lost connection to " + redis.url()) == 0)
        << *meanwhile;

    redis.thaw();
    auto thawed = std::chrono::steady_clock::now();
    ASSERT_TRUE(logged("Redis backplane: back on " + redis.url() + ", subscribed to " + channel + "\n"))
        << log.text();
    ASSERT_EQ(publishOnceConnected("after"), std::nullopt);
    auto until = [&](const std::string& text) {
        auto texts = delivery.texts();
        return std::find(texts.begin(), texts.end(), text) != texts.end();
    };
    ASSERT_TRUE(eventually([&] { return until("after"); }, 5s, 10ms)) << "delivered: " << delivery.count();
    std::cout << "delivery resumed "
              << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - thawed).count()
              << " ms after the thaw\n";
    EXPECT_EQ(delivery.texts().front(), "before");
    EXPECT_EQ(countOccurrences(log.text(), "Redis backplane: lost "), 1) << log.text();
    EXPECT_EQ(countOccurrences(log.text(), "Redis backplane: back on "), 1) << log.text();
}

// A connection attempt that Redis accepts (its kernel does) and never
// answers is given up within the bound and tried again.
TEST_F(RedisBackplaneTest, ARedisFrozenFromTheStartIsNotReachedUntilItThaws) {
    RedisServer redis;
    ASSERT_TRUE(redis.running());
    redis.freeze();
    start(redis, {5ms, 100ms}, {300ms, 300ms, 200ms, 200ms});
    // Both connections fail: the first tells of it.
    EXPECT_TRUE(logged("Redis backplane: cannot reach " + redis.url() + ": no reply to ")) << log.text();
    EXPECT_TRUE(std::regex_search(log.text(), std::regex(": no reply to (SUBSCRIBE|PING) within 300ms; retrying in 5ms\n")))
        << log.text();
    EXPECT_EQ(publish("too early"), "not connected to " + redis.url());

    redis.thaw();
    // Once both are up, the subscription's own line says so, alone.
    ASSERT_TRUE(logged("Redis backplane: subscribed to " + channel + " on " + redis.url() + "\n"))
        << log.text();
    EXPECT_EQ(countOccurrences(log.text(), "Redis backplane: "), 3) << log.text();
    EXPECT_EQ(publishOnceConnected("thawed"), std::nullopt);
    ASSERT_TRUE(delivery.waitForCount(1));
    EXPECT_EQ(delivery.texts(), std::vector<std::string>{"thawed"});
}

}  // namespace
