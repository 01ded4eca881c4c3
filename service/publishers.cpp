/*
 * Hands a webhook's event either to this process's broker or to Redis, and reports whether it was
 * published or a duplicate. Both paths skip the duplicate check for an empty delivery id and share
 * one helper for counting repeats.
 */
#include "service/publishers.hpp"

#include <chrono>
#include <optional>

#include <boost/asio/this_coro.hpp>

namespace relay {

namespace {

// Counted on the loop the handler runs on.
boost::asio::awaitable<void> countDuplicate(ServiceCounters& counters) {
    boost::asio::any_io_executor executor = co_await boost::asio::this_coro::executor;
    // With no block for this executor the repeat goes uncounted, but the caller still answers
    // duplicate.
    if (ServiceLoopCounters* loop = counters.forLoop(executor)) loop->webhooksDeduplicated.add();
}

}  // namespace

boost::asio::awaitable<Result<Publication>> LocalPublisher::publish(std::string text, std::string deliveryId) {
    // Taken before the broadcast can suspend, so a repeat arriving during that wait is already a
    // duplicate.
    if (!deliveryId.empty() && !recent_.take(deliveryId, RecentDeliveries::Clock::now())) {
        co_await countDuplicate(counters_);
        co_return Publication::duplicate;
    }
    co_await broker_.broadcast(std::move(text));
    co_return Publication::published;
}

boost::asio::awaitable<Result<Publication>> BackplanePublisher::publish(std::string text, std::string deliveryId) {
    auto started = std::chrono::steady_clock::now();
    std::optional<OncePerDelivery> once;
    if (!deliveryId.empty()) once = OncePerDelivery{.id = std::move(deliveryId), .window = deliveryIdWindow};
    Result<Publication> published = co_await backplane_.publish(std::move(text), std::move(once));
    // A failure leaves here, so the latency below covers acknowledged calls only, duplicates
    // included.
    if (!published) co_return published;
    boost::asio::any_io_executor executor = co_await boost::asio::this_coro::executor;
    if (ServiceLoopCounters* counters = counters_.forLoop(executor))
        counters->publishLatency.observe(
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started));
    if (*published == Publication::duplicate) co_await countDuplicate(counters_);
    co_return published;
}

}  // namespace relay
