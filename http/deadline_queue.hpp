#pragma once
// The deadlines of one event loop's connections: what each waits for from
// its client (the first byte, a request head, a body, the next request, room
// for its reply) and until when. One list per kind of wait, in the order the
// deadlines fall: every wait of one kind lasts as long and starts now, so a
// new one goes at the back and the front is always the next due. Moving a
// connection from one wait to another is an unlink and a push_back. One
// timer per loop, on the clock the queue is given (base/loop_clock.hpp: the
// steady one, or a test's manual one), ticks while any list holds a
// connection, and at each tick every wait whose deadline has passed leaves
// its list and is told so: no timer per connection and no system call per
// request (a clock read per wait, which the vDSO answers).
//
// Everything here runs on the loop's one thread.
#include <array>
#include <chrono>
#include <cstddef>
#include <optional>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/intrusive/list.hpp>

#include "base/loop_clock.hpp"

namespace relay {

// What a connection waits for, each kind with a timeout of its own.
enum class Wait : unsigned char {
    firstByte,  // a new connection: its first byte (the head's timeout)
    head,       // the rest of a request head, from its first byte or the previous reply
    body,       // a body a handler reads, from its first read
    skippedBody,  // a body no handler read, skipped after the reply
    nextRequest,  // a persistent connection between two requests
    reply,      // room in the socket for the rest of a reply
};
inline constexpr std::size_t waitKinds = 6;

// How long each wait may last. A request within these is served as if there
// were none; the defaults are the settings' (service/settings.hpp).
struct RequestTimeouts {
    std::chrono::milliseconds header{30'000};  // firstByte and head
    std::chrono::milliseconds body{30'000};    // body and skippedBody
    std::chrono::milliseconds idle{75'000};    // nextRequest
    std::chrono::milliseconds reply{30'000};   // reply
    // How often the deadlines are looked at: at most this, and at most a
    // quarter of the shortest timeout, so that a deadline is kept within
    // one tick.
    std::chrono::milliseconds tick{1'000};

    std::chrono::milliseconds of(Wait wait) const;
    bool operator==(const RequestTimeouts&) const = default;
};

class DeadlineQueue;
struct DeadlineTag;

// Something that waits with a deadline: a connection.
class Deadlined : public boost::intrusive::list_base_hook<boost::intrusive::tag<DeadlineTag>,
                                                          boost::intrusive::link_mode<boost::intrusive::auto_unlink>> {
public:
    // What it waits for now; none while it waits for nothing (a handler runs).
    std::optional<Wait> waiting() const { return is_linked() ? std::optional(wait_) : std::nullopt; }

protected:
    Deadlined() = default;
    ~Deadlined() = default;
    Deadlined(const Deadlined&) = delete;
    Deadlined& operator=(const Deadlined&) = delete;

    // On the loop, at the tick after the deadline: the wait has left its
    // list (waiting() is none) and may be replaced from here.
    virtual void deadlinePassed(Wait wait) = 0;

private:
    friend class DeadlineQueue;
    std::chrono::steady_clock::time_point due_;
    Wait wait_ = Wait::firstByte;
};

class DeadlineQueue {
public:
    using Clock = std::chrono::steady_clock;

    // The deadlines run on `clock`, which outlives the queue.
    DeadlineQueue(boost::asio::io_context& loop, const RequestTimeouts& timeouts,
                  const LoopClock& clock = LoopClock::steady());
    // Only once the loop no longer runs, or from the loop itself.
    ~DeadlineQueue();
    DeadlineQueue(const DeadlineQueue&) = delete;
    DeadlineQueue& operator=(const DeadlineQueue&) = delete;

    boost::asio::io_context& loop() const { return loop_; }

    // From now, `entry` waits for `wait`, whatever it waited for before.
    void start(Deadlined& entry, Wait wait);
    // It waits for nothing.
    void stop(Deadlined& entry);
    // How many wait for `wait`.
    std::size_t count(Wait wait) const;

    // Every wait due at `now` leaves and is told; the tick calls it.
    void expire(Clock::time_point now);

private:
    using List = boost::intrusive::list<Deadlined, boost::intrusive::base_hook<Deadlined::list_base_hook>,
                                        boost::intrusive::constant_time_size<false>>;

    bool empty() const;
    void tickLater();

    boost::asio::io_context& loop_;
    RequestTimeouts timeouts_;
    const LoopClock& clock_;
    Clock::duration tick_;
    std::array<List, waitKinds> lists_;
    boost::asio::steady_timer timer_;  // set by clock_.wakeAt()
    bool ticking_ = false;
};

}  // namespace relay
