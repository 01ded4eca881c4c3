// The built binary with WEBHOOK_SSE_TOPICS=1: the setting reaches both the
// posts and the streams.
#include <gtest/gtest.h>

#include "event_stream_client.hpp"
#include "service_binary.hpp"
#include "stream_greeting.hpp"
#include "test_client.hpp"
#include "webhook_post.hpp"

namespace {

using namespace testing_support;

// Puts the topic into the target as written, so the caller percent-encodes what needs it.
std::string postTo(const std::string& topic, const std::string& content) {
    std::string request = postRequest(resultBody(content));
    // The search includes both spaces around the path; the + 1 skips the first, and the 8
    // characters replaced are /webhook.
    request.replace(request.find(" /webhook ") + 1, 8, "/webhook?topic=" + topic);
    return request;
}

TEST(TopicsBinary, AStreamReadsOnlyItsTopicWhichTheEventCarries) {
    ServiceBinary service({"WEBHOOK_SSE_TOPICS=1"});
    ASSERT_TRUE(service.waitUntilServing()) << service.log();
    EventStreamClient stream(servicePort, "GET /events?topic=team-a/api HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_EQ(stream.next(), streamGreeting);
    // Waits until the stream is counted as connected, since an event posted earlier could miss it.
    ASSERT_TRUE(service.waitForLog("New SSE client connected. Total: 1"));
    // The other topic is posted first, so when the stream's first event has content a, the team-b
    // event was passed over.
    for (const auto& [topic, content] : {std::pair{"team-b", "b"}, std::pair{"team-a/api", "a"}}) {
        auto reply = requestOnce(servicePort, postTo(topic, content));
        ASSERT_TRUE(reply);
        ASSERT_EQ(reply->status, 200) << service.log();
    }
    auto event = stream.nextData();
    ASSERT_TRUE(event);
    EXPECT_EQ(jsonMember(*event, "content"), "a");
    EXPECT_NE(event->find(R"("took":"3ms","topic":"team-a/api","type":"result")"), std::string::npos) << *event;
    // The topic decodes to a,b, and the comma makes it invalid.
    auto refused = requestOnce(servicePort, postTo("a%2Cb", "x"));
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 400);
}

}  // namespace
