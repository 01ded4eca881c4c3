/*
 * Holds each waiting entry in the list of its kind of wait and tells it when its time is up. start
 * stamps the due time and appends, which keeps each list in due order, so expire need only look at
 * the fronts. The first start arms the timer, and each tick rearms it until the lists are empty.
 */
#include "http/deadline_queue.hpp"

#include <algorithm>

#include "base/loop_pool.hpp"

namespace relay {

namespace {

constexpr std::size_t indexOf(Wait wait) { return static_cast<std::size_t>(wait); }

// Fine enough to keep the shortest timeout within a quarter of itself, and
// never so fine that the loop spins.
std::chrono::steady_clock::duration tickFor(const RequestTimeouts& timeouts) {
    auto shortest = std::min({timeouts.header, timeouts.body, timeouts.idle, timeouts.reply});
    // With the default timeouts this is min(1000, 30000 / 4) = 1000 ms; a shortest timeout of 200
    // ms gives 50 ms, and one under 4 ms divides to 0, which the floor below lifts to 1 ms.
    auto tick = std::min(timeouts.tick, shortest / 4);
    return std::max<std::chrono::steady_clock::duration>(tick, std::chrono::milliseconds(1));
}

}  // namespace

std::chrono::milliseconds RequestTimeouts::of(Wait wait) const {
    switch (wait) {
        case Wait::firstByte:
        case Wait::head:
            return header;
        case Wait::body:
        case Wait::skippedBody:
            return body;
        case Wait::nextRequest:
            return idle;
        case Wait::reply:
            return reply;
    }
    return header;
}

DeadlineQueue::DeadlineQueue(boost::asio::io_context& loop, const RequestTimeouts& timeouts, const LoopClock& clock)
    : loop_(loop), timeouts_(timeouts), clock_(clock), tick_(tickFor(timeouts)), timer_(loop) {}

DeadlineQueue::~DeadlineQueue() {
    // Clearing unlinks the entries without destroying them, so one that outlives the queue keeps
    // no pointers into it.
    for (List& list : lists_) list.clear();
}

void DeadlineQueue::start(Deadlined& entry, Wait wait) {
    assertOnLoop(loop_);
    entry.unlink();
    entry.wait_ = wait;
    entry.due_ = clock_.now() + timeouts_.of(wait);
    lists_[indexOf(wait)].push_back(entry);
    if (!ticking_) tickLater();
}

void DeadlineQueue::stop(Deadlined& entry) {
    assertOnLoop(loop_);
    entry.unlink();
}

std::size_t DeadlineQueue::count(Wait wait) const { return lists_[indexOf(wait)].size(); }

bool DeadlineQueue::empty() const {
    return std::all_of(lists_.begin(), lists_.end(), [](const List& list) { return list.empty(); });
}

void DeadlineQueue::expire(Clock::time_point now) {
    assertOnLoop(loop_);
    for (std::size_t kind = 0; kind < waitKinds; ++kind) {
        List& list = lists_[kind];
        while (!list.empty() && list.front().due_ <= now) {
            Deadlined& entry = list.front();
            // Off the list before the call, so that deadlinePassed may start a new wait for the
            // entry; the front is read afresh each round.
            list.pop_front();
            entry.deadlinePassed(static_cast<Wait>(kind));
        }
    }
}

// The timer runs only while something waits, so that an idle loop sleeps.
void DeadlineQueue::tickLater() {
    ticking_ = true;
    timer_.expires_at(clock_.wakeAt(clock_.now() + tick_));
    timer_.async_wait([this](boost::system::error_code ec) {
        if (ec) return;  // the queue is going away
        expire(clock_.now());
        // ticking_ is still true during expire, so a wait started there arms no second timer; it
        // is found here and keeps the ticks going.
        if (empty()) {
            ticking_ = false;
            return;
        }
        tickLater();
    });
}

}  // namespace relay
