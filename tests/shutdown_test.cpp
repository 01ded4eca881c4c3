// Stopping on a signal: streams end cleanly, requests in progress are
// answered (with "Connection: close"), idle connections close, nothing new is
// accepted, what outlasts the bound is cut, and a second signal ends the
// process at once.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <memory>

#include "event_stream_client.hpp"
#include "redis_server.hpp"
#include "service_process.hpp"
#include "stream_greeting.hpp"
#include "test_client.hpp"
#include "webhook_post.hpp"

namespace {

using namespace testing_support;
using namespace std::chrono_literals;

// What a stopped service takes at most to exit here, the bound included.
constexpr auto exitWithin = 2s;

// What arrives until the server closes the connection; nullopt if it stays
// open past `timeout`.
std::optional<std::string> restUntilClosed(TestClient& client, std::chrono::milliseconds timeout = 2s) {
    std::string rest = client.readFor(timeout);  // returns at the close
    if (!client.waitForClose(0ms)) return std::nullopt;
    return rest;
}

TEST(Shutdown, StreamsEndCleanlyAfterTheWebhookBeingReadIsAnsweredAndBroadcast) {
    ServiceProcess service;
    ASSERT_TRUE(service.running());
    EventStreamClient chunked(service.port());
    EventStreamClient plain(service.port(), "GET /events HTTP/1.0\r\n\r\n");
    ASSERT_TRUE(chunked.head() && plain.head());
    ASSERT_EQ(chunked.head()->header("transfer-encoding"), "chunked");
    ASSERT_EQ(chunked.next(), streamGreeting);
    ASSERT_EQ(plain.next(), streamGreeting);
    ASSERT_TRUE(service.waitForLog("Total: 2"));

    // Half the body is in when the signal comes.
    std::string post = postRequest(resultBody("sent-across-the-signal"));
    std::size_t half = post.size() - 20;
    TestClient webhook(service.port());
    webhook.send(post.substr(0, half));
    letStreamsSettle();

    service.signal(SIGTERM);
    ASSERT_TRUE(service.waitForLog("Shutting down: SIGTERM"));
    webhook.send(post.substr(half));
    auto reply = webhook.readReply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->header("connection"), "close");
    EXPECT_TRUE(webhook.waitForClose(1s));

    // The event of the answered webhook reaches both streams before their end.
    auto data = chunked.nextData();
    ASSERT_TRUE(data);
    EXPECT_EQ(jsonMember(*data, "content"), "sent-across-the-signal");
    data = plain.nextData();
    ASSERT_TRUE(data);
    EXPECT_EQ(jsonMember(*data, "content"), "sent-across-the-signal");
    EXPECT_EQ(restUntilClosed(chunked.connection()), "0\r\n\r\n");
    EXPECT_EQ(restUntilClosed(plain.connection()), "");
    // As a client does at the end of the body; the service waits for it.
    chunked.connection().close();
    plain.connection().close();

    EXPECT_EQ(service.waitForExit(exitWithin), 0) << service.log();
    EXPECT_TRUE(service.waitForLog("Shutdown complete", 1, 0ms)) << service.log();
}

TEST(Shutdown, IdleConnectionsCloseAndARequestInProgressIsAnsweredWithConnectionClose) {
    ServiceProcess service;
    ASSERT_TRUE(service.running());
    TestClient idle(service.port());
    idle.send("GET /health HTTP/1.1\r\nHost: x\r\n\r\n");
    auto first = idle.readReply();
    ASSERT_TRUE(first);
    ASSERT_EQ(first->header("connection"), "");  // kept alive
    TestClient neverSentAByte(service.port());
    TestClient halfHeader(service.port());
    halfHeader.send("GET /health HTTP/1.1\r\nHost: x\r\n");
    letStreamsSettle();

    service.signal(SIGINT);
    ASSERT_TRUE(service.waitForLog("Shutting down: SIGINT"));
    EXPECT_TRUE(idle.waitForClose(1s));
    EXPECT_TRUE(neverSentAByte.waitForClose(1s));
    // Nothing new is taken while the request in progress finishes.
    EXPECT_FALSE(TestClient(service.port()).connected());

    halfHeader.send("\r\n");
    auto reply = halfHeader.readReply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->body, "OK");
    EXPECT_EQ(reply->header("connection"), "close");
    EXPECT_TRUE(halfHeader.waitForClose(1s));
    EXPECT_EQ(service.waitForExit(exitWithin), 0) << service.log();
}

// A stream whose client reads nothing is in the middle of a write when the
// signal comes: its end follows that write, and the body stays well framed.
TEST(Shutdown, AStreamBusyWritingEndsAfterItsWriteInOneWellFramedBody) {
    ServiceProcess service;
    ASSERT_TRUE(service.running());
    EventStreamClient stream(service.port());
    ASSERT_EQ(stream.next(), streamGreeting);
    ASSERT_TRUE(service.waitForLog("Total: 1"));
    // More than the socket buffers hold, unread (a tiny receive buffer
    // would make the reads below crawl instead).
    const std::string content(200'000, 'x');
    for (int i = 0; i < 40; ++i) {
        auto reply = requestOnce(service.port(), postRequest(resultBody(content)));
        ASSERT_TRUE(reply && reply->status == 200);
    }

    service.signal(SIGTERM);
    ASSERT_TRUE(service.waitForLog("Shutting down: SIGTERM"));
    auto rest = restUntilClosed(stream.connection(), 5s);
    ASSERT_TRUE(rest) << "the stream stayed open; " << service.log();
    // The stream's bounded send buffer and the client's receive buffer hold
    // a few hundred KB: past one event, and far from the 40 posted.
    EXPECT_GT(rest->size(), content.size()) << "no backlog at the signal";
    auto body = dechunk(*rest);
    ASSERT_TRUE(body) << "not a whole chunked body: ..." << rest->substr(rest->size() - std::min<std::size_t>(rest->size(), 40));
    EXPECT_EQ(body->find("keep-alive"), std::string::npos);
    stream.connection().close();
    EXPECT_EQ(service.waitForExit(exitWithin), 0) << service.log();
}

// A request that never completes and a stream client that never closes are
// cut at the bound; the stream still had its end, and the exit is clean.
TEST(Shutdown, WhatOutlastsTheBoundIsCut) {
    ServiceProcess service(30s, 4, {}, false, 0, 300ms);
    ASSERT_TRUE(service.running());
    EventStreamClient stream(service.port());
    ASSERT_EQ(stream.next(), streamGreeting);
    ASSERT_TRUE(service.waitForLog("Total: 1"));
    TestClient stalled(service.port());
    stalled.send("POST /webhook HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n{\"sta");
    letStreamsSettle();

    service.signal(SIGTERM);
    EXPECT_EQ(restUntilClosed(stalled), "");  // no reply to a body that never came
    EXPECT_EQ(restUntilClosed(stream.connection()), "0\r\n\r\n");
    EXPECT_EQ(service.waitForExit(exitWithin), 0) << service.log();
    EXPECT_TRUE(service.waitForLog("Shutdown: time is up; cutting 1 connections and 1 streams", 1, 0ms))
        << service.log();
}

// The service on the Redis backplane, subscribed, with one stream open and
// greeted.
class ShutdownWithRedis : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(redis.running());
        ASSERT_TRUE(service.running());
        ASSERT_TRUE(service.waitForLog("Redis backplane: subscribed to")) << service.log();
        stream = std::make_unique<EventStreamClient>(service.port());
        ASSERT_EQ(stream->next(), streamGreeting);
        ASSERT_TRUE(service.waitForLog("Total: 1"));
    }

    RedisServer redis;
    ServiceProcess service{30s, 4, redis.url()};
    std::unique_ptr<EventStreamClient> stream;
};

// With the Redis backplane the event of a webhook answered during the
// shutdown comes back through Redis, and the streams end only after it;
// then the connections to Redis close (none of them may hold up the exit).
TEST_F(ShutdownWithRedis, TheAnsweredWebhookComesBackBeforeTheStreamsEnd) {
    std::string post = postRequest(resultBody("through-redis-across-the-signal"));
    TestClient webhook(service.port());
    webhook.send(post.substr(0, post.size() - 5));
    letStreamsSettle();

    service.signal(SIGTERM);
    ASSERT_TRUE(service.waitForLog("Shutting down: SIGTERM"));
    webhook.send(post.substr(post.size() - 5));
    auto reply = webhook.readReply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200) << service.log();
    auto data = stream->nextData();
    ASSERT_TRUE(data) << service.log();
    EXPECT_EQ(jsonMember(*data, "content"), "through-redis-across-the-signal");
    EXPECT_EQ(restUntilClosed(stream->connection()), "0\r\n\r\n");
    stream->connection().close();
    EXPECT_EQ(service.waitForExit(exitWithin), 0) << service.log();
    EXPECT_TRUE(service.waitForLog("Redis backplane: closed the connections to " + redis.url(), 1, 0ms))
        << service.log();
    EXPECT_EQ(redis.publish("webhook-sse:events", "after the shutdown"), 0);
}

// Messages Redis has sent the subscription before the signal may still be
// on their way in (in Redis's buffers and the socket's): every one of them
// reaches the stream before its end.
TEST_F(ShutdownWithRedis, EveryMessageSentBeforeTheSignalReachesTheStreams) {

    // One script publishes them all at once, faster than one instance takes them.
    constexpr int messages = 2000;
    auto published = redis.command({"EVAL",
                                    "for i = 1, tonumber(ARGV[1]) do redis.call('PUBLISH', KEYS[1], 'm' .. i) end",
                                    "1", "webhook-sse:events", std::to_string(messages)});
    ASSERT_TRUE(published);
    service.signal(SIGTERM);

    auto rest = restUntilClosed(stream->connection());
    ASSERT_TRUE(rest);
    auto body = dechunk(*rest);
    ASSERT_TRUE(body) << "no last chunk";
    int received = 0;
    for (std::size_t at = body->find("data: m"); at != std::string::npos; at = body->find("data: m", at + 1)) ++received;
    EXPECT_EQ(received, messages);
    EXPECT_NE(body->find("data: m" + std::to_string(messages) + "\n\n"), std::string::npos);
    stream->connection().close();
    EXPECT_EQ(service.waitForExit(exitWithin), 0) << service.log();
}

TEST(Shutdown, ASecondSignalEndsTheProcessAtOnceWith128PlusItsNumber) {
    struct Case {
        int first, second;
        const char* firstLogged;
        const char* secondLogged;
    };
    for (Case c : {Case{SIGTERM, SIGINT, "Shutting down: SIGTERM", "second signal SIGINT"},
                   Case{SIGINT, SIGTERM, "Shutting down: SIGINT", "second signal SIGTERM"},
                   Case{SIGTERM, SIGTERM, "Shutting down: SIGTERM", "second signal SIGTERM"}}) {
        // A bound far past the wait below: only the second signal can end it.
        ServiceProcess service(30s, 4, {}, false, 0, 60s);
        ASSERT_TRUE(service.running());
        TestClient halfHeader(service.port());
        halfHeader.send("GET /health HTTP/1.1\r\n");
        letStreamsSettle();

        service.signal(c.first);
        ASSERT_TRUE(service.waitForLog(c.firstLogged)) << service.log();
        EXPECT_FALSE(service.waitForExit(100ms)) << "ended before the request in progress";
        service.signal(c.second);
        EXPECT_EQ(service.waitForExit(exitWithin), 128 + c.second) << service.log();
        EXPECT_TRUE(service.waitForLog(c.secondLogged, 1, 0ms)) << service.log();
    }
}

}  // namespace
