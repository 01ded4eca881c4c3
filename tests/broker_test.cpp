// The broker and the streams of each event loop, on real loopback sockets,
// with event loops the test drives by hand (or, for the cross-loop cases,
// runs on threads of their own).
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <future>
#include <numeric>
#include <regex>
#include <sstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>

#include "base/log.hpp"
#include "base/loop_pool.hpp"
#include "sse/broker.hpp"
#include "sse/broker_stall.hpp"
#include "sse/stream_loop.hpp"
#include "eventually.hpp"
#include "log_file.hpp"
#include "stream_greeting.hpp"
#include "test_client.hpp"

namespace relay {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string keepAlive = ": keep-alive\n\n";

std::string event(const std::string& text) { return "data: " + text + "\n\n"; }

int openDescriptors() {
    int count = 0;
    if (DIR* fds = ::opendir("/proc/self/fd")) {
        while (::readdir(fds)) ++count;
        ::closedir(fds);
    }
    return count;
}

// The log goes to a file the test reads, for the life of the fixture.
class LogCapture {
public:
    LogCapture() { setLogDescriptor(file_.descriptor()); }
    ~LogCapture() { setLogDescriptor(STDERR_FILENO); }
    std::string text() const { return file_.text(); }
    // The messages, without their date and time.
    std::vector<std::string> messages() const {
        std::vector<std::string> found;
        std::regex line(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (.*))");
        std::istringstream lines(text());
        for (std::string each; std::getline(lines, each);) {
            std::smatch match;
            EXPECT_TRUE(std::regex_match(each, match, line)) << each;
            found.push_back(match[1]);
        }
        return found;
    }

private:
    testing_support::LogFile file_;
};

// The client end of one stream: a plain socket that reads without waiting
// and splits what came into the stream's chunks, framing removed.
class StreamClient {
public:
    StreamClient(int fd) : fd_(fd) {}
    ~StreamClient() { close(); }
    StreamClient(const StreamClient&) = delete;
    StreamClient& operator=(const StreamClient&) = delete;

    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    // Closing with unread data makes the close a reset.
    void closeUnread() { close(); }

    // The bytes that wait in the client's socket, unread.
    int bytesUnread() const {
        int unread = 0;
        ::ioctl(fd_, FIONREAD, &unread);
        return unread;
    }

    // Reads until the connection ends, for at most `timeout`: 0 for a clean
    // end, the error that ended it (ECONNRESET for a reset), or ETIMEDOUT.
    int readToEnd(std::chrono::milliseconds timeout) {
        timeval wait{static_cast<time_t>(timeout.count() / 1000), static_cast<suseconds_t>(timeout.count() % 1000 * 1000)};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        char chunk[65536];
        for (auto deadline = Clock::now() + timeout; Clock::now() < deadline;) {
            ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
            if (n == 0) return 0;
            if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? ETIMEDOUT : errno;
        }
        return ETIMEDOUT;
    }

    // Reads what has arrived; appends each whole chunk to `blocks`.
    void readAvailable() {
        char chunk[65536];
        for (ssize_t n; (n = ::recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT)) > 0;) raw_.append(chunk, static_cast<std::size_t>(n));
        takeChunks();
    }

    // Reads, from a loop run by another thread, until `blocks` holds at
    // least `count` chunks or `timeout` passes; whether it does.
    bool readUntil(std::size_t count, std::chrono::milliseconds timeout = 5s) {
        return testing_support::eventually([&] {
            readAvailable();
            return blocks.size() >= count;
        }, timeout, 2ms);
    }

    // Reads at most `most` bytes of what has arrived, as a slow client does.
    std::size_t readSome(std::size_t most) {
        char chunk[65536];
        ssize_t n = ::recv(fd_, chunk, std::min(most, sizeof chunk), MSG_DONTWAIT);
        if (n <= 0) return 0;
        raw_.append(chunk, static_cast<std::size_t>(n));
        takeChunks();
        return static_cast<std::size_t>(n);
    }

    std::vector<std::string> blocks;

private:
    void takeChunks() {
        while (std::optional<testing_support::Chunk> chunk = testing_support::frontChunk(raw_)) {
            EXPECT_TRUE(chunk->wellFramed) << "chunk framing";
            blocks.emplace_back(chunk->data);
            raw_.erase(0, chunk->length);
        }
    }

    int fd_;
    std::string raw_;
};

// A listening socket on loopback; each accepted connection is handed to the
// broker as a stream of the loop it was accepted on.
class StreamFactory {
public:
    explicit StreamFactory(asio::io_context& anyLoop) : acceptor_(anyLoop, {asio::ip::address_v4::loopback(), 0}) {}

    // Connects a client with the given buffer sizes (0: the system's) and
    // returns its end; the stream opens on `loop` when that loop next runs.
    // `serverSendBytes` apart: the server's send buffer is left to the stream.
    std::unique_ptr<StreamClient> open(SseBroker& broker, asio::io_context& loop, int bufferBytes = 0,
                                       std::string lastEventId = {}, bool serverSendBytes = true) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (bufferBytes > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bufferBytes, sizeof bufferBytes);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(acceptor_.local_endpoint().port());
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        Socket server(loop.get_executor());
        acceptor_.accept(server);
        if (bufferBytes > 0 && serverSendBytes) server.set_option(asio::socket_base::send_buffer_size(bufferBytes));
        asio::post(loop, [&broker, detached = DetachedStream{std::move(server), "", BodyFraming::chunked},
                          lastEventId = std::move(lastEventId)]() mutable {
            EXPECT_TRUE(broker.openStream(std::move(detached), lastEventId));
        });
        return std::make_unique<StreamClient>(fd);
    }

private:
    asio::ip::tcp::acceptor acceptor_;
};

// Runs `loop` and reads `client` until `done` holds or `timeout` passes.
template <typename Done>
bool driveUntil(asio::io_context& loop, StreamClient& client, Done done, std::chrono::milliseconds timeout = 5s) {
    auto deadline = Clock::now() + timeout;
    while (!done()) {
        if (Clock::now() > deadline) return false;
        loop.run_for(2ms);
        client.readAvailable();
    }
    return true;
}

// Queues `text` on the broker from a caller's context, as a webhook does.
void broadcast(SseBroker& broker, asio::io_context& callers, std::string text) {
    asio::co_spawn(callers, broker.broadcast(std::move(text)), asio::detached);
    callers.restart();  // a poll that ran out of work left it stopped
    callers.poll();
}

// One event loop, driven by the test on its own thread. Its keep-alive grid
// runs on the steady clock, or on `clock` (`manualClock`), which moves only
// when the test advances it.
class OneLoop : public ::testing::Test {
protected:
    explicit OneLoop(Clock::duration keepAlivePeriod = 30s, std::size_t retainedEvents = 0,
                     const StreamLimits& streamLimits = {}, bool manualClock = false)
        : broker(newSseBroker({&loop}, keepAlivePeriod, brokerStallLimit, retainedEvents, {}, streamLimits,
                              manualClock ? clock : LoopClock::steady())) {}

    std::unique_ptr<StreamClient> openGreeted(int bufferBytes = 0, std::string lastEventId = {},
                                              bool serverSendBytes = true) {
        auto client = streams.open(*broker, loop, bufferBytes, std::move(lastEventId), serverSendBytes);
        EXPECT_TRUE(driveUntil(loop, *client, [&] { return client->blocks.size() == 1; }));
        EXPECT_EQ(client->blocks, std::vector<std::string>{testing_support::streamGreeting});
        client->blocks.clear();
        return client;
    }

    LogCapture log;
    asio::io_context loop{1};
    asio::executor_work_guard<asio::io_context::executor_type> keepLoop{loop.get_executor()};
    asio::io_context callers{1};
    LoopClock clock{LoopClock::Manual{}};
    std::unique_ptr<SseBroker> broker;
    StreamFactory streams{loop};
};

TEST_F(OneLoop, ABatchOfQueuedTextsReachesAnIdleStreamWholeAndInQueueOrder) {
    auto client = openGreeted();
    // Queued while the broker is not running: it takes all three at once.
    for (const char* text : {"one", "two", "three"}) broadcast(*broker, callers, text);
    ASSERT_TRUE(driveUntil(loop, *client, [&] { return client->blocks.size() == 3; })) << ::testing::PrintToString(client->blocks);
    EXPECT_EQ(client->blocks, (std::vector<std::string>{event("one"), event("two"), event("three")}));
    EXPECT_EQ(log.messages(), std::vector<std::string>{"New SSE client connected. Total: 1"});
}

// The stream's socket buffers are tiny and the events large, so a write goes
// out in part; events fanned out until it has gone pass the stream by.
TEST_F(OneLoop, AStreamBusyWritingMissesEventsButNeverGetsOneTorn) {
    auto client = openGreeted(4096);
    const std::string bulk(200'000, 'x');
    broadcast(*broker, callers, "first " + bulk);
    loop.run_for(20ms);  // the client does not read: the write is still going out
    broadcast(*broker, callers, "missed 1");
    loop.run_for(20ms);
    broadcast(*broker, callers, "missed 2");
    loop.run_for(20ms);
    ASSERT_TRUE(driveUntil(loop, *client, [&] { return client->blocks.size() == 1; }));
    loop.run_for(20ms);  // the write has ended: the stream is idle again
    broadcast(*broker, callers, "after");
    ASSERT_TRUE(driveUntil(loop, *client, [&] { return client->blocks.size() == 2; }));
    EXPECT_EQ(client->blocks, (std::vector<std::string>{event("first " + bulk), event("after")}));
    BrokerCounts counts = broker->counts();
    EXPECT_EQ(counts.eventsFannedOut, 4u);
    EXPECT_EQ(counts.deliveriesWritten, 2u);
    EXPECT_EQ(counts.deliveriesSkipped, 2u) << "the misses are counted";
}

// The broker runs on one loop and the stream on another, each driven by
// hand: while the stream's loop does not run, a fan-out cannot end.
TEST(Broker, BroadcastWaitsWhileTheQueueIsFullAndOnlyUntilTheBrokerTakesTexts) {
    LogCapture log;
    asio::io_context brokerLoop{1}, streamLoop{1}, callers{1};
    auto keepBroker = asio::make_work_guard(brokerLoop);
    auto keepStreams = asio::make_work_guard(streamLoop);
    auto broker = newSseBroker({&brokerLoop, &streamLoop}, 30s);
    StreamFactory streams(streamLoop);
    auto client = streams.open(*broker, streamLoop);
    streamLoop.poll();  // opened and handed to the broker
    brokerLoop.poll();  // registered
    ASSERT_TRUE(driveUntil(streamLoop, *client, [&] { return client->blocks.size() == 1; }));

    int returned = 0;
    auto post = [&](int i) {
        asio::co_spawn(callers, [&, i]() -> asio::awaitable<void> {
            co_await broker->broadcast("message " + std::to_string(i));
            ++returned;
        }, asio::detached);
    };
    for (int i = 0; i <= static_cast<int>(messageQueueCapacity); ++i) post(i);
    callers.poll();
    EXPECT_EQ(returned, 100) << "the 101st caller must wait for a free slot";
    EXPECT_EQ(broker->counts().queueWaits, 1u);

    // The broker takes the 100 queued texts at once and is then held in
    // their fan-out; the waiting caller is queued all the same.
    callers.restart();
    brokerLoop.poll();
    callers.poll();
    EXPECT_EQ(returned, 101);

    ASSERT_TRUE(driveUntil(streamLoop, *client, [&] { return client->blocks.size() == 101; }));
    EXPECT_EQ(client->blocks[1], event("message 0"));
    EXPECT_EQ(client->blocks[100], event("message 99"));
    // The 101st text waits in the queue: the broker's loop has not run since.
    BrokerCounts counts = broker->counts();
    EXPECT_EQ(counts.queueWaits, 1u);
    EXPECT_EQ(counts.eventsFannedOut, 100u);
    EXPECT_EQ(counts.deliveriesWritten, 100u);
    EXPECT_EQ(counts.connects, 1u);
    EXPECT_EQ(counts.openStreams, 1u);
}

// The broker's loop is held by a handler that never returns, as a stuck
// broker task would hold it, while a stream loop runs on a thread of its own.
class StalledBroker {
public:
    static constexpr auto stallLimit = 200ms;

    // Returns once the broker's loop is held: the broker task has started
    // and waits for work. With `withStream`, one stream is registered and
    // greeted first (its log line goes nowhere), so that a text broadcast
    // then has a stream to reach and waits in the queue. What holds the loop
    // is `hold` when given (then resume() does not end it), else a wait for
    // resume().
    explicit StalledBroker(bool withStream = false, std::function<void()> hold = {}) {
        threads.emplace_back([this] { brokerLoop.run(); });
        threads.emplace_back([this] { streamLoop.run(); });
        if (withStream) registerOneStream();
        std::promise<void> held;
        asio::post(brokerLoop, [this, &held, hold = std::move(hold)] {
            held.set_value();
            if (hold) hold();
            else release.get_future().wait();
        });
        held.get_future().wait();
    }
    ~StalledBroker() {
        resume();
        brokerLoop.stop();
        streamLoop.stop();
        for (auto& thread : threads) thread.join();
    }

    asio::io_context brokerLoop{1}, streamLoop{1}, callers{1};
    asio::executor_work_guard<asio::io_context::executor_type> keepBroker{brokerLoop.get_executor()};
    asio::executor_work_guard<asio::io_context::executor_type> keepStreams{streamLoop.get_executor()};
    std::unique_ptr<SseBroker> broker = newSseBroker({&brokerLoop, &streamLoop}, 30s, stallLimit);
    StreamFactory streams{streamLoop};
    void resume() {
        if (!resumed) release.set_value();
        resumed = true;
    }

    std::promise<void> release;
    bool resumed = false;
    std::vector<std::thread> threads;
    std::unique_ptr<StreamClient> stream;

private:
    void registerOneStream() {
        testing_support::LogFile quiet;
        setLogDescriptor(quiet.descriptor());
        stream = streams.open(*broker, streamLoop);
        stream->readUntil(1);
        setLogDescriptor(STDERR_FILENO);
    }
};

// Work left waiting past the limit ends the process with status 1 and one
// log line, whichever kind of work it is.
TEST(BrokerStallDeathTest, WorkWaitingPastTheLimitEndsTheProcessWithOneLine) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char* what;
        bool withStream;
        std::function<void(StalledBroker&)> queue;
    };
    const Case waiting[] = {
        // A text waits only when some stream would get it.
        {"a text queued", true, [](StalledBroker& stalled) { broadcast(*stalled.broker, stalled.callers, "stuck"); }},
        {"a stream registering", false, [](StalledBroker& stalled) {
             static std::unique_ptr<StreamClient> client;  // kept open until the process ends
             client = stalled.streams.open(*stalled.broker, stalled.streamLoop);
         }},
    };
    for (const auto& [what, withStream, queue] : waiting) {
        EXPECT_EXIT(
            {
                StalledBroker stalled(withStream);
                queue(stalled);
                std::this_thread::sleep_for(20 * StalledBroker::stallLimit);  // the bound: the watchdog ends it sooner
                std::_Exit(2);  // not ended in time
            },
            ::testing::ExitedWithCode(1),
            ::testing::MatchesRegex("[0-9/]+ [0-9:]+ broker: work waiting for over 200 ms and none taken; exiting\n"))
            << what;
    }
}

// A pipe that takes nothing more: a write to it blocks until drained.
class FullPipe {
public:
    FullPipe() {
        if (::pipe2(ends_, O_CLOEXEC) != 0) return;
        ::fcntl(ends_[1], F_SETPIPE_SZ, 4096);
        ::fcntl(ends_[1], F_SETFL, O_NONBLOCK);
        const std::string filler(4096, '.');
        for (ssize_t n; (n = ::write(ends_[1], filler.data(), filler.size())) > 0;) filled_ += static_cast<std::size_t>(n);
        ::fcntl(ends_[1], F_SETFL, 0);
    }
    ~FullPipe() {
        for (int end : ends_)
            if (end >= 0) ::close(end);
    }
    FullPipe(const FullPipe&) = delete;
    FullPipe& operator=(const FullPipe&) = delete;

    int writeEnd() const { return ends_[1]; }
    // Reads for `window`; what was written after the filler.
    std::string drainFor(std::chrono::milliseconds window) {
        std::string read;
        auto deadline = Clock::now() + window;
        char chunk[4096];
        while (Clock::now() < deadline) {
            pollfd ready{ends_[0], POLLIN, 0};
            if (::poll(&ready, 1, 10) == 1) {
                ssize_t n = ::read(ends_[0], chunk, sizeof chunk);
                if (n > 0) read.append(chunk, static_cast<std::size_t>(n));
            }
        }
        return read.substr(std::min(filled_, read.size()));
    }

private:
    int ends_[2] = {-1, -1};
    std::size_t filled_ = 0;
};

// The broker's loop held in a write to a log nobody reads, work waiting and
// the other loop running, for many times the limit: the log is slow, not the
// broker, and the process goes on. Once the log is read, the held write and
// then the waiting work go through. (Run in a child: were the process to
// exit, its line would come out once the log drains, with status 1.)
TEST(BrokerStallDeathTest, ALoopHeldByTheLogIsNoStall) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            FullPipe log;
            StalledBroker stalled(true, [&log] {
                setLogDescriptor(log.writeEnd());
                logLine("held by the log");
            });
            broadcast(*stalled.broker, stalled.callers, "waits");
            std::this_thread::sleep_for(20 * StalledBroker::stallLimit);  // long past the limit, and no exit may come
            std::string drained = log.drainFor(10 * StalledBroker::stallLimit);
            std::fputs(drained.c_str(), stderr);
            // The text queued behind the held loop reached the stream.
            stalled.stream->readUntil(2);
            if (stalled.stream->blocks.size() == 2 && stalled.stream->blocks[1] == event("waits")) std::_Exit(2);
            std::_Exit(3);
        },
        ::testing::ExitedWithCode(2), ::testing::MatchesRegex("[0-9/]+ [0-9:]+ held by the log\n"));
}

// With one loop there is no other loop to vouch that the process runs: the
// loop held (by anything but the log) with work waiting is a stall all the
// same. Replay on, a text waits with no stream to reach.
TEST(BrokerStallDeathTest, OneHeldLoopWithWorkWaitingEndsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            asio::io_context loop{1};
            asio::io_context callers{1};
            auto keep = asio::make_work_guard(loop);
            auto broker = newSseBroker({&loop}, 30s, StalledBroker::stallLimit, 10);
            std::thread([&loop] { loop.run(); }).detach();
            std::promise<void> held;
            asio::post(loop, [&held] {
                held.set_value();
                std::this_thread::sleep_for(1h);  // the loop held for good
            });
            held.get_future().wait();
            broadcast(*broker, callers, "stuck");
            std::this_thread::sleep_for(20 * StalledBroker::stallLimit);  // the bound: the watchdog ends it sooner
            std::_Exit(2);
        },
        ::testing::ExitedWithCode(1),
        ::testing::MatchesRegex("[0-9/]+ [0-9:]+ broker: work waiting for over 200 ms and none taken; exiting\n"));
}

// How each look of the watchdog adds to the stall: `interval` is a quarter
// of a 10 s limit.
TEST(BrokerStall, EachLookCountsOnlyTimeTheBrokerCouldHaveRun) {
    constexpr auto interval = 2500ms;
    struct Case {
        const char* what;
        Clock::duration before;
        StallLook look;
        Clock::duration after;
    };
    const Case cases[] = {
        {"no work waits", 9s, {.sincePrevious = 2500ms, .waited = std::nullopt}, 0s},
        {"a whole look of waiting", 5s, {.sincePrevious = 2500ms, .waited = 20s}, 7500ms},
        {"work queued within the look", 0s, {.sincePrevious = 2500ms, .waited = 1s}, 1s},
        {"a take within the look starts again", 9s, {.sincePrevious = 2500ms, .waited = 1s}, 1s},
        {"a stop of 15 s counts as one look", 5s, {.sincePrevious = 15s, .waited = 20s}, 7500ms},
        {"a look late by a little is capped", 5s, {.sincePrevious = 2600ms, .waited = 20s}, 7500ms},
        {"a stop right after work queued", 0s, {.sincePrevious = 15s, .waited = 14s}, 2500ms},
        {"no loop ran: the count holds", 5s, {.sincePrevious = 2500ms, .waited = 20s, .processRan = false}, 5s},
        {"no loop ran, a take since", 5s, {.sincePrevious = 2500ms, .waited = 1s, .processRan = false}, 0s},
        {"time held by the log is left out", 5s,
         {.sincePrevious = 2500ms, .waited = 20s, .logHeld = 2s}, 5500ms},
        {"the log held longer than the look", 5s,
         {.sincePrevious = 2500ms, .waited = 20s, .logHeld = 30s}, 5s},
        {"a log write under way", 5s,
         {.sincePrevious = 2500ms, .waited = 20s, .logWriteUnderWay = true}, 5s},
        {"work queued after the clock was read", 5s, {.sincePrevious = 2500ms, .waited = -1ms}, 0s},
    };
    for (const auto& [what, before, look, after] : cases)
        EXPECT_EQ(nextStall(before, look, interval), after) << what;
}

// A broker whose loop is held while no work waits is not stuck; once the
// loop runs again it takes work as before.
TEST(BrokerStall, AHeldLoopWithNothingWaitingIsNotAStall) {
    LogCapture log;
    auto stalled = std::make_unique<StalledBroker>();
    std::this_thread::sleep_for(5 * StalledBroker::stallLimit);  // past the limit, and no exit may come
    auto client = stalled->streams.open(*stalled->broker, stalled->streamLoop);
    stalled->resume();
    client->readUntil(1);
    EXPECT_EQ(client->blocks, std::vector<std::string>{testing_support::streamGreeting});
    stalled.reset();
    EXPECT_EQ(log.messages(), std::vector<std::string>{"New SSE client connected. Total: 1"});
}

TEST_F(OneLoop, AStreamOnALoopTheBrokerWasNotMadeOverIsRefused) {
    asio::io_context other{1};
    Result<void> opened = broker->openStream(DetachedStream{Socket(other.get_executor()), "", BodyFraming::chunked});
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().text(), "stream on an unknown event loop");
    EXPECT_EQ(broker->openStreams(), 0u);
}

TEST_F(OneLoop, MessagesTakenWhileNoStreamIsRegisteredAreDroppedUnlogged) {
    for (int i = 0; i < 3; ++i) broadcast(*broker, callers, "to nobody");
    loop.poll();
    auto client = openGreeted();
    broadcast(*broker, callers, "to one");
    ASSERT_TRUE(driveUntil(loop, *client, [&] { return client->blocks.size() == 1; }));
    EXPECT_EQ(client->blocks, std::vector<std::string>{event("to one")});
    EXPECT_EQ(log.messages(), std::vector<std::string>{"New SSE client connected. Total: 1"});
}

// Texts that would reach no stream do not fill the queue while the broker
// task waits for its turn: no caller waits, however many there are, and a
// stream registered later sees none of them.
TEST_F(OneLoop, WithNoStreamRegisteredNoCallerWaitsForTheBrokerTask) {
    int returned = 0;
    const int callerCount = 3 * static_cast<int>(messageQueueCapacity);
    for (int i = 0; i < callerCount; ++i) {
        asio::co_spawn(callers, [&]() -> asio::awaitable<void> {
            co_await broker->broadcast("to nobody");
            ++returned;
        }, asio::detached);
    }
    callers.poll();  // the broker's loop has not run
    EXPECT_EQ(returned, callerCount);

    auto client = openGreeted();
    broadcast(*broker, callers, "to one");
    ASSERT_TRUE(driveUntil(loop, *client, [&] { return client->blocks.size() == 1; }));
    EXPECT_EQ(client->blocks, std::vector<std::string>{event("to one")});
}

TEST_F(OneLoop, AStreamThatLeavesMidWriteIsCountedOutOnceAndItsDescriptorFreed) {
    int before = openDescriptors();
    auto client = openGreeted(4096);
    broadcast(*broker, callers, std::string(500'000, 'y'));
    loop.run_for(50ms);
    client->closeUnread();  // a reset while the stream's write waits for room
    auto deadline = Clock::now() + 5s;
    while (broker->openStreams() != 0 && Clock::now() < deadline) loop.run_for(5ms);
    EXPECT_EQ(broker->openStreams(), 0u);
    EXPECT_EQ(openDescriptors(), before);
    EXPECT_EQ(log.messages(), (std::vector<std::string>{"New SSE client connected. Total: 1",
                                                        "SSE client disconnected. Total: 0"}));
}

// The keep-alive grid on a clock the test moves: the loop's period is the
// real one, and time passes only by advance().
// Three ticks fall due while a write is stuck: one of them goes out once
// the write ends, and the grid goes on at its fourth point.
class ManualClockLoop : public OneLoop {
protected:
    // In milliseconds, so that a quarter of it is exact.
    static constexpr std::chrono::milliseconds period = 30s;
    ManualClockLoop() : OneLoop(period, 0, {}, true) {}
};

TEST_F(ManualClockLoop, ATickDueDuringAPendingWriteComesOnceAfterIt) {
    auto client = openGreeted(4096);
    const std::string bulk(100'000, 'z');
    broadcast(*broker, callers, bulk);
    loop.run_for(20ms);  // the client does not read: the write is stuck
    clock.advance(3 * period + period / 4);
    loop.run_for(20ms);  // three ticks fall due while writing
    ASSERT_TRUE(driveUntil(loop, *client, [&] { return client->blocks.size() == 2; }));
    EXPECT_EQ(client->blocks, (std::vector<std::string>{event(bulk), keepAlive}));

    clock.advance(period / 2);  // short of the fourth point
    driveUntil(loop, *client, [] { return false; }, 50ms);  // nothing may come meanwhile
    EXPECT_EQ(client->blocks.size(), 2u) << "ticks missed meanwhile are skipped";
    clock.advance(period / 4);  // past it
    ASSERT_TRUE(driveUntil(loop, *client, [&] { return client->blocks.size() == 3; })) << ::testing::PrintToString(client->blocks);
    EXPECT_EQ(client->blocks.back(), keepAlive);
}

// With replay on: every event has an id, and a stream that fell behind is
// written what it missed from the window once its write has drained.
template <std::size_t retained>
class ReplayOneLoop : public OneLoop {
protected:
    ReplayOneLoop() : OneLoop(30s, retained) {}

    // The data of each block, checking that it carries an id line first;
    // the ids' sequence numbers go to `sequences`.
    std::vector<std::string> dataOf(const std::vector<std::string>& blocks) {
        std::vector<std::string> found;
        const std::regex idLine(R"(id: \d+-(\d+))");
        for (const std::string& block : blocks) {
            std::size_t lineEnd = block.find('\n');
            std::smatch match;
            std::string id = block.substr(0, lineEnd);
            EXPECT_TRUE(std::regex_match(id, match, idLine)) << block.substr(0, 80);
            EXPECT_TRUE(block.compare(lineEnd + 1, 6, "data: ") == 0 && block.ends_with("\n\n")) << block.substr(0, 80);
            if (match.empty() || lineEnd == std::string::npos) continue;
            sequences.push_back(std::stoull(match[1]));
            found.push_back(block.substr(lineEnd + 7, block.size() - lineEnd - 9));
        }
        return found;
    }
    std::vector<std::uint64_t> sequences;

    // A stream whose socket buffers are tiny takes a large event in part;
    // `burst` small events are fanned out while it is stuck, then the
    // client reads everything.
    std::vector<std::string> stallThenRelease(int burst) {
        auto client = openGreeted(4096);
        broadcast(*broker, callers, bulk);
        loop.run_for(20ms);  // the client does not read: the write is still going out
        for (int i = 1; i <= burst; ++i) {
            broadcast(*broker, callers, "e" + std::to_string(i));
            loop.run_for(1ms);
        }
        driveUntil(loop, *client, [] { return false; }, 200ms);
        return dataOf(client->blocks);
    }
    const std::string bulk = std::string(200'000, 'x');
};

using ReplayWideWindow = ReplayOneLoop<100>;
using ReplayNarrowWindow = ReplayOneLoop<5>;

TEST_F(ReplayWideWindow, AStalledReaderGetsEveryEventOnceInOrderOnceItsWriteDrains) {
    std::vector<std::string> expected{bulk};
    for (int i = 1; i <= 20; ++i) expected.push_back("e" + std::to_string(i));
    EXPECT_EQ(stallThenRelease(20), expected);
    std::vector<std::uint64_t> consecutive(21);
    std::iota(consecutive.begin(), consecutive.end(), 1);
    EXPECT_EQ(sequences, consecutive);
    EXPECT_EQ(log.messages(), std::vector<std::string>{"New SSE client connected. Total: 1"});
}

// 21 events in all, 5 retained: past the large one, the stream had 2..21 to
// come and only 17..21 are left.
TEST_F(ReplayNarrowWindow, AReaderBehindTheWholeWindowJumpsCleanlyToItsOldestEvent) {
    EXPECT_EQ(stallThenRelease(20), (std::vector<std::string>{bulk, "e16", "e17", "e18", "e19", "e20"}));
    EXPECT_EQ(sequences, (std::vector<std::uint64_t>{1, 17, 18, 19, 20, 21}));
    std::vector<std::string> lines = log.messages();
    ASSERT_EQ(lines.size(), 2u) << ::testing::PrintToString(lines);
    EXPECT_TRUE(std::regex_match(lines[1], std::regex(R"(events: a stream fell 15 events behind the window; it resumes at \d+-17)")))
        << lines[1];
}

TEST_F(ReplayNarrowWindow, AResumingStreamGetsTheRetainedEventsAfterItsIdThenLiveOnes) {
    auto first = openGreeted();
    for (const char* text : {"a", "b", "c"}) {
        broadcast(*broker, callers, text);
        loop.run_for(1ms);
    }
    ASSERT_TRUE(driveUntil(loop, *first, [&] { return first->blocks.size() == 3; }));
    std::smatch id;
    ASSERT_TRUE(std::regex_search(first->blocks[0], id, std::regex(R"(id: (\S+))")));

    auto resumed = streams.open(*broker, loop, 0, id[1]);
    ASSERT_TRUE(driveUntil(loop, *resumed, [&] { return resumed->blocks.size() == 3; }));
    EXPECT_EQ(resumed->blocks[0], testing_support::streamGreeting);
    broadcast(*broker, callers, "d");
    ASSERT_TRUE(driveUntil(loop, *resumed, [&] { return resumed->blocks.size() == 4; }));
    EXPECT_EQ(dataOf({resumed->blocks.begin() + 1, resumed->blocks.end()}), (std::vector<std::string>{"b", "c", "d"}));
}

// Without replay such texts reach no one and are dropped; with it they are
// the ones a client coming back after a restart asks for.
TEST_F(ReplayNarrowWindow, EventsBroadcastWhileNoStreamIsOpenAreKeptForTheNextResume) {
    for (const char* text : {"x", "y", "z"}) broadcast(*broker, callers, text);
    loop.poll();
    auto resumed = streams.open(*broker, loop, 0, "an id of another process");
    ASSERT_TRUE(driveUntil(loop, *resumed, [&] { return resumed->blocks.size() == 4; }));
    EXPECT_EQ(dataOf({resumed->blocks.begin() + 1, resumed->blocks.end()}), (std::vector<std::string>{"x", "y", "z"}));
    EXPECT_EQ(sequences, (std::vector<std::uint64_t>{1, 2, 3}));
}

// Several event loops on threads of their own, as in the service.
class ManyLoops : public ::testing::Test {
protected:
    static constexpr int loopCount = 4;
    ManyLoops() { pool.start(); }
    ~ManyLoops() override { pool.stop(); }  // before the broker goes

    // Opens a stream on loop `index`.
    std::unique_ptr<StreamClient> openOn(int index) { return streams.open(*broker, *pool.loops()[index]); }

    LogCapture log;
    LoopPool pool{loopCount};
    std::unique_ptr<SseBroker> broker = newSseBroker(pool.loops(), 30s);
    StreamFactory streams{pool.first()};
};

TEST_F(ManyLoops, EveryEventReachesTheStreamsOfEveryLoopInOrder) {
    constexpr int perLoop = 5, events = 20;
    std::vector<std::unique_ptr<StreamClient>> clients;
    for (int i = 0; i < loopCount * perLoop; ++i) clients.push_back(openOn(i % loopCount));
    asio::io_context callers{1};
    auto allHave = [&](std::size_t count) {
        return testing_support::eventually([&] {
            bool all = true;
            for (auto& client : clients) {
                client->readAvailable();
                all = all && client->blocks.size() >= count;
            }
            return all;
        }, 5s, 1ms);
    };
    ASSERT_TRUE(allHave(1));
    std::vector<std::string> expected{testing_support::streamGreeting};
    for (int i = 0; i < events; ++i) {
        // Every stream idle again: a loop marks its stream idle just after
        // the last byte went out, and its client may have read it meanwhile.
        std::this_thread::sleep_for(2ms);
        broadcast(*broker, callers, "event " + std::to_string(i));
        expected.push_back(event("event " + std::to_string(i)));
        ASSERT_TRUE(allHave(expected.size())) << "event " << i;
    }
    for (auto& client : clients) EXPECT_EQ(client->blocks, expected);
}

// Streams open and leave at once on every loop; each log line must show the
// count right after its own change, and every stream must be freed.
TEST_F(ManyLoops, CountsStayConsistentUnderConcurrentChurn) {
    constexpr int rounds = 5, perRound = 60;
    asio::io_context callers{1};
    for (int round = 0; round < rounds; ++round) {
        std::vector<std::unique_ptr<StreamClient>> clients;
        for (int i = 0; i < perRound; ++i) {
            clients.push_back(openOn(i % loopCount));
            if (i % 7 == 0) broadcast(*broker, callers, "during churn");
            if (i % 3 == 0) clients[i / 2]->close();
        }
        clients.clear();
    }
    testing_support::eventually([&] { return broker->openStreams() == 0; }, 10s);
    ASSERT_EQ(broker->openStreams(), 0u);

    auto lines = log.messages();
    ASSERT_EQ(lines.size(), 2u * rounds * perRound);
    int count = 0;
    std::regex line(R"((New SSE client connected|SSE client disconnected)\. Total: (\d+))");
    for (const auto& message : lines) {
        std::smatch match;
        ASSERT_TRUE(std::regex_match(message, match, line)) << message;
        count += match[1] == "New SSE client connected" ? 1 : -1;
        ASSERT_EQ(std::stoi(match[2]), count) << message;
    }
    EXPECT_EQ(count, 0);
}

// Clients that stop reading, on one loop with a short keep-alive period and
// a short stall limit, with replay off and on (the parameter: the events
// retained). A stream whose waiting write has had no byte taken for the limit
// is ended; one whose client reads, however slowly, or that has nothing
// waiting, is not.
class StalledStreams : public OneLoop, public ::testing::WithParamInterface<std::size_t> {
protected:
    static constexpr auto tick = 100ms;
    static constexpr auto stallLimit = 300ms;
    static constexpr std::size_t sendBuffer = 16 * 1024;
    StalledStreams() : OneLoop(tick, GetParam(), {.stallTimeout = stallLimit, .sendBuffer = sendBuffer}) {}

    // A client with a small receive buffer; the stream's send buffer is its own.
    std::unique_ptr<StreamClient> openSmallClient() { return openGreeted(4096, {}, false); }

    // The data of each event among `blocks`, keep-alives and ids left out.
    static std::vector<std::string> dataOf(const std::vector<std::string>& blocks) {
        std::vector<std::string> found;
        for (const std::string& block : blocks) {
            if (block == keepAlive) continue;
            std::size_t data = block.find("data: ");
            EXPECT_NE(data, std::string::npos) << block.substr(0, 80);
            if (data != std::string::npos) found.push_back(block.substr(data + 6, block.size() - data - 8));
        }
        return found;
    }
    // Runs the loop until `stream` has had an event whose data is `text`.
    bool driveUntilData(StreamClient& stream, const std::string& text, std::chrono::milliseconds timeout = 5s) {
        return driveUntil(loop, stream, [&] {
            std::vector<std::string> data = dataOf(stream.blocks);
            return std::find(data.begin(), data.end(), text) != data.end();
        }, timeout);
    }
};

TEST_P(StalledStreams, AClientThatStopsReadingIsEndedWithinTheLimitPlusOneTickWhileAReaderGetsEveryEvent) {
    auto reader = openGreeted();
    auto stalled = openSmallClient();
    const std::string bulk(200'000, 'x');
    broadcast(*broker, callers, bulk);
    const auto waitingSince = Clock::now();  // the stalled stream's write waits from its fan-out on
    ASSERT_TRUE(driveUntilData(*reader, bulk));
    std::vector<std::string> expected{bulk};
    // When the stalled client's socket last took a byte, as seen between events.
    int lastUnread = stalled->bytesUnread();
    auto lastTaken = waitingSince;
    // Small events go on while the limit runs; the reader is idle for each.
    for (int i = 0; broker->counts().streamsStalled == 0 && Clock::now() - waitingSince < 3 * stallLimit; ++i) {
        expected.push_back("e" + std::to_string(i));
        broadcast(*broker, callers, expected.back());
        ASSERT_TRUE(driveUntilData(*reader, expected.back()));
        loop.run_for(10ms);
        if (int unread = stalled->bytesUnread(); unread != lastUnread) {
            lastUnread = unread;
            lastTaken = Clock::now();
        }
    }
    const auto ended = Clock::now();
    EXPECT_EQ(broker->counts().streamsStalled, 1u);
    EXPECT_GE(ended - waitingSince, stallLimit);
    EXPECT_LT(ended - lastTaken, stallLimit + tick + 100ms) << "ended late";

    // It leaves as any stream does, with a reset: its socket holds unsent bytes.
    ASSERT_TRUE(driveUntil(loop, *reader, [&] { return broker->openStreams() == 1; }));
    EXPECT_EQ(log.messages().back(), "SSE client disconnected. Total: 1");
    EXPECT_EQ(stalled->readToEnd(1s), ECONNRESET);
    expected.push_back("after");
    broadcast(*broker, callers, "after");
    ASSERT_TRUE(driveUntilData(*reader, "after"));
    EXPECT_EQ(dataOf(reader->blocks), expected);
    EXPECT_EQ(broker->counts().streamsStalled, 1u);
}

// The socket wakes a waiting write only once a third of its buffer is free,
// which at this pace takes longer than the limit: the stream must not be
// taken for stalled meanwhile.
TEST_P(StalledStreams, AClientThatReadsSlowlyIsNotEnded) {
    auto slow = openSmallClient();
    const std::string bulk(60'000, 'y');
    broadcast(*broker, callers, bulk);
    const auto deadline = Clock::now() + 20s;
    while (dataOf(slow->blocks).empty() && Clock::now() < deadline) {
        loop.run_for(25ms);
        slow->readSome(512);  // about 20 KB/s
    }
    ASSERT_EQ(dataOf(slow->blocks), std::vector<std::string>{bulk});
    EXPECT_EQ(broker->counts().streamsStalled, 0u);
    broadcast(*broker, callers, "after");
    ASSERT_TRUE(driveUntilData(*slow, "after"));
    EXPECT_EQ(broker->openStreams(), 1u);
}

// Keep-alives unread pile up in the socket, but each goes out whole: no
// write ever waits.
TEST_P(StalledStreams, AStreamWithNothingButKeepAlivesIsNotEndedThoughItsClientReadsNothing) {
    auto idle = openSmallClient();
    loop.run_for(4 * stallLimit);
    EXPECT_EQ(broker->counts().streamsStalled, 0u);
    EXPECT_EQ(broker->openStreams(), 1u);
    broadcast(*broker, callers, "after");
    ASSERT_TRUE(driveUntilData(*idle, "after"));
    EXPECT_GE(idle->blocks.size(), 1u + 4 * stallLimit / tick - 1) << "keep-alives written meanwhile";
    EXPECT_EQ(dataOf(idle->blocks), std::vector<std::string>{"after"});
}

// What a stream whose client reads nothing holds is its bounded send buffer
// (the kernel counts double) beside the client's receive buffer: read with
// the loop held, the client gets no more than that of a 1 MB event.
TEST_P(StalledStreams, AStalledStreamHoldsNoMoreThanItsBoundedSendBuffer) {
    auto stalled = openSmallClient();
    broadcast(*broker, callers, std::string(1'000'000, 'z'));
    loop.run_for(100ms);
    std::size_t taken = 0;
    // Reads for a while whatever comes, which must stay within the bound.
    for (auto until = Clock::now() + 300ms; Clock::now() < until; std::this_thread::sleep_for(5ms))
        while (std::size_t n = stalled->readSome(65536)) taken += n;
    EXPECT_GT(taken, 0u);
    EXPECT_LT(taken, 4 * sendBuffer) << "the send buffer is not bounded";
    EXPECT_EQ(broker->counts().streamsStalled, 0u);
}

INSTANTIATE_TEST_SUITE_P(ReplayOffAndOn, StalledStreams, ::testing::Values(0, 100),
                         [](const auto& info) { return info.param == 0 ? "replayOff" : "replayOn"; });

}  // namespace
}  // namespace relay
