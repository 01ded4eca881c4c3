#pragma once
// A stream client's mailbox: a point of exchange with no buffer. The broker's
// offer hands a message over only while the owner is blocked in wait(), one
// message per wait; at any other moment the offer fails at once. The same
// wait also ends on the owner's two other sources, a keep-alive tick and the
// client going away.
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "broker/wakeup.hpp"

namespace relay {

// A fanned-out text, shared by every client's write and never copied.
using MessageText = std::shared_ptr<const std::string>;

class Mailbox {
public:
    explicit Mailbox(const boost::asio::any_io_executor& executor) : wakeup_(executor) {}
    Mailbox(const Mailbox&) = delete;
    Mailbox& operator=(const Mailbox&) = delete;

    // Broker side, any thread.
    bool offer(const MessageText& text);
    void close();
    void markTaken();  // the broker holds the mailbox a hand-off brought it

    // Owner side.
    struct Delivery {
        enum class Kind { message, tick, cancelled } kind;
        MessageText text;
    };
    boost::asio::awaitable<Delivery> wait();
    boost::asio::awaitable<void> waitTaken();
    void raiseTick();
    void raiseCancel();

private:
    std::optional<Delivery> takeReady();  // with mutex_ held

    std::mutex mutex_;
    bool waiting_ = false;
    bool tickHeld_ = false;
    bool cancelled_ = false;
    bool taken_ = false;
    bool closed_ = false;
    MessageText handedOver_;
    Wakeup wakeup_;
};

}  // namespace relay
