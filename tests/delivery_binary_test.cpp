// The built binary without Redis: a post whose delivery id it took before is
// answered OK and not broadcast again, logged and counted; posts of other ids
// and posts without one are each broadcast; and with a secret, an id is
// taken only by a post that is authorised and decoded.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>

#include "event_stream_client.hpp"
#include "log_file.hpp"
#include "metrics_scrape.hpp"
#include "service_binary.hpp"
#include "stream_greeting.hpp"
#include "test_client.hpp"
#include "webhook_post.hpp"

namespace {

using namespace testing_support;
using namespace std::chrono_literals;

// Not 9090, where a Prometheus server installed beside the tests may listen.
constexpr unsigned short adminPort = 19090;

TEST(DeliveryBinary, ATakenDeliveryIdIsAnsweredOkAndNotBroadcastAgain) {
    ServiceBinary service({"WEBHOOK_SSE_ADMIN_LISTEN=127.0.0.1:" + std::to_string(adminPort)});
    ASSERT_TRUE(service.waitUntilServing()) << service.log();
    EventStreamClient stream(servicePort);
    ASSERT_EQ(stream.next(), streamGreeting);
    ASSERT_TRUE(service.waitForLog("New SSE client connected. Total: 1"));

    // (content, delivery id): the second is the first sent again.
    const std::pair<std::string, std::string> posts[] = {
        {"first", "72d3162e-cc78-11e3-81ab-4c9367dc0958"},
        {"first sent again", "72d3162e-cc78-11e3-81ab-4c9367dc0958"},
        {"second", "72d3162e-cc78-11e3-81ab-4c9367dc0959"},
        {"no id", ""},
        {"no id", ""},
    };
    for (const auto& [content, id] : posts) {
        letStreamsSettle();
        auto reply = requestOnce(servicePort, deliveryPost(content, id));
        ASSERT_TRUE(reply) << content;
        EXPECT_EQ(reply->status, 200) << content;
        EXPECT_EQ(reply->body, "OK") << content;
    }
    for (const char* expected : {"first", "second", "no id", "no id"}) {
        auto event = stream.nextData();
        ASSERT_TRUE(event) << expected << "\n" << service.log();
        EXPECT_EQ(jsonMember(*event, "content"), expected);
    }
    EXPECT_EQ(stream.nextData(300ms), std::nullopt);

    const std::string duplicateLine =
        "Duplicate webhook: X-GitHub-Delivery 72d3162e-cc78-11e3-81ab-4c9367dc0958 was taken before; "
        "not broadcast again\n";
    ASSERT_TRUE(service.waitForLog(duplicateLine)) << service.log();
    EXPECT_EQ(countOccurrences(service.log(), duplicateLine), 1) << service.log();
    EXPECT_EQ(countOccurrences(service.log(), "Received webhook: "), 5) << service.log();
    std::map<std::string, double> samples = scrape(adminPort);
    EXPECT_EQ(samples["webhook_sse_webhooks_deduplicated_total"], 1);
    EXPECT_EQ(samples["webhook_sse_webhooks_total{code=\"200\"}"], 5);
}

// `request` with one more field line, right after its request line.
std::string withField(std::string request, const std::string& line) {
    return request.insert(request.find("\r\n") + 2, line + "\r\n");
}

// A stranger who sends a forge's id first, unsigned or undecodable, does
// not keep the forge's own post of it from being broadcast.
TEST(DeliveryBinary, AnIdIsTakenOnlyByAPostThatIsAuthorisedAndDecoded) {
    const std::string secret = "It5-a-s3cret";
    ServiceBinary service({"WEBHOOK_SSE_SECRET=" + secret});
    ASSERT_TRUE(service.waitUntilServing()) << service.log();
    EventStreamClient stream(servicePort);
    ASSERT_EQ(stream.next(), streamGreeting);
    ASSERT_TRUE(service.waitForLog("New SSE client connected. Total: 1"));

    const std::string id = "d-7", bearer = "Authorization: Bearer " + secret;
    const std::pair<std::string, int> posts[] = {
        {deliveryPost("unsigned", id), 401},
        {withField(deliveryPost("wrong bearer", id), bearer + "x"), 401},
        {withField(withField(postRequest("{\"status\":"), "X-GitHub-Delivery: " + id), bearer), 400},
        {withField(deliveryPost("signed", id), bearer), 200},
        {withField(deliveryPost("signed again", id), bearer), 200},
    };
    for (const auto& [request, status] : posts) {
        letStreamsSettle();
        auto reply = requestOnce(servicePort, request);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, status) << request;
    }
    auto event = stream.nextData();
    ASSERT_TRUE(event) << service.log();
    EXPECT_EQ(jsonMember(*event, "content"), "signed");
    EXPECT_EQ(stream.nextData(300ms), std::nullopt);
    EXPECT_TRUE(service.waitForLog("Duplicate webhook: X-GitHub-Delivery d-7 was taken before")) << service.log();
    EXPECT_EQ(countOccurrences(service.log(), "Duplicate webhook: "), 1) << service.log();
}

}  // namespace
