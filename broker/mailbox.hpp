#pragma once
// A stream client's mailbox: a point of exchange with no buffer. The broker's
// offer hands a message over only while the owner is blocked in wait(), one
// message per wait; at any other moment the offer fails at once. The same
// wait also ends on the owner's two other sources: a keep-alive tick on a
// fixed grid, and the client going away.
//
// One timer serves as both the tick and the wake-up: the owner sleeps on it
// until the next tick is due, and whoever hands it something cancels the
// sleep (from another thread, by posting the cancel to the owner's strand).
// The owner keeps its state under a small mutex and re-checks it after every
// wake, so an early or stale wake is harmless.
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

namespace relay {

// A fanned-out text, shared by every client's write and never copied.
using MessageText = std::shared_ptr<const std::string>;

class Mailbox : public std::enable_shared_from_this<Mailbox> {
public:
    using Clock = std::chrono::steady_clock;

    // `strand` is the owner's; ticks come every `tickPeriod` once started.
    Mailbox(const boost::asio::any_io_executor& strand, Clock::duration tickPeriod);
    Mailbox(const Mailbox&) = delete;
    Mailbox& operator=(const Mailbox&) = delete;

    // The owner's strand, and the event loop it runs on.
    boost::asio::any_io_executor executor() { return timer_.get_executor(); }
    const void* loop() const { return loop_; }

    // Broker side, any thread.
    bool offer(const MessageText& text);
    void close();
    void markTaken();  // the broker holds the mailbox a hand-off brought it

    // Owner side, on its strand.
    struct Delivery {
        enum class Kind { message, tick, cancelled } kind;
        MessageText text;
    };
    boost::asio::awaitable<Delivery> wait();
    boost::asio::awaitable<void> waitTaken();

    // wait() in two steps, for a caller that awaits in its own frame: take
    // what is ready, or else mark the owner waiting and await sleep().
    std::optional<Delivery> takeOrStartWaiting();
    auto sleep() { return timer_.async_wait(boost::asio::as_tuple(boost::asio::deferred)); }

    void startTicks();  // the grid counts from now
    void raiseCancel();

private:
    std::optional<Delivery> takeReady(Clock::time_point now);  // with mutex_ held
    void wakeFromAnyThread();

    std::mutex mutex_;
    bool waiting_ = false;
    bool cancelled_ = false;
    bool taken_ = false;
    bool closed_ = false;
    bool ticking_ = false;
    MessageText handedOver_;
    boost::asio::steady_timer timer_;
    const void* loop_;
    Clock::duration period_;
    Clock::time_point gridStart_;
    Clock::time_point nextTick_;
};

}  // namespace relay
