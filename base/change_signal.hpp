#pragma once
// Wakes the one coroutine that waits for a condition which other threads
// make true: counts that several loops change (open connections, open
// streams) and a task that ends on another loop. The threads that change
// the state call notify() when it may have come true (a count down to
// zero); the waiter re-checks its condition on its own thread after each
// wake, so a notify that comes while nobody waits, or twice, costs a look
// and nothing else. The wait itself is a timer set to the deadline, which a
// notify cuts short from the waiter's own loop: the timer is only ever
// touched on that loop's thread.
#include <chrono>
#include <memory>
#include <mutex>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/asio_tuple.hpp"

namespace relay {

class ChangeSignal {
public:
    using Clock = std::chrono::steady_clock;

    // From any thread.
    void notify() {
        std::shared_ptr<Waiter> waiter;
        {
            std::lock_guard lock(mutex_);
            waiter = waiter_;
        }
        if (!waiter) return;
        // Shared with the handler: the wait may have ended by the time it runs.
        boost::asio::post(waiter->timer.get_executor(), [waiter] { waiter->timer.cancel(); });
    }

    // Waits until `ready()` or `deadline`, whichever comes first; whether
    // `ready()` came true. One waiter at a time, on a loop run by one thread.
    template <class Ready>
    boost::asio::awaitable<bool> waitUntil(Ready ready, Clock::time_point deadline) {
        auto waiter = std::make_shared<Waiter>(co_await boost::asio::this_coro::executor);
        setWaiter(waiter);
        // Registered before the first look, so that a change after the look
        // is a notify still to come; and nothing runs on this thread between
        // a look and the wait that a notify's handler cuts short.
        bool met = ready();
        while (!met && Clock::now() < deadline) {
            waiter->timer.expires_at(deadline);
            co_await waiter->timer.async_wait(asTuple);
            met = ready();
        }
        setWaiter(nullptr);
        co_return met;
    }

private:
    struct Waiter {
        explicit Waiter(const boost::asio::any_io_executor& executor) : timer(executor) {}
        boost::asio::steady_timer timer;
    };

    void setWaiter(std::shared_ptr<Waiter> waiter) {
        std::lock_guard lock(mutex_);
        waiter_ = std::move(waiter);
    }

    std::mutex mutex_;
    std::shared_ptr<Waiter> waiter_;
};

}  // namespace relay
