// A webhook's delivery id: which field names it, as the request parser keeps
// the fields and the webhook reads them, and the table that keeps the ids
// this process took (the window, the bound, the order they leave in).
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/buffer.hpp>

#include "http/request_parser.hpp"
#include "webhook/delivery_id.hpp"

namespace {

using namespace std::chrono_literals;

// The delivery id of a POST with these field lines ("Name: value\r\n" each),
// as "Field=id", or "none"; "unparsed" when the head was refused.
std::string idOf(const std::string& fields) {
    const std::string head = "POST /webhook HTTP/1.1\r\nHost: x\r\n" + fields + "\r\n";
    relay::RequestParser parser;
    boost::beast::error_code ec;
    parser.put(boost::asio::buffer(head), ec);
    if (ec || !parser.is_done()) return "unparsed";
    std::optional<relay::DeliveryId> id = relay::deliveryId(parser.deliveryIdFields());
    return id ? std::string(id->field) + "=" + std::string(id->id) : "none";
}

TEST(DeliveryId, TheFirstFieldInOrderOfPreferenceNamesItWhenWellFormed) {
    const std::string longest(relay::maxDeliveryIdBytes, 'x');
    const struct {
        const char* what;
        std::string fields;
        std::string expected;
    } cases[] = {
        {"no field", "X-Request-Id: r1\r\n", "none"},
        {"GitHub", "X-GitHub-Delivery: 72d3162e-cc78-11e3-81ab-4c9367dc0958\r\n",
         "X-GitHub-Delivery=72d3162e-cc78-11e3-81ab-4c9367dc0958"},
        {"a name in any case", "x-gitea-delivery: g1\r\n", "X-Gitea-Delivery=g1"},
        {"blanks around the value", "Idempotency-Key:   k1  \r\n", "Idempotency-Key=k1"},
        {"GitHub's before Idempotency-Key, wherever it comes",
         "Idempotency-Key: k1\r\nX-GitHub-Delivery: h1\r\n", "X-GitHub-Delivery=h1"},
        {"GitLab's UUID before its Idempotency-Key",
         "Idempotency-Key: k1\r\nX-Gitlab-Event-UUID: u1\r\n", "X-Gitlab-Event-UUID=u1"},
        {"Gitea's before GitLab's", "X-Gitlab-Event-UUID: u1\r\nX-Gitea-Delivery: g1\r\n", "X-Gitea-Delivery=g1"},
        {"all visible ASCII", "Idempotency-Key: !~\"#{}:;=\r\n", "Idempotency-Key=!~\"#{}:;="},
        {"the longest taken", "X-GitHub-Delivery: " + longest + "\r\n", "X-GitHub-Delivery=" + longest},
        // Malformed: the post is taken as one without an id.
        {"one byte too long", "X-GitHub-Delivery: " + longest + "y\r\n", "none"},
        {"empty", "X-GitHub-Delivery:\r\n", "none"},
        {"a blank inside", "X-GitHub-Delivery: a b\r\n", "none"},
        {"a tab inside", "X-GitHub-Delivery: a\tb\r\n", "none"},
        {"a byte past ASCII", "X-GitHub-Delivery: caf\xc3\xa9\r\n", "none"},
        {"repeated, even alike", "X-GitHub-Delivery: h1\r\nX-GitHub-Delivery: h1\r\n", "none"},
        // A malformed first field does not hand over to the next: which one
        // the sender meant is not known.
        {"a malformed first one", "X-GitHub-Delivery: a b\r\nIdempotency-Key: k1\r\n", "none"},
        {"a repeated first one", "Idempotency-Key: k1\r\nIdempotency-Key: k2\r\nX-Gitea-Delivery: g1\r\n",
         "X-Gitea-Delivery=g1"},
    };
    for (const auto& c : cases) EXPECT_EQ(idOf(c.fields), c.expected) << c.what;
}

using Clock = relay::RecentDeliveries::Clock;
const Clock::time_point start = Clock::now();

TEST(RecentDeliveries, AnIdIsTakenOnceWithinTheWindowCountedFromItsFirstTake) {
    relay::RecentDeliveries recent(10s, 100);
    EXPECT_TRUE(recent.take("a", start));
    EXPECT_FALSE(recent.take("a", start + 1ms));
    EXPECT_TRUE(recent.take("b", start + 5s));
    // A duplicate does not prolong the window of the first take.
    EXPECT_FALSE(recent.take("a", start + 9s));
    EXPECT_TRUE(recent.take("a", start + 10s));
    // "b" was taken at 5 s: still held at 14.9 s, free from 15 s on.
    EXPECT_FALSE(recent.take("b", start + 14900ms));
    EXPECT_TRUE(recent.take("b", start + 15s));
    EXPECT_FALSE(recent.take("a", start + 19s));
    // Ids past the window leave the table, not only the lookup.
    EXPECT_TRUE(recent.take("c", start + 1h));
    EXPECT_EQ(recent.size(), 1u);
}

TEST(RecentDeliveries, PastItsBoundTheOldestIdIsDroppedFirst) {
    relay::RecentDeliveries recent(10min, 3);
    for (const char* id : {"a", "b", "c", "d"}) EXPECT_TRUE(recent.take(id, start)) << id;
    EXPECT_EQ(recent.size(), 3u);
    for (const char* id : {"b", "c", "d"}) EXPECT_FALSE(recent.take(id, start + 1s)) << id;
    // "a" went first; taking it again pushes out "b", the oldest now.
    EXPECT_TRUE(recent.take("a", start + 2s));
    EXPECT_TRUE(recent.take("b", start + 3s));
    EXPECT_FALSE(recent.take("a", start + 4s));
    EXPECT_EQ(recent.size(), 3u);
}

// Posts of one delivery on every loop at once: each id is taken by one.
TEST(RecentDeliveries, EachIdIsTakenOnceByThreadsRacingForIt) {
    relay::RecentDeliveries recent;
    constexpr int threads = 8, ids = 2000;
    std::atomic<int> taken{0};
    std::vector<std::thread> racers;
    for (int t = 0; t < threads; ++t)
        racers.emplace_back([&] {
            for (int i = 0; i < ids; ++i)
                if (recent.take("delivery-" + std::to_string(i), Clock::now())) ++taken;
        });
    for (std::thread& racer : racers) racer.join();
    EXPECT_EQ(taken.load(), ids);
    EXPECT_EQ(recent.size(), static_cast<std::size_t>(ids));
}

}  // namespace
