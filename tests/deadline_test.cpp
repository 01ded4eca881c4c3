// Deadlines and budgets of the HTTP front: the per-loop deadline queue on its
// own, what a round of request memory shedding picks, and the service with
// short timeouts as clients see it: every kind of held connection closed
// within its deadline and counted by reason, clients within their deadlines
// served as before, a stream never closed, a reply the client does not take
// cut, the largest holder of request memory answered 503, and streams
// refused while descriptors run short.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <future>
#include <memory>
#include <thread>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/descriptor_reserve.hpp"
#include "base/loop_pool.hpp"
#include "event_stream_client.hpp"
#include "eventually.hpp"
#include "held_connections.hpp"
#include "http/deadline_queue.hpp"
#include "http/request_memory.hpp"
#include "metrics_scrape.hpp"
#include "service_process.hpp"
#include "test_client.hpp"
#include "webhook_post.hpp"

namespace {

namespace asio = boost::asio;
using namespace testing_support;
using namespace std::chrono_literals;
using relay::Wait;
using Clock = std::chrono::steady_clock;

// ---- The queue on its own, on one loop run by the test, on a manual clock.

constexpr relay::RequestTimeouts queueTimeouts{.header = 60ms, .body = 100ms, .idle = 140ms, .reply = 80ms, .tick = 10ms};

// The test moves the clock in steps shorter than the tick, and after each
// the queue's timer looks once (the only work the loop has, but for what the
// test runs on it): a wait passes at the first look past its deadline, and
// so by the tick after it, however loaded the machine.
class ManualQueue {
public:
    static constexpr auto step = 5ms;

    struct Recorded : relay::Deadlined {
        explicit Recorded(ManualQueue& queue) : queue_(queue) {}
        void deadlinePassed(Wait wait) override {
            passedAs.push_back(wait);
            at = queue_.elapsed();
            order = ++queue_.passes_;
        }
        std::vector<Wait> passedAs;
        Clock::duration at{0};  // since the start, on the test's clock
        int order = 0;

    private:
        ManualQueue& queue_;
    };

    // Runs `action` on the loop, at the clock's present.
    template <class Action>
    void onLoop(Action action) {
        bool done = false;
        loop_.restart();  // the loop stops whenever it runs out of work
        asio::post(loop_, [&] {
            action(queue);
            done = true;
        });
        while (!done) loop_.run_one();
    }
    // Moves the clock on to `to` since the start, with a look after each step.
    void moveTo(Clock::duration to) {
        while (elapsed() < to) {
            clock_.advance(step);
            loop_.run_one_for(1s);
        }
    }
    Clock::duration elapsed() const { return clock_.now() - started_; }
    // Whether the queue's timer still ticks: the loop has work left.
    bool ticking() { return loop_.run_one_for(100ms) != 0 || !loop_.stopped(); }

private:
    asio::io_context loop_;
    relay::LoopClock clock_{relay::LoopClock::Manual{}};
    const Clock::time_point started_ = clock_.now();
    int passes_ = 0;

public:
    relay::DeadlineQueue queue{loop_, queueTimeouts, clock_};
};

TEST(DeadlineQueue, EveryWaitPassesOnceAfterItsOwnTimeoutAndTheTimerStopsWhenNoneIsLeft) {
    ManualQueue manual;
    const Wait waits[] = {Wait::firstByte, Wait::head, Wait::body, Wait::skippedBody, Wait::nextRequest, Wait::reply};
    std::vector<std::unique_ptr<ManualQueue::Recorded>> entries;
    for (std::size_t i = 0; i < std::size(waits); ++i) entries.push_back(std::make_unique<ManualQueue::Recorded>(manual));
    manual.onLoop([&](relay::DeadlineQueue& queue) {
        for (std::size_t i = 0; i < entries.size(); ++i) {
            queue.start(*entries[i], waits[i]);
            EXPECT_EQ(entries[i]->waiting(), waits[i]);
        }
    });
    manual.moveTo(queueTimeouts.idle + queueTimeouts.tick);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        SCOPED_TRACE(static_cast<int>(waits[i]));
        ASSERT_EQ(entries[i]->passedAs, std::vector{waits[i]});
        EXPECT_FALSE(entries[i]->waiting());
        EXPECT_GE(entries[i]->at, queueTimeouts.of(waits[i]));
        EXPECT_LE(entries[i]->at, queueTimeouts.of(waits[i]) + queueTimeouts.tick);
        EXPECT_EQ(manual.queue.count(waits[i]), 0u);
    }
    // With every wait passed, the timer does not tick on with nothing to look at.
    EXPECT_FALSE(manual.ticking());
}

TEST(DeadlineQueue, AWaitStartedAgainCountsFromThenInOrderAndOneStoppedNeverPasses) {
    ManualQueue manual;
    ManualQueue::Recorded restarted(manual), later(manual), stopped(manual), moved(manual);
    manual.onLoop([&](relay::DeadlineQueue& queue) {
        queue.start(restarted, Wait::head);
        queue.start(stopped, Wait::head);
        queue.start(moved, Wait::nextRequest);
    });
    manual.moveTo(20ms);
    manual.onLoop([&](relay::DeadlineQueue& queue) {
        queue.start(later, Wait::head);
        queue.stop(stopped);
    });
    // Behind `later` now, though it came first.
    manual.moveTo(40ms);
    manual.onLoop([&](relay::DeadlineQueue& queue) {
        queue.start(restarted, Wait::head);
        queue.start(moved, Wait::body);
        EXPECT_EQ(queue.count(Wait::head), 2u);
        EXPECT_EQ(queue.count(Wait::nextRequest), 0u);
    });
    manual.moveTo(40ms + queueTimeouts.idle + queueTimeouts.tick);
    EXPECT_TRUE(stopped.passedAs.empty());
    ASSERT_EQ(later.passedAs, std::vector{Wait::head});
    ASSERT_EQ(restarted.passedAs, std::vector{Wait::head});
    ASSERT_EQ(moved.passedAs, std::vector{Wait::body});
    EXPECT_LT(later.order, restarted.order);
    EXPECT_GE(later.at, 20ms + queueTimeouts.header);
    EXPECT_GE(restarted.at, 40ms + queueTimeouts.header);
    EXPECT_GE(moved.at, 40ms + queueTimeouts.body);
    EXPECT_LE(moved.at, 40ms + queueTimeouts.body + queueTimeouts.tick);
    EXPECT_FALSE(manual.ticking());
}

// ---- What a round sheds.

TEST(RequestMemory, ARoundPicksTheLargestHoldingsOfAllLoopsUntilTheExcessIsCovered) {
    struct Case {
        const char* name;
        std::vector<std::vector<std::uint64_t>> reports;
        std::uint64_t excess;
        std::vector<std::size_t> picked;
    };
    const Case cases[] = {
        {"one large holder covers it; the small ones elsewhere stay", {{1'000'000}, {600'000}, {50'000}}, 300'000, {1, 0, 0}},
        {"the largest wherever they are", {{10, 5}, {8, 7}}, 20, {1, 2}},
        {"everything when nothing is enough", {{3, 2}, {1}}, 100, {2, 1}},
        {"an exact cover stops there", {{4}, {4}, {4}}, 8, {1, 1, 0}},
        {"nothing to pick", {{}, {}}, 10, {0, 0}},
        {"no excess", {{9}}, 0, {0}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(relay::RequestMemory::pick(c.reports, c.excess), c.picked) << c.name;
    }
}

// A loop's connections reduced to their holdings, largest first.
class FakeHolders : public relay::MemoryHolders {
public:
    FakeHolders(asio::io_context& loop, relay::RequestMemory& memory) : loop_(loop), memory_(memory) {}
    asio::io_context& loop() const override { return loop_; }
    std::vector<std::uint64_t> largest(std::uint64_t enough) override {
        std::vector<std::uint64_t> picked;
        std::uint64_t sum = 0;
        for (std::uint64_t holding : holdings_) {
            if (sum >= enough) break;
            picked.push_back(holding);
            sum += holding;
        }
        return picked;
    }
    void shed(std::size_t count) override {
        for (std::size_t i = 0; i < count && !holdings_.empty(); ++i) {
            memory_.change(-static_cast<std::int64_t>(holdings_.front()));
            holdings_.erase(holdings_.begin());
        }
        shed_ += count;
    }
    // A connection of this loop grows to `bytes`, on the loop.
    void hold(std::uint64_t bytes) {
        std::promise<void> done;
        asio::post(loop_, [&] {
            holdings_.insert(std::upper_bound(holdings_.begin(), holdings_.end(), bytes, std::greater<>()), bytes);
            memory_.change(static_cast<std::int64_t>(bytes));
            done.set_value();
        });
        done.get_future().wait();
    }
    std::size_t shedCount() const { return shed_.load(); }

private:
    asio::io_context& loop_;
    relay::RequestMemory& memory_;
    std::vector<std::uint64_t> holdings_;  // touched on the loop only
    std::atomic<std::size_t> shed_{0};
};

// Polled often: the shedding it waits for is a matter of milliseconds.
template <class Done>
bool waitUntil(Done done, std::chrono::milliseconds timeout = 5s) {
    return eventually(done, timeout, 2ms);
}

TEST(RequestMemory, GrowthPastTheBudgetShedsTheLargestHolderOnWhicheverLoopItIs) {
    relay::RequestMemory memory(1000);  // freed down to 875
    relay::LoopPool loops(3);
    FakeHolders large(*loops.loops()[0], memory), crossing(*loops.loops()[1], memory), small(*loops.loops()[2], memory);
    for (FakeHolders* holders : {&large, &crossing, &small}) memory.join(*holders);
    loops.start();

    large.hold(400);
    large.hold(300);
    crossing.hold(200);
    small.hold(50);
    EXPECT_EQ(memory.held(), 950u);
    EXPECT_EQ(memory.rounds(), 0u) << "within the budget";

    crossing.hold(150);  // 1100: 225 over the low water
    ASSERT_TRUE(waitUntil([&] { return large.shedCount() == 1; }));
    EXPECT_EQ(memory.held(), 700u);
    EXPECT_EQ(memory.rounds(), 1u);
    EXPECT_EQ(crossing.shedCount(), 0u) << "the growth that crossed is not what is shed";
    EXPECT_EQ(small.shedCount(), 0u);

    // Growth within the budget again starts nothing; past it, the next round.
    small.hold(250);
    EXPECT_EQ(memory.rounds(), 1u);
    crossing.hold(100);  // 1050: the largest left is still the first loop's 300
    ASSERT_TRUE(waitUntil([&] { return large.shedCount() == 2; }));
    EXPECT_EQ(memory.rounds(), 2u);
    EXPECT_EQ(memory.held(), 750u);
    EXPECT_EQ(crossing.shedCount() + small.shedCount(), 0u);

    loops.stop();
    for (FakeHolders* holders : {&large, &crossing, &small}) memory.leave(*holders);
}

TEST(RequestMemory, GrowthPastAnEighthAboveTheBudgetIsRefusedWhateverTheRoundsDo) {
    relay::RequestMemory memory(800);  // no holders: every round ends at once
    EXPECT_TRUE(memory.change(800));
    EXPECT_TRUE(memory.change(100)) << "at the ceiling";
    EXPECT_FALSE(memory.change(1));
    EXPECT_TRUE(memory.change(-1)) << "letting go is never refused";
    EXPECT_TRUE(memory.change(-500));
    EXPECT_TRUE(memory.change(50));
    EXPECT_EQ(memory.held(), 450u);
}

TEST(DescriptorReserve, KeepsBackTheLargerOf256And2PercentAndCountsEachRefusal) {
    EXPECT_EQ(relay::DescriptorReserve::reserveFor(1024), 256u);
    EXPECT_EQ(relay::DescriptorReserve::reserveFor(262'144), 5'242u);
    std::uint64_t inUse = 0;
    relay::DescriptorReserve reserve(1024, [&] { return inUse; });
    for (auto [open, refused] : {std::pair{0u, false}, std::pair{767u, false}, std::pair{768u, true}, std::pair{1024u, true}}) {
        inUse = open;
        EXPECT_EQ(reserve.refuse(), refused) << open;
    }
    EXPECT_EQ(reserve.refusals(), 2u);
}

// ---- The service, as clients see it.

constexpr relay::RequestTimeouts shortTimeouts{
    .header = 400ms, .body = 600ms, .idle = 800ms, .reply = 400ms, .tick = 20ms};
// The service's clock may start a moment before the client's (it sends the
// reply the client then reads).
constexpr auto earlyMargin = 50ms;
// How late a close may come on a loaded machine: far below the time a
// connection held without any deadline would stay.
constexpr auto lateMargin = 1500ms;

const char* const closeReasons[] = {"header_timeout", "body_timeout", "idle", "reply_timeout", "memory"};

std::string closedSample(std::string_view reason) {
    return "webhook_sse_connections_closed_total{reason=\"" + std::string(reason) + "\"}";
}

// The counts of closes once they are as `expected` (or the last scrape).
std::map<std::string, double> closesOnceAt(unsigned short adminPort, const std::map<std::string, double>& expected) {
    std::map<std::string, double> samples;
    waitUntil([&] {
        samples = scrape(adminPort);
        return std::all_of(expected.begin(), expected.end(),
                           [&](const auto& sample) { return samples[sample.first] == sample.second; });
    }, 3s);
    return samples;
}

TEST(Deadlines, EachHeldConnectionIsClosedWithinItsDeadlineUnansweredAndCountedByReason) {
    ServiceProcess service(ServiceBounds{.timeouts = shortTimeouts});
    ASSERT_TRUE(service.running());
    std::map<std::string, double> counted;
    for (const char* reason : closeReasons) counted[closedSample(reason)] = 0;
    for (const auto& [sample, count] : closesOnceAt(service.adminPort(), counted))
        if (counted.count(sample)) ASSERT_EQ(count, 0) << sample;
    for (const HoldKind& kind : holdKinds()) {
        SCOPED_TRACE(kind.name);
        auto timeout = kind.timeout(shortTimeouts);
        HeldClose close = holdUntilClosed(service.port(), kind.hold, timeout + lateMargin + 1s);
        ASSERT_TRUE(close.closed) << "held for " << close.after.count() << " ms";
        EXPECT_GE(close.after, timeout - earlyMargin);
        EXPECT_LE(close.after, timeout + lateMargin);
        EXPECT_EQ(close.received, "");
        counted[closedSample(kind.reason)] += 1;
        auto samples = closesOnceAt(service.adminPort(), counted);
        for (const char* reason : closeReasons) EXPECT_EQ(samples[closedSample(reason)], counted[closedSample(reason)]) << reason;
    }
    EXPECT_EQ(service.log().find("Error reading webhook body"), std::string::npos) << service.log();
}

TEST(Deadlines, ClientsWithinTheirDeadlinesAreServedAsBefore) {
    const relay::RequestTimeouts timeouts{.header = 1s, .body = 1s, .idle = 1500ms, .reply = 1s, .tick = 20ms};
    ServiceProcess service(ServiceBounds{.timeouts = timeouts});
    ASSERT_TRUE(service.running());

    // A head counts from its first byte: this one ends past the header
    // timeout from the connect, within it from its first byte. (Each client
    // leaves before its idle time is up.)
    {
        TestClient late(service.port());
        // The client's pace: the service's deadlines run on its own clock.
        std::this_thread::sleep_for(600ms);
        late.send("GET /health HTTP/1.1\r\n");
        std::this_thread::sleep_for(600ms);
        late.send("Host: x\r\n\r\n");
        auto lateReply = late.readReply();
        ASSERT_TRUE(lateReply);
        EXPECT_EQ(lateReply->status, 200);
    }

    // A body in pieces, all within its time.
    {
        const std::string request = postRequest(resultBody("in pieces"));
        TestClient pieces(service.port());
        for (std::size_t at = 0, piece = request.size() / 3 + 1; at < request.size(); at += piece) {
            pieces.send(request.substr(at, piece));
            std::this_thread::sleep_for(250ms);  // the client's pace
        }
        auto posted = pieces.readReply();
        ASSERT_TRUE(posted);
        EXPECT_EQ(posted->status, 200);
    }

    // Each reply starts the idle time again.
    TestClient kept(service.port());
    for (int request = 0; request < 3; ++request) {
        if (request > 0) std::this_thread::sleep_for(1s);  // idle, within its time
        kept.send("GET /health HTTP/1.1\r\nHost: x\r\n\r\n");
        auto reply = kept.readReply();
        ASSERT_TRUE(reply) << request;
        EXPECT_EQ(reply->status, 200);
    }

    auto samples = scrape(service.adminPort());
    for (const char* reason : closeReasons) EXPECT_EQ(samples[closedSample(reason)], 0) << reason;
}

TEST(Deadlines, AStreamOutlivesEveryDeadline) {
    ServiceProcess service(ServiceBounds{.timeouts = shortTimeouts});
    ASSERT_TRUE(service.running());
    EventStreamClient stream(service.port());
    ASSERT_TRUE(stream.head());
    ASSERT_EQ(stream.nextData(), R"({"type":"connected"})");
    ASSERT_TRUE(service.waitForLog("New SSE client connected. Total: 1"));
    std::this_thread::sleep_for(shortTimeouts.idle + shortTimeouts.body + 200ms);  // past every deadline: no close may come
    auto reply = requestOnce(service.port(), postRequest(resultBody("still there")));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    auto event = stream.nextData();
    ASSERT_TRUE(event);
    EXPECT_EQ(jsonMember(*event, "content"), "still there");
    auto samples = scrape(service.adminPort());
    for (const char* reason : closeReasons) EXPECT_EQ(samples[closedSample(reason)], 0) << reason;
    EXPECT_EQ(samples["webhook_sse_streams_open"], 1);
}

// A client that pipelines requests and never reads the replies: once the
// socket is full, the reply in progress has its deadline, a prepared one
// (/health) as a built one (404).
TEST(Deadlines, AReplyTheClientDoesNotTakeIsCutAfterItsDeadline) {
    ServiceProcess service(ServiceBounds{.timeouts = shortTimeouts});
    ASSERT_TRUE(service.running());
    double cut = 0;
    for (const char* target : {"/health", "/nothing"}) {
        SCOPED_TRACE(target);
        TestClient client(service.port());
        ASSERT_TRUE(client.connected());
        client.setReceiveBuffer(4096);
        int fd = client.descriptor();
        const std::string requests = [target] {
            std::string many;
            for (int i = 0; i < 1000; ++i) many += "GET " + std::string(target) + " HTTP/1.1\r\nHost: x\r\n\r\n";
            return many;
        }();
        // Sends until the service stops reading (it waits on its reply), at most 10 s.
        auto stopSending = Clock::now() + 10s;
        Clock::time_point lastSent = Clock::now();
        while (Clock::now() < stopSending && Clock::now() - lastSent < 300ms) {
            ssize_t n = ::send(fd, requests.data(), requests.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n > 0) lastSent = Clock::now();
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) break;
            if (n <= 0) std::this_thread::sleep_for(10ms);  // a pause before sending again
        }
        std::map<std::string, double> expected{{closedSample("reply_timeout"), ++cut}};
        EXPECT_EQ(closesOnceAt(service.adminPort(), expected)[closedSample("reply_timeout")], cut);
        // Closed with what the client sent unread: the client sees the reset
        // without reading a byte.
        pollfd reset{fd, 0, 0};
        EXPECT_EQ(::poll(&reset, 1, 2000), 1);
        EXPECT_NE(reset.revents & (POLLHUP | POLLERR), 0);
    }
}

TEST(RequestMemoryBudget, PastItTheLargestHolderIsAnswered503AndClosedAndTheRestServed) {
    constexpr std::uint64_t budget = 3 << 20;
    ServiceProcess service(ServiceBounds{.requestMemory = budget});
    ASSERT_TRUE(service.running());
    auto memoryHeld = [&] { return scrape(service.adminPort())["webhook_sse_request_memory_bytes"]; };

    TestClient small(service.port()), largest(service.port()), crossing(service.port());
    small.send(unfinishedHead(20'000));
    // Just past 1 MiB: its buffer has doubled to 2 MiB.
    largest.send(unfinishedHead(1'049'000));
    ASSERT_TRUE(waitUntil([&] { return memoryHeld() >= (2 << 20); })) << memoryHeld();
    // Its buffer's doubling to 1 MiB takes the process past the budget.
    crossing.send(unfinishedHead(700'000));

    auto refusal = largest.readReply();
    ASSERT_TRUE(refusal);
    EXPECT_EQ(refusal->status, 503);
    EXPECT_EQ(refusal->body, "503 Service Unavailable\n");
    EXPECT_EQ(refusal->header("connection"), "close");
    EXPECT_TRUE(largest.waitForClose());

    for (TestClient* other : {&small, &crossing}) {
        EXPECT_EQ(other->readFor(200ms), "");
        EXPECT_FALSE(other->closedByServer());
        other->send("\r\n\r\n");
        auto reply = other->readReply();
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, 200);
    }
    auto health = requestOnce(service.port(), "GET /health HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, 200);
    auto samples = scrape(service.adminPort());
    EXPECT_EQ(samples[closedSample("memory")], 1);
    EXPECT_LT(samples["webhook_sse_request_memory_bytes"], budget);
}

std::size_t openDescriptorsOf(pid_t pid) {
    std::size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
        (void)entry;
        ++count;
    }
    return count;
}

TEST(DescriptorReserveOfTheService, StreamsAreRefusedWhileFewAreLeftAndEverythingElseIsServed) {
    constexpr std::uint64_t limit = 400;
    const std::uint64_t reserve = relay::DescriptorReserve::reserveFor(limit);
    ServiceProcess service(ServiceBounds{.fileLimit = limit});
    ASSERT_TRUE(service.running());

    std::vector<std::unique_ptr<EventStreamClient>> streams;
    std::unique_ptr<EventStreamClient> refused;
    for (std::uint64_t i = 0; i < limit && !refused; ++i) {
        auto stream = std::make_unique<EventStreamClient>(service.port());
        ASSERT_TRUE(stream->head()) << i;
        if (stream->head()->status != 200) {
            refused = std::move(stream);
            break;
        }
        ASSERT_TRUE(stream->nextData()) << i;
        streams.push_back(std::move(stream));
    }
    ASSERT_TRUE(refused);
    // The service's count of its descriptors is what the kernel holds for
    // it, give or take the moment's own.
    EXPECT_NEAR(static_cast<double>(openDescriptorsOf(service.pid())), static_cast<double>(limit - reserve), 4);
    EXPECT_GT(streams.size(), 50u);
    const Reply& head = *refused->head();
    EXPECT_EQ(head.status, 503);
    EXPECT_EQ(head.header("content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(head.header("connection"), "close");
    EXPECT_EQ(refused->connection().readUntil("Service unavailable\n"), "Service unavailable\n");
    EXPECT_TRUE(refused->connection().waitForClose());

    auto health = requestOnce(service.port(), "GET /health HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, 200);
    auto posted = requestOnce(service.port(), postRequest(resultBody("reserved")));
    ASSERT_TRUE(posted);
    EXPECT_EQ(posted->status, 200);
    auto event = streams.front()->nextData();
    ASSERT_TRUE(event);
    EXPECT_EQ(jsonMember(*event, "content"), "reserved");
    EXPECT_EQ(scrape(service.adminPort())["webhook_sse_streams_refused_total{reason=\"descriptors\"}"], 1);

    // Streams that leave make room for new ones.
    streams.resize(streams.size() - 20);
    ASSERT_TRUE(waitUntil([&] { return scrape(service.adminPort())["webhook_sse_streams_open"] == streams.size(); }));
    EventStreamClient again(service.port());
    ASSERT_TRUE(again.head());
    EXPECT_EQ(again.head()->status, 200);
}

}  // namespace
