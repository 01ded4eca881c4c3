#pragma once
// The clock of a loop's timer-driven parts (the streams' keep-alive grid,
// the connections' deadlines), an object handed to each part that keeps a
// reference to it: the service runs on LoopClock::steady(), the steady clock
// as it is and never moved; a test makes a manual one, which stands still
// until the test moves it with advance(). Each part, and so each test, has
// the clock it was given, and nothing a test does to its clock reaches
// another.
//
// Why an object the part holds, and not a clock type its timer is made
// with: Asio's waitable timer reads its clock and wait traits through static
// functions, so a clock that a test moves would have to be reached through
// state of the whole process (the very thing that let one test's clock leak
// into the next). The part's timer is a steady timer instead, set by
// wakeAt() for the steady time at which the due point comes: the due point
// itself on the steady clock, so the service's timers are set exactly as
// before and a read of its clock is one steady-clock read; the next
// millisecond on a manual clock, whose moves no timer can foresee, so that a
// move is seen at the loop's next turn. A timer that wakes before its due
// point finds nothing due and is set again.
#include <algorithm>
#include <atomic>
#include <chrono>

#include <boost/assert.hpp>

namespace relay {

class LoopClock {
public:
    using duration = std::chrono::steady_clock::duration;
    using time_point = std::chrono::steady_clock::time_point;

    // The service's clock: the steady clock, which nothing moves.
    static const LoopClock& steady() {
        static const LoopClock clock;
        return clock;
    }

    // A test's clock: it stands at the steady clock's present until moved.
    struct Manual {};
    explicit LoopClock(Manual) : manual_(true), manualNow_(std::chrono::steady_clock::now().time_since_epoch().count()) {}
    LoopClock(const LoopClock&) = delete;
    LoopClock& operator=(const LoopClock&) = delete;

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

    LoopClock() = default;

    bool manual_ = false;
    std::atomic<duration::rep> manualNow_{0};  // a manual clock's now, since the steady clock's epoch
};

}  // namespace relay
