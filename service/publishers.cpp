/*
 * Two ways to publish an event: straight to the local broker, or through Redis with the time taken
 * recorded for the metrics.
 */
#include "service/publishers.hpp"

#include <chrono>

#include <boost/asio/this_coro.hpp>

namespace relay {

boost::asio::awaitable<Result<>> LocalPublisher::publish(std::string text) {
    co_await broker_.broadcast(std::move(text));
    co_return Result<>();
}

boost::asio::awaitable<Result<>> BackplanePublisher::publish(std::string text) {
    auto started = std::chrono::steady_clock::now();
    Result<> published = co_await backplane_.publish(std::move(text));
    // A refused publish returns before the timing, so the histogram holds acknowledged ones only.
    if (!published) co_return published;
    boost::asio::any_io_executor executor = co_await boost::asio::this_coro::executor;
    if (ServiceLoopCounters* counters = counters_.forLoop(executor))
        counters->publishLatency.observe(
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started));
    co_return published;
}

}  // namespace relay
