#include "backplane/redis_backplane.hpp"

#include <algorithm>

#include <boost/asio/this_coro.hpp>

#include "backplane/publisher.hpp"
#include "backplane/subscriber.hpp"
#include "base/log.hpp"

namespace relay {

namespace asio = boost::asio;

RedisBackplane::RedisBackplane(std::vector<asio::io_context*> loops, RedisEndpoint endpoint, Deliver deliver,
                               RetryPauses pauses, RedisTimeouts timeouts, std::shared_ptr<asio::ssl::context> tls)
    : endpoint_(std::move(endpoint)) {
    if (!endpoint_.tls) tls.reset();
    if (endpoint_.tls && !tls) {
        tls = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
        tls->set_verify_mode(asio::ssl::verify_peer);
    }
    for (std::size_t i = 0; i < loops.size(); ++i)
        publishers_.push_back(std::make_shared<ChannelPublisher>(*loops[i], i, endpoint_, pauses, timeouts, tls));
    subscriber_ = std::make_shared<ChannelSubscriber>(*loops.front(), endpoint_, std::move(deliver), pauses,
                                                        timeouts, tls);
}

RedisBackplane::~RedisBackplane() = default;

void RedisBackplane::start() {
    logPrintf("Redis backplane: %s", endpoint_.url().c_str());
    subscriber_->start();
    for (auto& publisher : publishers_) publisher->start();
}

BackplaneState RedisBackplane::state() const {
    BackplaneState state{.subscribed = subscriber_->subscribed(), .publishersUp = 0, .publishers = publishers_.size()};
    for (const auto& publisher : publishers_) state.publishersUp += publisher->up();
    return state;
}

asio::awaitable<void> RedisBackplane::catchUp() { co_await subscriber_->catchUp(); }

asio::awaitable<void> RedisBackplane::stop() {
    for (auto& publisher : publishers_) co_await publisher->stop();
    co_await subscriber_->stop();
    logPrintf("Redis backplane: closed the connections to %s", endpoint_.url().c_str());
}

ChannelPublisher* RedisBackplane::publisherFor(const asio::execution_context& loop) {
    auto found = std::find_if(publishers_.begin(), publishers_.end(),
                              [&loop](const auto& publisher) { return &publisher->loop() == &loop; });
    return found == publishers_.end() ? nullptr : found->get();
}

asio::awaitable<Result<>> RedisBackplane::publish(std::string text) {
    asio::any_io_executor executor = co_await asio::this_coro::executor;
    ChannelPublisher* publisher = publisherFor(asio::query(executor, asio::execution::context));
    if (!publisher) co_return fail("publish called off the backplane's event loops");
    Result<> published = co_await publisher->publish(std::move(text));
    co_return published;
}

}  // namespace relay
