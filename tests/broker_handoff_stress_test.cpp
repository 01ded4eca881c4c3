// The broker's hand-off points under load, and nothing else: threads open
// streams on four event loops (each registration a hand-off from its loop),
// close them (each removal a hand-off), and broadcast, all against the one
// broker task, for a bounded time. Every piece of work taken moves a counter;
// a wake-up that is lost leaves work waiting with no counter moving, which
// the test notices within seconds and reports with the counts.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "base/log.hpp"
#include "log_file.hpp"
#include "sse/broker.hpp"

namespace relay {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int loopCount = 4;
constexpr int openerCount = 8;       // threads registering and removing streams
constexpr int broadcasterCount = 4;  // threads broadcasting
constexpr auto runTime = 3s;         // no thread starts work after this
constexpr auto stallNotice = 3s;     // work waiting and no counter moving this long: a lost wake-up
const std::string chunkedGreeting = "1c\r\ndata: {\"type\":\"connected\"}\n\n\r\n";

struct Counters {
    std::atomic<long> opened{0};      // handed to the broker to register
    std::atomic<long> greeted{0};     // registered: the greeting came
    std::atomic<long> broadcasts{0};  // returned: the text was queued
    std::atomic<int> workersLeft{openerCount + broadcasterCount};
    std::atomic<bool> failed{false};
};

// A listening socket on loopback with one accepted connection per call.
class Listener {
public:
    Listener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::listen(fd_, 16), 0);
        socklen_t size = sizeof address_;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address_), &size);
    }
    ~Listener() { ::close(fd_); }

    // The client's and the server's end of a new connection, or -1s.
    std::pair<int, int> connectPair() {
        int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (::connect(client, reinterpret_cast<sockaddr*>(&address_), sizeof address_) != 0) {
            ::close(client);
            return {-1, -1};
        }
        return {client, ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC)};
    }

private:
    int fd_;
    sockaddr_in address_{};
};

bool readGreeting(int fd) {
    timeval timeout{10, 0};  // far beyond the stall notice: the monitor speaks first
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    std::string got;
    char buffer[64];
    while (got.size() < chunkedGreeting.size()) {
        ssize_t n = ::recv(fd, buffer, chunkedGreeting.size() - got.size(), 0);
        if (n <= 0) return false;
        got.append(buffer, static_cast<std::size_t>(n));
    }
    return got == chunkedGreeting;
}

class HandOffStress : public ::testing::Test {
protected:
    HandOffStress() {
        setLogDescriptor(log.descriptor());
        std::vector<asio::io_context*> pointers;
        for (auto& loop : loops) pointers.push_back(&loop);
        // The broker's own stall exit comes well after this test's notice.
        broker = newSseBroker(pointers, 30s, 60s);
        for (auto& loop : loops) {
            guards.emplace_back(loop.get_executor());
            loopThreads.emplace_back([&loop] { loop.run(); });
        }
    }
    ~HandOffStress() override {
        for (auto& loop : loops) loop.stop();
        for (auto& thread : loopThreads) thread.join();
        broker.reset();
        setLogDescriptor(STDERR_FILENO);
    }

    // Opens streams on `loop` one after another, each waiting for its
    // greeting, and closes each again (every third with a reset).
    void openAndClose(asio::io_context& loop, Clock::time_point end) {
        Listener listener;
        for (long n = 0; Clock::now() < end && !counters.failed; ++n) {
            auto [client, server] = listener.connectPair();
            if (client < 0 || server < 0) return fail("connect: " + std::to_string(errno));
            Socket socket(loop.get_executor());
            socket.assign(asio::ip::tcp::v4(), server);
            asio::post(loop, [this, detached = DetachedStream{std::move(socket), "", BodyFraming::chunked}]() mutable {
                if (!broker->openStream(std::move(detached))) fail("a stream was refused");
            });
            ++counters.opened;
            if (!readGreeting(client)) {
                ::close(client);
                return fail("a stream got no greeting");
            }
            ++counters.greeted;
            if (n % 3 == 0) {
                linger reset{1, 0};
                ::setsockopt(client, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
            }
            ::close(client);
        }
    }

    // Broadcasts from a caller context of its own, one text at a time, in
    // bursts with a pause after each, so that the broker task often runs
    // out of work and waits: each of its waits is a wake-up to lose.
    void broadcastUntil(Clock::time_point end) {
        asio::io_context callers{1};
        for (long n = 0; Clock::now() < end && !counters.failed; ++n) {
            if (n % 8 == 0) std::this_thread::sleep_for(50us);
            asio::co_spawn(callers, broker->broadcast("text " + std::to_string(n)),
                           [this](std::exception_ptr) { ++counters.broadcasts; });
            callers.restart();
            callers.run();
        }
    }

    void fail(const std::string& what) {
        std::fprintf(stderr, "hand-off stress: %s\n", what.c_str());
        counters.failed = true;
    }

    long progress() const {
        return counters.greeted + counters.broadcasts + (counters.opened - static_cast<long>(broker->openStreams()));
    }

    // Watches the counters until `done` holds; with no counter moving for
    // the stall notice, reports them and ends the process: threads held by
    // a stuck broker could never be joined.
    template <typename Done>
    void watch(Done done) {
        long last = progress();
        auto moved = Clock::now();
        while (!done()) {
            std::this_thread::sleep_for(10ms);  // a look at the counters, moving or not
            long now = progress();
            if (now != last) {
                last = now;
                moved = Clock::now();
                continue;
            }
            if (Clock::now() - moved < stallNotice) continue;
            std::fprintf(stderr,
                         "hand-off stress: nothing taken for %lld s (a lost wake-up?): opened %ld, greeted %ld, "
                         "broadcasts %ld, open %zu\n",
                         static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(stallNotice).count()),
                         counters.opened.load(), counters.greeted.load(), counters.broadcasts.load(),
                         broker->openStreams());
            std::_Exit(1);
        }
    }

    testing_support::LogFile log;
    std::array<asio::io_context, loopCount> loops;
    std::unique_ptr<SseBroker> broker;
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
    std::vector<std::thread> loopThreads;
    Counters counters;
};

TEST_F(HandOffStress, EveryHandOffIsTakenAndEveryCountComesOutRight) {
    auto started = Clock::now();
    auto end = started + runTime;
    std::vector<std::thread> workers;
    for (int i = 0; i < openerCount; ++i) {
        workers.emplace_back([this, i, end] {
            openAndClose(loops[i % loopCount], end);
            --counters.workersLeft;
        });
    }
    for (int i = 0; i < broadcasterCount; ++i) {
        workers.emplace_back([this, end] {
            broadcastUntil(end);
            --counters.workersLeft;
        });
    }
    watch([&] { return counters.workersLeft == 0; });
    for (auto& worker : workers) worker.join();
    ASSERT_FALSE(counters.failed);
    watch([&] { return broker->openStreams() == 0; });
    auto elapsed = std::chrono::duration<double>(Clock::now() - started).count();

    std::string text = log.text();
    long opened = counters.opened;
    EXPECT_EQ(testing_support::countOccurrences(text, "New SSE client connected. Total: "), opened);
    EXPECT_EQ(testing_support::countOccurrences(text, "SSE client disconnected. Total: "), opened);
    EXPECT_NE(text.rfind("SSE client disconnected. Total: 0\n"), std::string::npos);
    EXPECT_EQ(text.substr(text.rfind("Total: ")), "Total: 0\n") << "the last count logged";
    EXPECT_GT(counters.broadcasts.load(), 0);
    std::printf("hand-off stress: %ld streams registered and removed on %d loops, %ld broadcasts, in %.1f s\n",
                opened, loopCount, counters.broadcasts.load(), elapsed);
    RecordProperty("streams", std::to_string(opened));
    RecordProperty("broadcasts", std::to_string(counters.broadcasts.load()));
}

}  // namespace
}  // namespace relay
