// Loops that know themselves: each pool thread carries its loop's number and
// io_context, the per-loop arrays are found by that number, and a function
// that only its loop's thread may call aborts, naming itself, when another
// thread calls it, in this (release) build as in every other.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <ostream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "base/loop_pool.hpp"
#include "http/deadline_queue.hpp"
#include "service/metrics.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using relay::LoopPlace;
using relay::LoopPool;

// What currentLoop() says in a handler posted to `loop`.
LoopPlace placeSeenOn(asio::io_context& loop) {
    std::promise<LoopPlace> seen;
    asio::post(loop, [&] { seen.set_value(relay::currentLoop()); });
    auto future = seen.get_future();
    if (future.wait_for(5s) != std::future_status::ready) return {};
    return future.get();
}

TEST(CurrentLoop, EachPoolThreadKnowsItsLoopAndItsNumber) {
    LoopPool pool(3);
    EXPECT_EQ(relay::currentLoop().context, nullptr) << "the test's thread runs no loop";
    pool.start();
    for (std::size_t i = 0; i < pool.loops().size(); ++i) {
        LoopPlace place = placeSeenOn(*pool.loops()[i]);
        EXPECT_EQ(place.context, pool.loops()[i]) << "loop " << i;
        EXPECT_EQ(place.index, i);
    }
    pool.stop();
    EXPECT_EQ(relay::currentLoop().context, nullptr);
}

// run() lends the caller's thread to the first loop, and takes the number
// back when it returns.
TEST(CurrentLoop, RunNumbersTheCallersThreadOnlyWhileItRunsTheFirstLoop) {
    LoopPool pool(2);
    LoopPlace first;
    asio::post(pool.first(), [&] {
        first = relay::currentLoop();
        pool.first().stop();
    });
    pool.run();
    EXPECT_EQ(first.context, &pool.first());
    EXPECT_EQ(first.index, 0u);
    EXPECT_EQ(relay::currentLoop().context, nullptr);
}

TEST(CurrentLoop, AnIdentityNestsAndGivesBackTheNumberBeforeIt) {
    asio::io_context outer, inner;
    {
        relay::LoopIdentity outerIdentity(outer, 4);
        {
            relay::LoopIdentity innerIdentity(inner, 7);
            EXPECT_EQ(relay::currentLoop().context, &inner);
            EXPECT_EQ(relay::currentLoop().index, 7u);
        }
        EXPECT_EQ(relay::currentLoop().context, &outer);
        EXPECT_EQ(relay::currentLoop().index, 4u);
    }
    EXPECT_EQ(relay::currentLoop().context, nullptr);
}

// Each loop's thread gets its own block, found by its number; off every loop
// of the list (an io_context the counters were not given) there is none.
TEST(EntryForLoop, EachLoopFindsItsOwnEntryAndAStrangerNone) {
    LoopPool pool(3);
    relay::ServiceCounters counters(pool.loops());
    pool.start();
    std::vector<relay::ServiceLoopCounters*> blocks;
    for (asio::io_context* loop : pool.loops()) {
        std::promise<relay::ServiceLoopCounters*> found;
        asio::post(*loop, [&] { found.set_value(counters.forLoop(loop->get_executor())); });
        auto future = found.get_future();
        ASSERT_EQ(future.wait_for(5s), std::future_status::ready);
        blocks.push_back(future.get());
    }
    pool.stop();
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        ASSERT_NE(blocks[i], nullptr) << "loop " << i;
        for (std::size_t j = 0; j < i; ++j) EXPECT_NE(blocks[i], blocks[j]) << "loops " << i << " and " << j;
    }
    asio::io_context stranger;
    EXPECT_EQ(counters.forLoop(stranger.get_executor()), nullptr);
}

// The number is a shortcut, not the only way: an entry list whose order is
// not the pool's is searched, and a loop run by hand, as many tests do, is
// found and passes the check.
TEST(EntryForLoop, AListInAnotherOrderAndAnUnnumberedLoopAreSearched) {
    LoopPool pool(2);
    std::vector<asio::io_context*> reversed{pool.loops()[1], pool.loops()[0]};
    pool.start();
    std::promise<asio::io_context**> found;
    asio::post(*pool.loops()[0], [&] {
        found.set_value(relay::entryForLoop(reversed, *pool.loops()[0], [](asio::io_context* loop) { return loop; }));
    });
    auto future = found.get_future();
    ASSERT_EQ(future.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(future.get(), &reversed[1]);
    pool.stop();

    asio::io_context byHand;
    relay::ServiceCounters counters({&byHand});
    relay::ServiceLoopCounters* block = nullptr;
    asio::post(byHand, [&] { block = counters.forLoop(byHand.get_executor()); });
    byHand.run();
    EXPECT_NE(block, nullptr);
}

struct Waiter : relay::Deadlined {
    void deadlinePassed(relay::Wait) override {}
};

struct OffLoopCase {
    const char* name;
    // A loop-owned entry called from the test's own thread, which runs no loop.
    std::function<void(asio::io_context& loop)> call;
    // The message names the function and where its check stands.
    const char* expected;
};

void PrintTo(const OffLoopCase& entry, std::ostream* out) { *out << entry.name; }

class OffLoop : public testing::TestWithParam<OffLoopCase> {};

TEST_P(OffLoop, AbortsNamingTheEntryAndItsPlace) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const OffLoopCase& entry = GetParam();
    EXPECT_DEATH(
        {
            asio::io_context loop;
            entry.call(loop);
        },
        entry.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Entries, OffLoop,
    testing::Values(
        OffLoopCase{"deadlineStart",
                    [](asio::io_context& loop) {
                        relay::DeadlineQueue queue(loop, relay::RequestTimeouts{});
                        Waiter waiter;
                        queue.start(waiter, relay::Wait::head);
                    },
                    "deadline_queue\\.cpp:[0-9]+: .*relay::DeadlineQueue::start.* called off its event loop"},
        OffLoopCase{"countersForLoop",
                    [](asio::io_context& loop) {
                        relay::ServiceCounters counters({&loop});
                        counters.forLoop(loop.get_executor());
                    },
                    "metrics\\.cpp:[0-9]+: .*relay::ServiceCounters::forLoop.* called off its event loop"},
        // Another loop's thread is just as wrong as no loop's.
        OffLoopCase{"fromAnotherLoop",
                    [](asio::io_context& loop) {
                        relay::ServiceCounters counters({&loop});
                        LoopPool other(1);
                        other.start();
                        std::promise<void> never;
                        asio::post(other.first(), [&] { counters.forLoop(loop.get_executor()); });
                        never.get_future().wait_for(5s);
                    },
                    "metrics\\.cpp:[0-9]+: .*relay::ServiceCounters::forLoop.* called off its event loop"}),
    [](const testing::TestParamInfo<OffLoopCase>& info) { return std::string(info.param.name); });

// The same check passes on the loop's own thread, numbered or run by hand.
TEST(OffLoop, TheOwnThreadPasses) {
    asio::io_context loop;
    relay::RequestTimeouts timeouts;
    timeouts.tick = 10ms;
    relay::DeadlineQueue queue(loop, timeouts);
    Waiter waiter;
    bool ran = false;
    asio::post(loop, [&] {
        queue.start(waiter, relay::Wait::head);
        queue.stop(waiter);
        ran = true;
    });
    loop.run_for(5s);
    EXPECT_TRUE(ran);
    EXPECT_FALSE(waiter.waiting());
}

}  // namespace
