// Replay end to end, on the service in a child process: events carry ids,
// a stream that names the last id it had resumes after it (by field or by
// query parameter), and a reconnect that races a burst of posts neither
// loses nor repeats an event.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <numeric>
#include <memory>
#include <random>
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

// An event block as it arrives: "id: <id>\ndata: <json>\n\n".
struct Event {
    std::string id;
    std::string content;
};

std::optional<Event> parseEvent(const std::string& block) {
    constexpr std::string_view idPrefix = "id: ", dataPrefix = "data: ";
    std::size_t lineEnd = block.find('\n');
    if (!block.starts_with(idPrefix) || lineEnd == std::string::npos) return std::nullopt;
    if (block.compare(lineEnd + 1, dataPrefix.size(), dataPrefix) != 0 || !block.ends_with("\n\n")) return std::nullopt;
    std::string json = block.substr(lineEnd + 1 + dataPrefix.size());
    return Event{block.substr(idPrefix.size(), lineEnd - idPrefix.size()), jsonMember(json, "content")};
}

// The next event on `stream`, skipping keep-alives; nullopt on timeout or a
// block that is no well-formed event.
std::optional<Event> nextEvent(EventStreamClient& stream, std::chrono::milliseconds timeout = 5s) {
    for (;;) {
        std::optional<std::string> block = stream.next(timeout);
        if (!block) return std::nullopt;
        if (block->starts_with(":")) continue;
        std::optional<Event> event = parseEvent(*block);
        EXPECT_TRUE(event) << *block;
        return event;
    }
}

std::string streamRequest(const std::string& target, const std::string& fields = {}, const std::string& version = "HTTP/1.1") {
    return "GET " + target + " " + version + "\r\nHost: x\r\n" + fields + "\r\n";
}

class Replay : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(service.running()); }
    void post(const std::string& content) {
        auto reply = requestOnce(service.port(), postRequest(resultBody(content)));
        ASSERT_TRUE(reply);
        ASSERT_EQ(reply->status, 200);
    }
    // Posts e1..e<count> and returns their ids, as a stream open meanwhile saw them.
    std::vector<std::string> postAndWatch(int count) {
        EventStreamClient watcher(service.port());
        EXPECT_EQ(watcher.next(), streamGreeting);
        EXPECT_TRUE(service.waitForLog("New SSE client connected. Total: 1"));
        std::vector<std::string> ids;
        for (int i = 1; i <= count; ++i) {
            post("e" + std::to_string(i));
            std::optional<Event> event = nextEvent(watcher);
            if (!event) break;
            EXPECT_EQ(event->content, "e" + std::to_string(i));
            ids.push_back(event->id);
        }
        return ids;
    }
    ServiceProcess service{30s, 4, {}, false, 5};
};

TEST_F(Replay, IdsGrowByOneUnderTheProcessPrefix) {
    std::vector<std::string> ids = postAndWatch(3);
    ASSERT_EQ(ids.size(), 3u);
    std::string prefix = ids[0].substr(0, ids[0].find('-') + 1);
    EXPECT_GT(prefix.size(), 1u);
    EXPECT_EQ(ids, (std::vector<std::string>{prefix + "1", prefix + "2", prefix + "3"}));
}

// Retained: e4..e8 of 8. Each way of naming an id, in each framing.
TEST_F(Replay, AStreamResumesAfterTheIdItNamesOrGetsAllRetainedForAnUnknownOne) {
    std::vector<std::string> ids = postAndWatch(8);
    ASSERT_EQ(ids.size(), 8u);
    struct Case {
        std::string name, request;
        std::vector<std::string> contents;
        bool logged;  // the id was not retained
    };
    const std::vector<Case> cases{
        {"field", streamRequest("/events", "Last-Event-ID: " + ids[5] + "\r\n"), {"e7", "e8"}, false},
        {"query", streamRequest("/events?lastEventId=" + ids[4]), {"e6", "e7", "e8"}, false},
        {"field over query", streamRequest("/events?lastEventId=" + ids[0], "last-event-id: " + ids[6] + "\r\n"), {"e8"}, false},
        {"HTTP/1.0", streamRequest("/events", "Last-Event-ID: " + ids[5] + "\r\n", "HTTP/1.0"), {"e7", "e8"}, false},
        {"just before the window", streamRequest("/events", "Last-Event-ID: " + ids[2] + "\r\n"), {"e4", "e5", "e6", "e7", "e8"}, false},
        {"older than the window", streamRequest("/events", "Last-Event-ID: " + ids[1] + "\r\n"), {"e4", "e5", "e6", "e7", "e8"}, true},
        {"unknown", streamRequest("/events", "Last-Event-ID: 12-34\r\n"), {"e4", "e5", "e6", "e7", "e8"}, true},
        {"newest", streamRequest("/events", "Last-Event-ID: " + ids[7] + "\r\n"), {}, false},
    };
    int logged = 0;
    // A line of this kind is logged at most once a second: each case that
    // logs one comes a second after the last.
    auto lastLogged = std::chrono::steady_clock::now() - 1s;
    for (const Case& c : cases) {
        if (c.logged) {
            std::this_thread::sleep_until(lastLogged + 1s);
            lastLogged = std::chrono::steady_clock::now();
        }
        EventStreamClient stream(service.port(), c.request);
        ASSERT_EQ(stream.next(), streamGreeting) << c.name;
        std::vector<std::string> contents;
        while (contents.size() < c.contents.size()) {
            std::optional<Event> event = nextEvent(stream);
            if (!event) break;
            contents.push_back(event->content);
        }
        EXPECT_EQ(contents, c.contents) << c.name;
        EXPECT_EQ(stream.connection().readFor(50ms), "") << c.name << ": nothing more";
        logged += c.logged;
        EXPECT_TRUE(service.waitForLog("is not retained; replaying all 5 retained events", logged)) << c.name;
    }
    EXPECT_EQ(logged, 2);
    EXPECT_FALSE(service.waitForLog("is not retained", logged + 1, 100ms));
}

namespace {

constexpr int stalledBurst = 120;
const std::string bulk(60'000, 'b');

// Opens `stalled` as a stream that reads its head and then nothing, and
// posts `stalledBurst` large events, numbered from 1, one after the other.
// Not reading, its receive window stays at its first size, and 7 MB is far
// more than that and the service's send buffer hold. (A buffer made tiny
// before the connection would keep the window tiny once it reads again too,
// and the release would take minutes.)
void stallThenPost(ServiceProcess& service, TestClient& stalled) {
    stalled.send(streamRequest("/events"));
    ASSERT_TRUE(service.waitForLog("New SSE client connected. Total: 1"));
    ASSERT_TRUE(stalled.readHead());
    for (int i = 1; i <= stalledBurst; ++i) {
        auto reply = requestOnce(service.port(), postRequest(resultBody(std::to_string(i) + bulk)));
        ASSERT_TRUE(reply && reply->status == 200) << i;
    }
}

// The events of a stalled stream's body once released (whole chunks, the
// greeting first), each whole and under the id of its number.
void readBurstEvents(const std::string& body, std::vector<int>& numbers, std::string& prefix) {
    std::optional<std::string> text = dechunk(body.ends_with("\r\n0\r\n\r\n") ? body : body + "0\r\n\r\n");
    ASSERT_TRUE(text) << "whole chunks only";
    ASSERT_TRUE(text->starts_with(streamGreeting));
    for (std::size_t at = streamGreeting.size(); at < text->size();) {
        std::size_t end = text->find("\n\n", at);
        ASSERT_NE(end, std::string::npos);
        std::optional<Event> event = parseEvent(text->substr(at, end + 2 - at));
        ASSERT_TRUE(event);
        int number = std::stoi(event->content);
        ASSERT_EQ(event->content, std::to_string(number) + bulk) << "never torn";
        if (prefix.empty()) prefix = event->id.substr(0, event->id.find('-') + 1);
        ASSERT_EQ(event->id, prefix + std::to_string(number));
        numbers.push_back(number);
        at = end + 2;
    }
}

// Everything the stalled stream is written once it reads again.
std::string readAll(TestClient& stalled) {
    std::string body;
    for (std::string more; !(more = stalled.readFor(300ms)).empty();) body += more;
    return body;
}

// The event numbers named by the log's "it resumes at <prefix><n>" lines,
// in order.
std::vector<int> resumePoints(const std::string& log, const std::string& prefix) {
    const std::string marker = "it resumes at " + prefix;
    std::vector<int> points;
    for (std::size_t at = log.find(marker); at != std::string::npos; at = log.find(marker, at + 1))
        points.push_back(std::atoi(log.c_str() + at + marker.size()));
    return points;
}

}  // namespace

// A client that stops reading while 120 large events are posted, then
// reads: with the window wider than the burst it gets every event once in
// order; with a narrower one, the events that went out before it stalled,
// then a clean jump to the oldest retained event and the rest in order, one
// log line for each jump.
TEST(ReplayStalledReader, IsCaughtUpFromTheWindowOrJumpsCleanly) {
    for (std::size_t window : {200u, 20u}) {
        SCOPED_TRACE("window " + std::to_string(window));
        ServiceProcess service(30s, 4, {}, false, window);
        ASSERT_TRUE(service.running());
        TestClient stalled(service.port());
        ASSERT_NO_FATAL_FAILURE(stallThenPost(service, stalled));

        // Released: reads everything there is (no keep-alive comes within 30 s).
        std::vector<int> numbers;
        std::string prefix;
        ASSERT_NO_FATAL_FAILURE(readBurstEvents(readAll(stalled), numbers, prefix));
        ASSERT_FALSE(numbers.empty());
        EXPECT_EQ(numbers.back(), stalledBurst);
        EXPECT_TRUE(std::is_sorted(numbers.begin(), numbers.end()));
        EXPECT_EQ(std::adjacent_find(numbers.begin(), numbers.end()), numbers.end()) << "no repeat";
        if (window > stalledBurst) {
            EXPECT_EQ(numbers.size(), std::size_t{stalledBurst});
            EXPECT_FALSE(service.waitForLog("fell", 1, 10ms));
            continue;
        }
        // Each gap ends where the window began when the stream found itself
        // behind it, which its log line names: once the reader is released,
        // and possibly earlier too, while the burst ran and the socket still
        // took some of it. The last run of events covers the whole window.
        std::vector<int> gapEnds;
        for (int previous = 0; int number : numbers) {
            if (number != previous + 1) gapEnds.push_back(number);
            previous = number;
        }
        ASSERT_FALSE(gapEnds.empty()) << "the stalled reader fell behind the window";
        EXPECT_LE(gapEnds.back(), stalledBurst - static_cast<int>(window) + 1);
        EXPECT_TRUE(service.waitForLog("it resumes at", static_cast<int>(gapEnds.size())));
        EXPECT_EQ(gapEnds, resumePoints(service.log(), prefix));
    }
}

// The service stops while a stalled reader is far behind: once it reads
// again it is written every retained event it has not had, in order, and
// only then the end of the body.
TEST(ReplayStalledReader, IsWrittenTheRestBeforeTheEndWhenTheServiceStops) {
    ServiceProcess service(30s, 4, {}, false, 200, 30s);
    ASSERT_TRUE(service.running());
    TestClient stalled(service.port());
    ASSERT_NO_FATAL_FAILURE(stallThenPost(service, stalled));
    service.signal(SIGTERM);
    ASSERT_TRUE(service.waitForLog("Shutting down: SIGTERM"));

    std::string body = readAll(stalled);
    ASSERT_TRUE(body.ends_with("\r\n0\r\n\r\n")) << "the body ends, and cleanly";
    std::vector<int> numbers;
    std::string prefix;
    ASSERT_NO_FATAL_FAILURE(readBurstEvents(body, numbers, prefix));
    std::vector<int> all(stalledBurst);
    std::iota(all.begin(), all.end(), 1);
    EXPECT_EQ(numbers, all);
    stalled.close();
    EXPECT_EQ(service.waitForExit(10s), 0) << service.log();
}

// Posts from several threads at once while one reader keeps leaving and
// reconnecting with the last id it had: every event exactly once, in order.
TEST(ReplayHandOver, AReconnectRacingABurstOfPostsNeitherLosesNorRepeats) {
    constexpr int posters = 4, postsEach = 150, total = posters * postsEach;
    ServiceProcess service(30s, 4, {}, false, 10'000);
    ASSERT_TRUE(service.running());

    std::vector<Event> received;
    auto stream = std::make_unique<EventStreamClient>(service.port());
    ASSERT_EQ(stream->next(), streamGreeting);
    ASSERT_TRUE(service.waitForLog("New SSE client connected. Total: 1"));

    std::atomic<int> failedPosts{0};
    std::vector<std::thread> threads;
    for (int p = 0; p < posters; ++p)
        threads.emplace_back([&, p] {
            for (int i = 0; i < postsEach; ++i) {
                auto reply = requestOnce(service.port(), postRequest(resultBody("p" + std::to_string(p) + "-" + std::to_string(i))));
                if (!reply || reply->status != 200) ++failedPosts;
            }
        });

    std::minstd_rand pick(7);
    int reconnects = 0;
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (received.size() < static_cast<std::size_t>(total) && std::chrono::steady_clock::now() < deadline) {
        int takeBeforeLeaving = 1 + static_cast<int>(pick() % 25);
        for (int i = 0; i < takeBeforeLeaving && received.size() < static_cast<std::size_t>(total); ++i) {
            std::optional<Event> event = nextEvent(*stream);
            if (!event) break;
            received.push_back(*event);
        }
        if (received.empty()) continue;
        stream.reset();  // leaves; the posts go on
        stream = std::make_unique<EventStreamClient>(
            service.port(), streamRequest("/events", "Last-Event-ID: " + received.back().id + "\r\n"));
        ASSERT_EQ(stream->next(), streamGreeting);
        ++reconnects;
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(failedPosts.load(), 0);
    ASSERT_EQ(received.size(), static_cast<std::size_t>(total));
    EXPECT_GT(reconnects, 10);

    // Ids count up by one from 1: no gap, no repeat, in order; and each
    // poster's own events keep their order.
    const std::string prefix = received[0].id.substr(0, received[0].id.find('-') + 1);
    std::vector<int> nextOfPoster(posters, 0);
    for (std::size_t i = 0; i < received.size(); ++i) {
        ASSERT_EQ(received[i].id, prefix + std::to_string(i + 1)) << "at " << i;
        int poster = received[i].content[1] - '0';
        ASSERT_EQ(received[i].content, "p" + std::to_string(poster) + "-" + std::to_string(nextOfPoster[poster]++));
    }
    EXPECT_EQ(stream->connection().readFor(100ms).find("data:"), std::string::npos) << "nothing more";
    EXPECT_FALSE(service.waitForLog("is not retained", 1, 10ms));
}

}  // namespace
