// The replay window's byte bound against the built binary: 2,000 webhooks of
// 100 KB each with a window that could hold a million of them. With the
// default 64 MiB bound, the resident memory stays within the bound plus a
// margin, and a resume from an unknown id is written no more than the
// window holds; with the bound lifted past what was posted, the same run
// holds every event (which shows the figure sees the window at all).
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <optional>
#include <regex>
#include <string>

#include "event_stream_client.hpp"
#include "service_binary.hpp"
#include "test_client.hpp"
#include "webhook_post.hpp"

namespace {

using namespace testing_support;
using namespace std::chrono_literals;

constexpr int posts = 2'000;
constexpr std::size_t eventBytes = 100 * 1024;
constexpr double mib = 1024.0 * 1024.0;

// A sanitizer's shadow memory swells the resident figure several times over:
// there only what was replayed is checked.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr bool residentMemoryTells = false;
#else
constexpr bool residentMemoryTells = true;
#endif

// VmRSS of `pid`, in bytes.
std::optional<double> residentBytes(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmRSS:")) return std::stod(line.substr(6)) * 1024;
    return std::nullopt;
}

struct MemoryRun {
    double residentAfter;
    unsigned long long replayedToUnknownId;  // from the log line of the resume
};

// The binary with `bytesSetting` (none: the default), fed `posts` events on
// one keep-alive connection; its memory then, and what a resume from an
// unknown id was given.
std::optional<MemoryRun> postAndMeasure(const std::optional<std::string>& bytesSetting) {
    std::vector<std::string> environment{"WEBHOOK_SSE_REPLAY=1000000"};
    if (bytesSetting) environment.push_back("WEBHOOK_SSE_REPLAY_BYTES=" + *bytesSetting);
    ServiceBinary service(environment);
    if (!service.waitUntilServing()) {
        ADD_FAILURE() << service.log();
        return std::nullopt;
    }
    TestClient webhook(servicePort);
    for (int i = 0; i < posts; ++i) {
        std::string content = std::to_string(i) + ":" + std::string(eventBytes, 'm');
        webhook.send(postRequest(resultBody(content)));
        std::optional<Reply> reply = webhook.readReply();
        if (!reply || reply->status != 200) {
            ADD_FAILURE() << "post " << i << " not taken";
            return std::nullopt;
        }
    }
    EventStreamClient resumed(servicePort, "GET /events HTTP/1.1\r\nHost: x\r\nLast-Event-ID: 1-1\r\n\r\n");
    if (!service.waitForLog("is not retained; replaying all")) {
        ADD_FAILURE() << service.log().substr(0, 2000);
        return std::nullopt;
    }
    std::smatch replayed;
    std::string log = service.log();
    if (!std::regex_search(log, replayed, std::regex("replaying all ([0-9]+) retained events"))) return std::nullopt;
    std::optional<double> resident = residentBytes(service.pid());
    if (!resident) return std::nullopt;
    return MemoryRun{*resident, std::stoull(replayed[1])};
}

TEST(ReplayMemory, TheByteBoundHoldsTheResidentMemoryOfManyLargeEvents) {
    std::optional<MemoryRun> bounded = postAndMeasure(std::nullopt);
    std::optional<MemoryRun> lifted = postAndMeasure("1GiB");
    ASSERT_TRUE(bounded && lifted);
    std::printf("%d posts of %zu KB: RSS %.1f MiB with the default 64 MiB bound (%llu events replayed to an unknown "
                "id), %.1f MiB with WEBHOOK_SSE_REPLAY_BYTES=1GiB (%llu)\n",
                posts, eventBytes / 1024, bounded->residentAfter / mib, bounded->replayedToUnknownId,
                lifted->residentAfter / mib, lifted->replayedToUnknownId);
    // A frame holds the event's JSON, a little over 100 KiB.
    EXPECT_LE(bounded->replayedToUnknownId, 64 * 1024 * 1024 / eventBytes);
    EXPECT_GE(bounded->replayedToUnknownId, 64 * 1024 * 1024 / eventBytes - 16);
    EXPECT_EQ(lifted->replayedToUnknownId, static_cast<unsigned long long>(posts));
    if (residentMemoryTells) {
        EXPECT_LE(bounded->residentAfter, (64 + 64) * mib);
        EXPECT_GT(lifted->residentAfter, (64 + 64) * mib);
    }
}

}  // namespace
