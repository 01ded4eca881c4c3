// The built binary with short timeouts, a small request memory budget and a
// low descriptor limit, in real time: each kind of held connection closed
// within its setting and counted on the admin port, a stream kept past all
// of them, the largest holder of request memory answered 503, and streams
// refused while descriptors run short.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <thread>

#include "base/descriptor_reserve.hpp"
#include "event_stream_client.hpp"
#include "eventually.hpp"
#include "held_connections.hpp"
#include "metrics_scrape.hpp"
#include "service_binary.hpp"
#include "test_client.hpp"
#include "webhook_post.hpp"

namespace {

using namespace testing_support;
using namespace std::chrono_literals;

constexpr unsigned short adminPort = 9093;
const std::string adminListen = "WEBHOOK_SSE_ADMIN_LISTEN=127.0.0.1:" + std::to_string(adminPort);
// As the settings below give them; the reply's is built in.
constexpr relay::RequestTimeouts settingTimeouts{.header = 500ms, .body = 700ms, .idle = 900ms};
// A deadline is looked at every quarter of the shortest timeout; a loaded
// machine adds its own lateness.
constexpr auto lateMargin = 1500ms;

std::string closedSample(std::string_view reason) {
    return "webhook_sse_connections_closed_total{reason=\"" + std::string(reason) + "\"}";
}

// Each round scrapes the binary's admin port, so it pauses longer between.
template <class Done>
bool waitUntil(Done done, std::chrono::milliseconds timeout = 5s) {
    return eventually(done, timeout, 10ms);
}

TEST(DeadlineBinary, TheTimeoutSettingsCloseEachKindOfHeldConnectionAndNeverAStream) {
    ServiceBinary service({"WEBHOOK_SSE_HEADER_TIMEOUT=500ms", "WEBHOOK_SSE_BODY_TIMEOUT=700ms",
                           "WEBHOOK_SSE_IDLE_TIMEOUT=900ms", adminListen});
    ASSERT_TRUE(service.waitUntilServing()) << service.log();
    EventStreamClient stream(servicePort);
    ASSERT_EQ(stream.nextData(), R"({"type":"connected"})");

    std::map<std::string, int> counted;
    for (const HoldKind& kind : holdKinds()) {
        SCOPED_TRACE(kind.name);
        auto timeout = kind.timeout(settingTimeouts);
        HeldClose close = holdUntilClosed(servicePort, kind.hold, timeout + lateMargin + 1s);
        ASSERT_TRUE(close.closed) << "held for " << close.after.count() << " ms";
        EXPECT_GE(close.after, timeout - 50ms);
        EXPECT_LE(close.after, timeout + lateMargin);
        EXPECT_EQ(close.received, "");
        ++counted[kind.reason];
        EXPECT_TRUE(waitUntil([&] { return scrape(adminPort)[closedSample(kind.reason)] == counted[kind.reason]; }, 3s));
    }

    // The stream, open through all of that, still carries events.
    auto posted = requestOnce(servicePort, postRequest(resultBody("after the deadlines")));
    ASSERT_TRUE(posted);
    EXPECT_EQ(posted->status, 200);
    auto event = stream.nextData();
    ASSERT_TRUE(event);
    EXPECT_EQ(jsonMember(*event, "content"), "after the deadlines");
    EXPECT_EQ(service.log().find("Error reading webhook body"), std::string::npos) << service.log();
}

// The binary inherits this process's RLIMIT_NOFILE: lowered for the spawn only.
class LowFileLimit {
public:
    explicit LowFileLimit(rlim_t soft) {
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        rlimit lowered{soft, saved_.rlim_max};
        lowered_ = ::setrlimit(RLIMIT_NOFILE, &lowered) == 0;
    }
    ~LowFileLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
    bool lowered() const { return lowered_; }

private:
    rlimit saved_{};
    bool lowered_ = false;
};

TEST(DeadlineBinary, TheMemorySettingShedsTheLargestHolderAndTheFileLimitReservesDescriptors) {
    constexpr rlim_t limit = 400;
    std::optional<ServiceBinary> spawned;
    {
        LowFileLimit low(limit);
        ASSERT_TRUE(low.lowered());
        spawned.emplace(std::vector<std::string>{"WEBHOOK_SSE_REQUEST_MEMORY=4MiB", adminListen});
    }
    ServiceBinary& service = *spawned;
    ASSERT_TRUE(service.waitUntilServing()) << service.log();

    // 2 MiB, 1 MiB and 32 KiB held; the last 1 MiB takes the process past 4 MiB.
    TestClient largest(servicePort), second(servicePort), small(servicePort), crossing(servicePort);
    largest.send(unfinishedHead(1'049'000));
    second.send(unfinishedHead(700'000));
    small.send(unfinishedHead(20'000));
    ASSERT_TRUE(waitUntil([] { return scrape(adminPort)["webhook_sse_request_memory_bytes"] >= 3 << 20; }));
    crossing.send(unfinishedHead(700'000));
    auto refusal = largest.readReply();
    ASSERT_TRUE(refusal);
    EXPECT_EQ(refusal->status, 503);
    EXPECT_TRUE(largest.waitForClose());
    for (TestClient* other : {&second, &small, &crossing}) {
        other->send("\r\n\r\n");
        auto reply = other->readReply();
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, 200);
    }
    EXPECT_EQ(scrape(adminPort)[closedSample("memory")], 1);

    // Streams until one is refused; then a probe, a webhook and its event.
    std::vector<std::unique_ptr<EventStreamClient>> streams;
    std::optional<Reply> refused;
    while (!refused && streams.size() < limit) {
        auto stream = std::make_unique<EventStreamClient>(servicePort);
        ASSERT_TRUE(stream->head());
        if (stream->head()->status != 200) {
            refused = stream->head();
            break;
        }
        ASSERT_TRUE(stream->nextData());
        streams.push_back(std::move(stream));
    }
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 503);
    EXPECT_LT(streams.size(), limit - relay::DescriptorReserve::reserveFor(limit));
    auto health = requestOnce(servicePort, "GET /health HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, 200);
    auto posted = requestOnce(servicePort, postRequest(resultBody("with descriptors short")));
    ASSERT_TRUE(posted);
    EXPECT_EQ(posted->status, 200);
    auto event = streams.back()->nextData();
    ASSERT_TRUE(event);
    EXPECT_EQ(jsonMember(*event, "content"), "with descriptors short");
    EXPECT_EQ(scrape(adminPort)["webhook_sse_streams_refused_total{reason=\"descriptors\"}"], 1);
}

}  // namespace
