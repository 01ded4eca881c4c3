#include "broker/mailbox.hpp"

#include <random>

namespace relay {

namespace asio = boost::asio;

bool Mailbox::offer(const MessageText& text) {
    {
        std::lock_guard lock(mutex_);
        if (!waiting_ || handedOver_ || closed_) return false;
        handedOver_ = text;
        waiting_ = false;
    }
    wakeup_.ring();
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
    wakeup_.ring();
}

void Mailbox::raiseTick() {
    {
        std::lock_guard lock(mutex_);
        tickHeld_ = true;  // at most one tick is held; later ones are skipped
    }
    wakeup_.ring();
}

void Mailbox::raiseCancel() {
    {
        std::lock_guard lock(mutex_);
        cancelled_ = true;
    }
    wakeup_.ring();
}

// What ends a wait now, if anything: a handed-over message first (the offer
// already ended the wait with it), otherwise a random choice between a held
// tick and the cancellation when both are there.
std::optional<Mailbox::Delivery> Mailbox::takeReady() {
    if (handedOver_) return Delivery{Delivery::Kind::message, std::move(handedOver_)};
    bool takeTick = tickHeld_;
    if (tickHeld_ && cancelled_) {
        thread_local std::minstd_rand coin(std::random_device{}());
        takeTick = (coin() & 1) != 0;
    }
    if (takeTick) {
        tickHeld_ = false;
        return Delivery{Delivery::Kind::tick, nullptr};
    }
    if (cancelled_) return Delivery{Delivery::Kind::cancelled, nullptr};
    return std::nullopt;
}

asio::awaitable<Mailbox::Delivery> Mailbox::wait() {
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            waiting_ = false;
            if (auto ready = takeReady()) co_return std::move(*ready);
            waiting_ = !closed_;
        }
        co_await wakeup_.wait();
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
        co_await wakeup_.wait();
    }
}

}  // namespace relay
