#include "broker/mailbox.hpp"

#include <random>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>

namespace relay {

namespace asio = boost::asio;

Mailbox::Mailbox(const asio::any_io_executor& strand, Clock::duration tickPeriod)
    : timer_(strand), loop_(&asio::query(strand, asio::execution::context)), period_(tickPeriod) {}

bool Mailbox::offer(const MessageText& text) {
    {
        std::lock_guard lock(mutex_);
        if (!waiting_ || handedOver_ || closed_) return false;
        handedOver_ = text;
        waiting_ = false;
    }
    wakeFromAnyThread();
    return true;
}

void Mailbox::close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    waiting_ = false;
}

void Mailbox::markTaken() {
    {
        std::lock_guard lock(mutex_);
        taken_ = true;
    }
    wakeFromAnyThread();
}

void Mailbox::startTicks() {
    std::lock_guard lock(mutex_);
    ticking_ = true;
    gridStart_ = Clock::now();
    nextTick_ = gridStart_ + period_;
}

void Mailbox::raiseCancel() {
    {
        std::lock_guard lock(mutex_);
        cancelled_ = true;
    }
    timer_.cancel();  // already on the owner's strand
}

// The timer belongs to the owner's strand, so another thread's wake-up runs
// there; the posted handler keeps the mailbox alive until it has run.
void Mailbox::wakeFromAnyThread() {
    asio::post(timer_.get_executor(), [self = shared_from_this()] { self->timer_.cancel(); });
}

// What ends a wait now, if anything: a handed-over message first (the offer
// already ended the wait with it), otherwise a due tick or the cancellation,
// chosen at random when both are there. A tick taken late moves the grid to
// its next point after now: ticks missed meanwhile are skipped.
std::optional<Mailbox::Delivery> Mailbox::takeReady(Clock::time_point now) {
    if (handedOver_) return Delivery{Delivery::Kind::message, std::move(handedOver_)};
    bool tickDue = ticking_ && now >= nextTick_;
    bool takeTick = tickDue;
    if (tickDue && cancelled_) {
        thread_local std::minstd_rand coin(std::random_device{}());
        takeTick = (coin() & 1) != 0;
    }
    if (takeTick) {
        nextTick_ = gridStart_ + ((now - gridStart_) / period_ + 1) * period_;
        return Delivery{Delivery::Kind::tick, nullptr};
    }
    if (cancelled_) return Delivery{Delivery::Kind::cancelled, nullptr};
    return std::nullopt;
}

std::optional<Mailbox::Delivery> Mailbox::takeOrStartWaiting() {
    Clock::time_point wakeAt = Clock::time_point::max();
    {
        std::lock_guard lock(mutex_);
        waiting_ = false;
        if (auto ready = takeReady(Clock::now())) return ready;
        waiting_ = !closed_;
        if (ticking_) wakeAt = nextTick_;
    }
    timer_.expires_at(wakeAt);
    return std::nullopt;
}

asio::awaitable<Mailbox::Delivery> Mailbox::wait() {
    for (;;) {
        if (auto ready = takeOrStartWaiting()) co_return std::move(*ready);
        co_await sleep();
    }
}

asio::awaitable<void> Mailbox::waitTaken() {
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            if (taken_) {
                taken_ = false;
                co_return;
            }
        }
        timer_.expires_at(Clock::time_point::max());
        co_await sleep();
    }
}

}  // namespace relay
