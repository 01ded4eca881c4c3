// The pool of event loops: one thread per loop (the caller's for the first
// under run()), loops that wait for work instead of returning, and a loop
// that survives a handler that throws.
#include <gtest/gtest.h>

#include <future>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>

#include "base/log.hpp"
#include "base/loop_pool.hpp"
#include "log_file.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using relay::LoopPool;

// The thread that runs a handler posted to `loop`.
std::thread::id threadOf(asio::io_context& loop) {
    std::promise<std::thread::id> ran;
    asio::post(loop, [&] { ran.set_value(std::this_thread::get_id()); });
    auto future = ran.get_future();
    if (future.wait_for(5s) != std::future_status::ready) return {};
    return future.get();
}

TEST(LoopPool, StartRunsEachLoopOnAThreadOfItsOwnUntilStopped) {
    LoopPool pool(3);
    ASSERT_EQ(pool.loops().size(), 3u);
    pool.start();
    std::this_thread::sleep_for(20ms);  // idle loops wait for work, they do not return
    std::set<std::thread::id> threads;
    for (asio::io_context* loop : pool.loops()) threads.insert(threadOf(*loop));
    EXPECT_EQ(threads.size(), 3u);
    EXPECT_FALSE(threads.count(std::thread::id()));
    EXPECT_FALSE(threads.count(std::this_thread::get_id()));
    pool.stop();
    for (asio::io_context* loop : pool.loops()) EXPECT_TRUE(loop->stopped());
}

TEST(LoopPool, RunTakesTheCallersThreadForTheFirstLoop) {
    LoopPool pool(2);
    std::thread::id firstRanOn;
    asio::post(pool.first(), [&] {
        firstRanOn = std::this_thread::get_id();
        pool.first().stop();  // run() then stops the others and returns
    });
    pool.run();
    EXPECT_EQ(firstRanOn, std::this_thread::get_id());
    EXPECT_TRUE(pool.loops()[1]->stopped());
}

// Called from a loop's own thread, as a shutdown does: every loop still
// runs what was posted to it before, and run() returns.
TEST(LoopPool, StopAfterQueuedRunsWhatWasPostedBeforeOnEveryLoop) {
    LoopPool pool(3);
    std::vector<int> ran(3, 0);
    asio::post(pool.first(), [&] {
        for (std::size_t i = 0; i < 3; ++i) asio::post(*pool.loops()[i], [&ran, i] { ran[i] = 1; });
        pool.stopAfterQueued();
        for (std::size_t i = 0; i < 3; ++i) asio::post(*pool.loops()[i], [&ran, i] { ran[i] = 2; });
    });
    pool.run();
    // What was posted before the call ran on every loop (what came after
    // may have run too).
    for (int value : ran) EXPECT_NE(value, 0);
}

TEST(LoopPool, ALoopLogsAHandlerThatThrowsAndGoesOn) {
    testing_support::LogFile log;
    relay::setLogDescriptor(log.descriptor());
    {
        LoopPool pool(1);
        asio::post(pool.first(), [] { throw std::runtime_error("out of memory"); });
        pool.start();
        EXPECT_NE(threadOf(pool.first()), std::thread::id()) << "the loop ended with the throw";
    }
    relay::setLogDescriptor(2);
    EXPECT_NE(log.text().find(" internal error: out of memory\n"), std::string::npos) << log.text();
}

}  // namespace
