// The broker's exchange semantics, run on io_contexts the test drives by hand.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fcntl.h>

#include <atomic>
#include <sstream>
#include <regex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "broker/sse_broker.hpp"
#include "common/log.hpp"

namespace relay {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

MessageText text(std::string value) { return std::make_shared<const std::string>(std::move(value)); }

// Captures the log in a pipe for the life of the fixture.
class LogCapture {
public:
    LogCapture() {
        EXPECT_EQ(::pipe(fds_), 0);
        setLogDescriptor(fds_[1]);
    }
    ~LogCapture() {
        setLogDescriptor(STDERR_FILENO);
        ::close(fds_[0]);
        ::close(fds_[1]);
    }
    std::string drain() {
        setLogDescriptor(STDERR_FILENO);
        ::close(fds_[1]);
        fds_[1] = ::open("/dev/null", O_WRONLY);
        std::string all;
        char chunk[4096];
        ssize_t n;
        while ((n = ::read(fds_[0], chunk, sizeof chunk)) > 0) all.append(chunk, static_cast<std::size_t>(n));
        return all;
    }

private:
    int fds_[2];
};

// The messages of a log, without their date and time.
std::vector<std::string> messagesOf(const std::string& log) {
    std::vector<std::string> messages;
    std::regex line(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (.*))");
    std::istringstream lines(log);
    for (std::string each; std::getline(lines, each);) {
        std::smatch match;
        EXPECT_TRUE(std::regex_match(each, match, line)) << each;
        messages.push_back(match[1]);
    }
    return messages;
}

TEST(Mailbox, OfferSucceedsOnlyWhileTheOwnerWaits) {
    asio::io_context context;
    auto owner = std::make_shared<Mailbox>(context.get_executor(), 30s);
    Mailbox& mailbox = *owner;
    EXPECT_FALSE(mailbox.offer(text("before any wait")));

    std::vector<std::string> received;
    asio::co_spawn(context, [&]() -> asio::awaitable<void> {
        for (int i = 0; i < 2; ++i) {
            auto delivery = co_await mailbox.wait();
            if (delivery.kind == Mailbox::Delivery::Kind::message) received.push_back(*delivery.text);
        }
    }, asio::detached);
    context.poll();  // the owner now waits

    EXPECT_TRUE(mailbox.offer(text("first")));
    EXPECT_FALSE(mailbox.offer(text("second, while the first is not yet taken")));
    context.poll();
    EXPECT_TRUE(mailbox.offer(text("third, on the next wait")));
    context.poll();
    EXPECT_EQ(received, (std::vector<std::string>{"first", "third, on the next wait"}));
    EXPECT_FALSE(mailbox.offer(text("after the owner stopped waiting")));
}

TEST(Mailbox, TicksFallOnAGridAndATickMissedWhileBusyIsTakenOnceAtTheNextWait) {
    asio::io_context context;
    auto mailbox = std::make_shared<Mailbox>(context.get_executor(), 100ms);
    std::vector<std::pair<Mailbox::Delivery::Kind, std::chrono::milliseconds>> seen;
    asio::co_spawn(context, [&]() -> asio::awaitable<void> {
        auto start = std::chrono::steady_clock::now();
        auto since = [&] {
            return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        };
        mailbox->startTicks();
        seen.emplace_back((co_await mailbox->wait()).kind, since());
        // Busy through the ticks due at 200 and 300 ms: one of them is held.
        std::this_thread::sleep_for(250ms);
        seen.emplace_back((co_await mailbox->wait()).kind, since());
        seen.emplace_back((co_await mailbox->wait()).kind, since());
        mailbox->raiseCancel();
        seen.emplace_back((co_await mailbox->wait()).kind, since());
    }, asio::detached);
    context.run_for(2s);

    using Kind = Mailbox::Delivery::Kind;
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[0].first, Kind::tick);
    EXPECT_GE(seen[0].second, 100ms);
    EXPECT_EQ(seen[1].first, Kind::tick);
    EXPECT_LT(seen[1].second, 400ms) << "the held tick is taken at once";
    EXPECT_EQ(seen[2].first, Kind::tick);
    EXPECT_GE(seen[2].second, 400ms) << "the grid moved on to 400 ms, skipping what was missed";
    EXPECT_EQ(seen[3].first, Kind::cancelled);
}

// The broker task runs on `brokerContext`, the callers on `callers`: while
// the test does not run the broker's context, the broker is "busy".
TEST(Broker, BroadcastWaitsWhileTheQueueIsFull) {
    LogCapture capture;
    asio::io_context brokerContext, callers;
    auto broker = newSseBroker(brokerContext.get_executor(), 30s);

    int returned = 0;
    for (int i = 0; i <= static_cast<int>(messageQueueCapacity); ++i)
        asio::co_spawn(callers, [&, i]() -> asio::awaitable<void> {
            co_await broker->broadcast("message " + std::to_string(i));
            ++returned;
        }, asio::detached);
    callers.poll();
    EXPECT_EQ(returned, 100) << "the 101st caller must wait for a free slot";

    // The broker takes one text (and discards it: nobody is registered),
    // which frees the slot for the waiting caller.
    brokerContext.poll_one();
    brokerContext.poll_one();
    callers.poll();
    EXPECT_EQ(returned, 101);
    brokerContext.poll();
    EXPECT_EQ(capture.drain(), "") << "dropped messages are not logged";
}

TEST(Broker, QueuedMessagesReachAWaitingClientInOrderWhenItKeepsUp) {
    LogCapture capture;
    asio::io_context context;
    auto broker = newSseBroker(context.get_executor(), 30s);
    auto client = std::make_shared<Mailbox>(context.get_executor(), 30s);
    std::vector<std::string> received;
    bool registered = false;
    asio::co_spawn(context, [&]() -> asio::awaitable<void> {
        co_await broker->registerClient(client);
        registered = true;
        for (int i = 0; i < 2; ++i) received.push_back(*(co_await client->wait()).text);
        co_await broker->removeClient(client);
    }, asio::detached);
    context.run_for(100ms);
    ASSERT_TRUE(registered);

    // One message at a time, each fanned out while the client waits.
    for (const char* message : {"one", "two"}) {
        asio::co_spawn(context, broker->broadcast(message), asio::detached);
        context.run_for(50ms);
    }
    EXPECT_EQ(received, (std::vector<std::string>{"one", "two"}));
    context.run_for(50ms);
    EXPECT_EQ(messagesOf(capture.drain()),
              (std::vector<std::string>{"New SSE client connected. Total: 1", "SSE client disconnected. Total: 0"}));
}

TEST(Broker, MessagesFannedOutWhileAClientIsBusyAreLostForIt) {
    asio::io_context context;
    auto broker = newSseBroker(context.get_executor(), 30s);
    auto client = std::make_shared<Mailbox>(context.get_executor(), 30s);
    std::vector<std::string> received;
    asio::co_spawn(context, [&]() -> asio::awaitable<void> {
        co_await broker->registerClient(client);
        received.push_back(*(co_await client->wait()).text);
        // Busy with the first message: not waiting while the next two go out.
        asio::steady_timer busy(context, 100ms);
        co_await busy.async_wait(asio::use_awaitable);
        received.push_back(*(co_await client->wait()).text);
    }, asio::detached);
    context.run_for(50ms);
    for (const char* message : {"first", "lost 1", "lost 2"}) asio::co_spawn(context, broker->broadcast(message), asio::detached);
    context.run_for(200ms);
    asio::co_spawn(context, broker->broadcast("after"), asio::detached);
    context.run_for(50ms);
    EXPECT_EQ(received, (std::vector<std::string>{"first", "after"}));
}

// Many stream handlers register and leave at once from several threads; each
// log line must show the set's size right after its own change.
TEST(Broker, CountsStayConsistentUnderConcurrentChurn) {
    LogCapture capture;
    asio::io_context context(4);
    auto broker = newSseBroker(context.get_executor(), 30s);
    constexpr int clients = 300;
    std::atomic<int> finished{0};
    for (int i = 0; i < clients; ++i) {
        auto strand = asio::make_strand(context);
        asio::co_spawn(strand, [&, strand]() -> asio::awaitable<void> {
            auto client = std::make_shared<Mailbox>(strand, 30s);
            co_await broker->registerClient(client);
            co_await broker->removeClient(client);
            if (++finished == clients) context.stop();
        }, asio::detached);
    }
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) threads.emplace_back([&] { context.run_for(10s); });
    for (auto& thread : threads) thread.join();
    ASSERT_EQ(finished.load(), clients);

    auto lines = messagesOf(capture.drain());
    ASSERT_EQ(lines.size(), 2u * clients);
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

}  // namespace
}  // namespace relay
