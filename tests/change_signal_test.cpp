// The signal that wakes a shutdown's waits: a wait ends when a notify from
// another thread follows the change it waits for, however far its deadline,
// and at its deadline when nothing comes; a change made before the wait,
// or between its look and its sleep, is not missed.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "base/change_signal.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using relay::ChangeSignal;

// Far enough that a wait which ends within the test's bound was woken.
constexpr auto farDeadline = 1h;
// How long the test's own loop runs before it counts the wait as lost.
constexpr auto testBound = 20s;

// Runs one wait for `ready` on a loop of the test's own while `change` runs
// on another thread; what the wait returned, or nothing if it had not ended
// within testBound.
template <class Ready, class Change>
std::optional<bool> waitWhile(ChangeSignal& signal, Ready ready, ChangeSignal::Clock::duration deadlineIn,
                              Change change) {
    asio::io_context loop(1);
    std::optional<bool> met;
    asio::co_spawn(
        loop,
        [&]() -> asio::awaitable<void> {
            met = co_await signal.waitUntil(ready, ChangeSignal::Clock::now() + deadlineIn);
        },
        asio::detached);
    std::jthread changer(change);
    loop.run_for(testBound);
    return met;
}

TEST(ChangeSignal, AWaitEndsWhenTheChangeIsNotifiedAndAtItsDeadlineOtherwise) {
    struct Case {
        const char* name;
        bool readyAtStart;
        bool changeAndNotify;
        ChangeSignal::Clock::duration deadlineIn;
        bool met;
    };
    const Case cases[] = {
        {"ready before the wait", true, false, farDeadline, true},
        {"changed and notified from another thread", false, true, farDeadline, true},
        {"never ready: the deadline ends it", false, false, 20ms, false},
        {"deadline already past", false, false, 0ms, false},
    };
    for (const Case& c : cases) {
        ChangeSignal signal;
        std::atomic<bool> ready{c.readyAtStart};
        auto change = [&] {
            if (!c.changeAndNotify) return;
            std::this_thread::sleep_for(10ms);  // most likely while the waiter sleeps
            ready = true;
            signal.notify();
        };
        EXPECT_EQ(waitWhile(signal, [&] { return ready.load(); }, c.deadlineIn, change), c.met) << c.name;
    }
}

// A count that many threads bring down, each notifying as its part ends the
// count: the last notify wakes the waiter whenever it comes relative to
// the waiter's looks. Bounded: a few hundred rounds.
TEST(ChangeSignal, TheLastOfManyThreadsToBringACountToZeroWakesTheWaiter) {
    constexpr int rounds = 200;
    constexpr int threads = 4;
    for (int round = 0; round < rounds; ++round) {
        ChangeSignal signal;
        std::atomic<int> open{threads};
        auto change = [&] {
            std::vector<std::jthread> closers;
            for (int i = 0; i < threads; ++i) {
                closers.emplace_back([&] {
                    if (open.fetch_sub(1) == 1) signal.notify();
                });
            }
        };
        ASSERT_EQ(waitWhile(signal, [&] { return open.load() == 0; }, farDeadline, change), true) << "round " << round;
    }
}

// A notify with nobody waiting, or after the wait ended, is harmless.
TEST(ChangeSignal, NotifiesWithNoWaiterAreHarmless) {
    ChangeSignal signal;
    signal.notify();
    std::atomic<bool> ready{false};
    auto change = [&] {
        ready = true;
        signal.notify();
        signal.notify();
    };
    EXPECT_EQ(waitWhile(signal, [&] { return ready.load(); }, farDeadline, change), true);
    signal.notify();
}

}  // namespace
