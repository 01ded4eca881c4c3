#pragma once
// The clock of the keep-alive grid, an object handed to the broker and from
// it to each of its stream loops, which keep a reference to it: the service
// runs on KeepAliveClock::steady(), the steady clock as it is and never
// moved; a test makes a manual one, which stands still until the test moves
// it with advance(). Each broker, and so each test, has the clock it was
// given, and nothing a test does to its clock reaches another.
//
// Why an object the loop holds, and not a clock type the loop's timer is
// made with: Asio's waitable timer reads its clock and wait traits through
// static functions, so a clock that a test moves would have to be reached
// through state of the whole process (the very thing that let one test's
// clock leak into the next). The loop's timer is a steady timer instead, set
// by wakeAt() for the steady time at which the due point comes: the due
// point itself on the steady clock, so the service's timer is set exactly as
// before and a read of its clock is one steady-clock read; the next
// millisecond on a manual clock, whose moves no timer can foresee, so that a
// move is seen at the loop's next turn. A timer that wakes before its due
// point takes no tick and is set again.
#include <algorithm>
#include <atomic>
#include <chrono>

#include <boost/assert.hpp>

namespace relay {

class KeepAliveClock {
public:
    using duration = std::chrono::steady_clock::duration;
    using time_point = std::chrono::steady_clock::time_point;

    // The service's clock: the steady clock, which nothing moves.
    static const KeepAliveClock& steady() {
        static const KeepAliveClock clock;
        return clock;
    }

    // A test's clock: it stands at the steady clock's present until moved.
    struct Manual {};
    explicit KeepAliveClock(Manual) : manual_(true), manualNow_(std::chrono::steady_clock::now().time_since_epoch().count()) {}
    KeepAliveClock(const KeepAliveClock&) = delete;
    KeepAliveClock& operator=(const KeepAliveClock&) = delete;

    time_point now() const noexcept {
        if (!manual_) return std::chrono::steady_clock::now();
        return time_point(duration(manualNow_.load(std::memory_order_relaxed)));
    }

    // The steady time at which a timer looks at this clock again for the
    // point `due` on it.
    std::chrono::steady_clock::time_point wakeAt(time_point due) const {
        if (!manual_) return due;
        return std::chrono::steady_clock::now() + std::clamp<duration>(due - now(), duration(0), manualLook);
    }

    // A manual clock only, from any thread: time passes by `by`.
    void advance(duration by) {
        BOOST_ASSERT(manual_);
        manualNow_.fetch_add(by.count(), std::memory_order_relaxed);
    }

private:
    static constexpr duration manualLook = std::chrono::milliseconds(1);

    KeepAliveClock() = default;

    bool manual_ = false;
    std::atomic<duration::rep> manualNow_{0};  // a manual clock's now, since the steady clock's epoch
};

}  // namespace relay
