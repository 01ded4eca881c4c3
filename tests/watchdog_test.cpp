// The broker's stall watchdog against the whole service in a child process:
// a process stopped and continued, and loops held by a log nobody reads, are
// not a stuck broker, and the service carries on. (A broker really stuck is
// in broker_test.cpp.)
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <cstdio>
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
using Clock = std::chrono::steady_clock;

const std::string stallLine = "broker: work waiting";

// Webhooks posted by a few threads, each on a fresh connection, while one
// stream reads its events; stops at stop(), at `posts` posts a thread or at
// `lasting`, whichever comes first.
class WebhookLoad {
public:
    WebhookLoad(unsigned short port, EventStreamClient& stream, int threads = 4, int posts = 200'000,
                std::chrono::milliseconds lasting = 60s)
        : deadline_(Clock::now() + lasting) {
        for (int t = 0; t < threads; ++t)
            threads_.emplace_back([this, port, posts, t] {
                for (int i = 0; i < posts && running(); ++i) {
                    std::string body = resultBody("load-" + std::to_string(t) + "-" + std::to_string(i));
                    std::optional<Reply> reply = requestOnce(port, postRequest(body));
                    if (reply && reply->status == 200) answered_.fetch_add(1);
                }
            });
        threads_.emplace_back([this, &stream] {
            while (running())
                if (stream.nextData(200ms)) events_.fetch_add(1);
        });
    }
    ~WebhookLoad() { stop(); }

    void stop() {
        stopped_ = true;
        for (auto& thread : threads_)
            if (thread.joinable()) thread.join();
    }
    int answered() const { return answered_.load(); }
    int events() const { return events_.load(); }

private:
    bool running() const { return !stopped_ && Clock::now() < deadline_; }

    Clock::time_point deadline_;
    std::atomic<bool> stopped_{false};
    std::atomic<int> answered_{0};
    std::atomic<int> events_{0};
    std::vector<std::thread> threads_;
};

// Stopped (SIGSTOP) for longer than the stall limit under webhook load and
// continued: the watchdog's first look after the stop sees work that has
// waited past the limit by the clock, and must not take it for a stall. Once
// with a short limit, once with the real one.
TEST(Watchdog, AProcessStoppedAndContinuedUnderLoadCarriesOn) {
    struct Case {
        const char* what;
        std::chrono::milliseconds stallLimit;
        std::chrono::milliseconds stoppedFor;
    };
    const Case cases[] = {
        {"stopped 3 s with a 1 s limit", 1s, 3s},
        {"stopped 15 s with the default limit", relay::brokerStallLimit, 15s},
    };
    for (const auto& [what, stallLimit, stoppedFor] : cases) {
        SCOPED_TRACE(what);
        ServiceProcess service(ServiceProcessOptions{.loops = 4, .stallLimit = stallLimit});
        ASSERT_TRUE(service.running());
        EventStreamClient stream(service.port());
        ASSERT_EQ(stream.next(), streamGreeting);
        ASSERT_TRUE(service.waitForLog("Total: 1"));

        WebhookLoad load(service.port(), stream);
        std::this_thread::sleep_for(500ms);  // the load runs a while
        ASSERT_GT(load.answered(), 0);
        service.signal(SIGSTOP);
        std::this_thread::sleep_for(stoppedFor);  // the process stays stopped that long
        int answeredBefore = load.answered(), eventsBefore = load.events();
        service.signal(SIGCONT);

        // The watchdog looks four times a limit; a stall would end the
        // process within the first limit after the stop.
        std::optional<int> exited = service.waitForExit(stallLimit + 2s);
        load.stop();
        EXPECT_EQ(exited, std::nullopt) << service.log().substr(0, 2000);
        int answeredAfter = load.answered() - answeredBefore, eventsAfter = load.events() - eventsBefore;
        std::printf("%s: %d posts answered and %d events read before the stop, %d and %d after it\n", what,
                    answeredBefore, eventsBefore, answeredAfter, eventsAfter);
        EXPECT_GT(answeredAfter, 0);
        EXPECT_GT(eventsAfter, 0);
        EXPECT_FALSE(service.waitForLog(stallLine, 1, 0ms));
    }
}

// Threads of `pid` now in write(2) or writev(2) on descriptor `fd` (x86-64
// numbers the calls 1 and 20, arm64 64 and 66).
int threadsWritingTo(pid_t pid, int fd) {
    int count = 0;
    std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* listing = ::opendir(tasks.c_str());
    if (!listing) return 0;
    while (dirent* task = ::readdir(listing)) {
        if (task->d_name[0] == '.') continue;
        FILE* call = std::fopen((tasks + "/" + task->d_name + "/syscall").c_str(), "r");
        if (!call) continue;
        long number = -1;
        unsigned long first = 0;
#if defined(__aarch64__)
        constexpr long writeCall = 64, writevCall = 66;
#else
        constexpr long writeCall = 1, writevCall = 20;
#endif
        if (std::fscanf(call, "%ld %lx", &number, &first) == 2 && (number == writeCall || number == writevCall) &&
            first == static_cast<unsigned long>(fd))
            ++count;
        std::fclose(call);
    }
    ::closedir(listing);
    return count;
}

// The log is a pipe that the test leaves unread for many times the stall
// limit under webhook load: every loop that logs blocks in its write, and the
// broker waits for them. The process must not take that for a stall: once
// the pipe is read, it answers again and has logged no stall.
TEST(Watchdog, LoopsHeldByALogNobodyReadsAreNoStall) {
    constexpr auto stallLimit = 500ms;
    int logPipe[2];
    ASSERT_EQ(::pipe2(logPipe, O_CLOEXEC), 0);
    ::fcntl(logPipe[1], F_SETPIPE_SZ, 4096);
    // Without the log writer, whose thread would otherwise be the only one
    // to wait for the pipe: the loops themselves are held.
    ServiceProcess service(
        ServiceProcessOptions{.loops = 4, .stallLimit = stallLimit, .logDescriptor = logPipe[1], .logWriter = false});
    const int childLogFd = logPipe[1];  // the child's copy keeps the number
    ::close(logPipe[1]);
    ASSERT_TRUE(service.running());

    std::string logged;
    std::atomic<bool> reading{false}, done{false};
    std::thread reader([&] {
        char chunk[4096];
        auto deadline = Clock::now() + 60s;
        while (!done && Clock::now() < deadline) {
            if (!reading) {
                std::this_thread::sleep_for(5ms);  // the log is left unread until told
                continue;
            }
            pollfd ready{logPipe[0], POLLIN, 0};
            if (::poll(&ready, 1, 10) != 1) continue;
            ssize_t n = ::read(logPipe[0], chunk, sizeof chunk);
            if (n <= 0) break;
            logged.append(chunk, static_cast<std::size_t>(n));
        }
    });

    // Streams on (very likely) every loop, so that each fan-out waits for
    // the held ones and later texts wait for the broker: the work a stall
    // is made of. One is read.
    std::vector<std::unique_ptr<EventStreamClient>> streams;
    for (int i = 0; i < 12; ++i) {
        streams.push_back(std::make_unique<EventStreamClient>(service.port()));
        ASSERT_EQ(streams.back()->next(), streamGreeting);
    }
    EventStreamClient& stream = *streams.front();
    int held = 0;
    {
        WebhookLoad load(service.port(), stream, 4, 200'000, 12 * stallLimit);
        // Held for the whole load: 12 limits.
        std::this_thread::sleep_for(6 * stallLimit);
        held = threadsWritingTo(service.pid(), childLogFd);
        auto probe = requestOnce(service.port(), postRequest(resultBody("while-held")));
        EXPECT_FALSE(probe && probe->status == 200) << "the log did not hold the service";
    }
    std::printf("%d threads (of 4 loops and the rest) in a write to the log pipe while it was unread\n", held);
    EXPECT_GT(held, 0);

    reading = true;
    auto reply = requestOnce(service.port(), postRequest(resultBody("after")));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    auto data = stream.nextData();
    auto deadline = Clock::now() + 10s;
    while (data && jsonMember(*data, "content") != "after" && Clock::now() < deadline) data = stream.nextData();
    ASSERT_TRUE(data);
    EXPECT_EQ(jsonMember(*data, "content"), "after");
    // A stall decided while held would come out, and end the process, now.
    EXPECT_EQ(service.waitForExit(2 * stallLimit), std::nullopt);
    done = true;
    reader.join();
    ::close(logPipe[0]);
    EXPECT_EQ(logged.find(stallLine), std::string::npos) << logged.substr(logged.find(stallLine), 200);
}

}  // namespace
