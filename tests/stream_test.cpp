// The /events stream end to end: headers, greeting, events, keep-alives,
// and the client's departure noticed and counted.
#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

#include "event_stream_client.hpp"
#include "service_process.hpp"
#include "stream_greeting.hpp"
#include "test_client.hpp"
#include "webhook_post.hpp"

namespace {

using namespace testing_support;
using namespace std::chrono_literals;

constexpr auto keepAlivePeriod = 400ms;

class EventStream : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(service.running()); }
    unsigned short port() const { return service.port(); }
    void post(const std::string& content) {
        auto reply = requestOnce(port(), postRequest(resultBody(content)));
        ASSERT_TRUE(reply);
        ASSERT_EQ(reply->status, 200);
    }
    ServiceProcess service{keepAlivePeriod};
};

TEST_F(EventStream, GreetsRelaysAnEventAndCountsTheClientInAndOut) {
    {
        EventStreamClient stream(port());
        ASSERT_TRUE(stream.head());
        const Reply& head = *stream.head();
        EXPECT_EQ(head.status, 200);
        EXPECT_EQ(head.header("content-type"), "text/event-stream");
        EXPECT_EQ(head.header("cache-control"), "no-cache");
        EXPECT_EQ(head.header("connection"), "keep-alive");
        EXPECT_EQ(head.header("access-control-allow-origin"), "https://dashboard.example.com");
        EXPECT_EQ(head.header("transfer-encoding"), "chunked");
        EXPECT_FALSE(head.has("content-length"));

        // Each block travels as one chunk of its own.
        EXPECT_EQ(stream.connection().readUntil("\n\n\r\n"), "1c\r\n" + streamGreeting + "\r\n");
        ASSERT_TRUE(service.waitForLog("New SSE client connected. Total: 1"));

        letStreamsSettle();
        post("first");
        auto event = stream.nextData();
        ASSERT_TRUE(event);
        EXPECT_EQ(jsonMember(*event, "content"), "first");
        EXPECT_EQ(jsonMember(*event, "type"), "result");
    }
    EXPECT_TRUE(service.waitForLog("SSE client disconnected. Total: 0"));
}

TEST_F(EventStream, KeepAliveCommentsFallOnAFixedGrid) {
    EventStreamClient stream(port());
    ASSERT_EQ(stream.next(), streamGreeting);
    auto start = std::chrono::steady_clock::now();
    for (int tick = 1; tick <= 3; ++tick) {
        ASSERT_EQ(stream.next(2 * keepAlivePeriod), ": keep-alive\n\n") << "tick " << tick;
        auto elapsed = std::chrono::steady_clock::now() - start;
        // Loose bounds: this checks the cadence, not the timer's precision.
        EXPECT_GT(elapsed, tick * keepAlivePeriod - 100ms) << "tick " << tick;
        EXPECT_LT(elapsed, tick * keepAlivePeriod + 300ms) << "tick " << tick;
    }
}

TEST_F(EventStream, Http10StreamIsCloseDelimitedWithoutConnectionHeader) {
    EventStreamClient stream(port(), "GET /events HTTP/1.0\r\n\r\n");
    ASSERT_TRUE(stream.head());
    EXPECT_EQ(stream.head()->statusLine, "HTTP/1.0 200 OK");
    EXPECT_FALSE(stream.head()->has("connection"));
    EXPECT_FALSE(stream.head()->has("transfer-encoding"));
    EXPECT_EQ(stream.next(), streamGreeting);
    ASSERT_TRUE(service.waitForLog("Total: 1"));
    letStreamsSettle();
    post("plain");
    auto event = stream.nextData();
    ASSERT_TRUE(event);
    EXPECT_EQ(jsonMember(*event, "content"), "plain");
}

TEST_F(EventStream, EveryMethodOpensAStreamAndHeadGetsHeadersOnly) {
    EventStreamClient head(port(), "HEAD /events HTTP/1.1\r\nHost: x\r\n\r\n");
    EventStreamClient options(port(), "OPTIONS /events HTTP/1.1\r\nHost: x\r\n\r\n");
    EventStreamClient withBody(port(), "POST /events HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nbody");
    for (auto* stream : {&head, &options, &withBody}) {
        ASSERT_TRUE(stream->head());
        EXPECT_EQ(stream->head()->header("content-type"), "text/event-stream");
    }
    ASSERT_TRUE(service.waitForLog("New SSE client connected. Total: 3"));
    EXPECT_EQ(options.next(), streamGreeting);
    EXPECT_EQ(withBody.next(), streamGreeting);
    EXPECT_EQ(head.connection().readFor(2 * keepAlivePeriod), "") << "a HEAD stream carries no body bytes";

    // Closing is noticed even where the client sent a body the handler never read.
    withBody.connection().close();
    head.connection().close();
    EXPECT_TRUE(service.waitForLog("SSE client disconnected. Total: 1"));
}

TEST_F(EventStream, ARequestPipelinedBehindAStreamDoesNotHideTheClose) {
    {
        EventStreamClient stream(port(), "GET /events HTTP/1.1\r\nHost: x\r\n\r\nGET /health HTTP/1.1\r\nHost: x\r\n\r\n");
        EXPECT_EQ(stream.next(), streamGreeting);
        ASSERT_TRUE(service.waitForLog("Total: 1"));
    }
    EXPECT_TRUE(service.waitForLog("SSE client disconnected. Total: 0"));
}

// A client that stops reading blocks only its own writes: the others get
// every event, and webhook callers are answered at once.
TEST_F(EventStream, AClientThatStopsReadingHoldsUpNobody) {
    TestClient stalled(port());
    stalled.setReceiveBuffer(4096);
    stalled.send("GET /events HTTP/1.1\r\nHost: x\r\n\r\n");
    EventStreamClient reader(port());
    ASSERT_EQ(reader.next(), streamGreeting);
    ASSERT_TRUE(service.waitForLog("Total: 2"));

    const std::string bulk(60'000, 'b');
    // Far more than the kernel buffers of the stalled connection hold.
    for (int i = 0; i < 120; ++i) {
        letStreamsSettle();  // the reader is idle for each post
        post(bulk + std::to_string(i));
        auto event = reader.nextData();
        ASSERT_TRUE(event) << "event " << i;
        EXPECT_EQ(jsonMember(*event, "content"), bulk + std::to_string(i));
    }
}

// Clients that stop reading block their streams in a write; when they then
// go away with a reset after a keep-alive tick fell due, each stream must
// still end and be removed (a second write on a failed socket would wait for
// ever, half the time, when the tick wins the draw against the cancellation).
TEST_F(EventStream, StalledClientsThatResetAreAllRemoved) {
    constexpr int stalledCount = 10;
    std::vector<std::unique_ptr<TestClient>> stalled;
    for (int i = 0; i < stalledCount; ++i) {
        stalled.push_back(std::make_unique<TestClient>(port()));
        stalled.back()->setReceiveBuffer(4096);
        stalled.back()->send("GET /events HTTP/1.1\r\nHost: x\r\n\r\n");
    }
    ASSERT_TRUE(service.waitForLog("Total: " + std::to_string(stalledCount)));

    // Far more than the socket buffers hold, so that every stream blocks.
    const std::string bulk(900'000, 'b');
    for (int i = 0; i < 8; ++i) {
        post(bulk);
        std::this_thread::sleep_for(20ms);  // the posts' pace: each fan-out one of its own
    }
    std::this_thread::sleep_for(2 * keepAlivePeriod);  // a tick falls due while they are blocked
    for (auto& client : stalled) client->close();       // unread data: the close is a reset
    EXPECT_TRUE(service.waitForLog("SSE client disconnected. Total: 0", 1, 5s)) << service.log().substr(service.log().size() - 300);
}

}  // namespace
