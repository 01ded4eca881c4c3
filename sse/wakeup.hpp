#pragma once
// A wake-up without data: ring() from any thread, wait() from the one
// coroutine that owns it. Rings before the wait are kept (as one), so the
// owner keeps its real state under a mutex and re-checks it after each wake.
// Built on a one-slot concurrent channel whose receive is never cancelled:
// cancelling a receive on a buffered Asio channel breaks its buffering.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include "base/asio_tuple.hpp"

namespace relay {

class Wakeup {
public:
    explicit Wakeup(const boost::asio::any_io_executor& executor) : channel_(executor, 1) {}

    void ring() { channel_.try_send(boost::system::error_code{}); }

    // Awaited directly in the caller's frame (a deferred operation), so a
    // waiting owner costs no extra coroutine frame.
    auto wait() { return channel_.async_receive(asTuple); }

private:
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> channel_;
};

}  // namespace relay
