// The service binary as it is run: port 8081, the start line, the failure
// exit, and the whole road from a posted result to an open stream.
#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "event_stream_client.hpp"
#include "service_binary.hpp"
#include "stream_greeting.hpp"
#include "test_client.hpp"
#include "webhook_post.hpp"

namespace {

using namespace testing_support;

TEST(ServiceBinary, AnnouncesItselfAndServesOnEveryLocalAddress) {
    ServiceBinary service;
    ASSERT_TRUE(service.started());
    ASSERT_TRUE(service.waitUntilServing());
    // The match covers the whole log, so the start line must be the only one so far; any other
    // line by now fails the test.
    EXPECT_TRUE(std::regex_match(service.log(), std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} Webhook SSE server starting on :8081\n)")))
        << service.log();
    for (const char* address : {"127.0.0.1", "::1"}) {
        TestClient client(servicePort, address);
        ASSERT_TRUE(client.connected()) << address;
        client.send("GET /health HTTP/1.1\r\nHost: x\r\n\r\n");
        auto reply = client.readReply();
        ASSERT_TRUE(reply) << address;
        EXPECT_EQ(reply->body, "OK");
    }
}

TEST(ServiceBinary, ASecondInstanceLogsTheFailureAndExitsWithStatus1) {
    ServiceBinary first;
    ASSERT_TRUE(first.waitUntilServing());
    // Started only once the first instance serves, so the port is surely taken and the exit comes
    // from the failed bind.
    ServiceBinary second;
    EXPECT_EQ(second.waitForExit(std::chrono::seconds(5)), 1);
    EXPECT_TRUE(std::regex_match(second.log(), std::regex(R"(\S+ \S+ Webhook SSE server starting on :8081\n)"
                                                          R"(\S+ \S+ listen tcp :8081: bind: address already in use\n)")))
        << second.log();
}

TEST(ServiceBinary, APostedResultReachesAnOpenStream) {
    ServiceBinary service;
    ASSERT_TRUE(service.waitUntilServing());
    {
        EventStreamClient stream(servicePort);
        ASSERT_EQ(stream.next(), streamGreeting);
        // The post must wait until the stream is counted: an event sent out before that has no
        // stream to reach.
        ASSERT_TRUE(service.waitForLog("New SSE client connected. Total: 1"));
        letStreamsSettle();
        const std::string body = R"({"status":"passed","took":"12s","url":"https://ci.test/run/7","content":"<p>All green & done</p>"})";
        auto reply = requestOnce(servicePort, postRequest(body));
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, 200);
        auto event = stream.nextData();
        ASSERT_TRUE(event);
        EXPECT_TRUE(std::regex_match(*event, std::regex(
            R"re(\{"content":"\\u003cp\\u003eAll green \\u0026 done\\u003c/p\\u003e","status":"passed",)re"
            R"re("timestamp":"\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(Z|[+-]\d{2}:\d{2})","took":"12s","type":"result",)re"
            R"re("url":"https://ci.test/run/7"\})re")))
            << *event;
        EXPECT_TRUE(service.waitForLog("Received webhook: status=passed, url=https://ci.test/run/7, took=12s"));
    }
    // The stream's client went out of scope above, which closed its connection; the service is
    // declared outside that block so that it is still there to log the count back at 0.
    EXPECT_TRUE(service.waitForLog("SSE client disconnected. Total: 0"));
}

}  // namespace
