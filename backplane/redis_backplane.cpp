/*
 * Builds the connections of one instance and routes calls to them. A private constructor makes a
 * publisher per event loop, and each public one then adds a single reading side on the first loop,
 * either the channel's subscriber or the stream's reader. A publish finds its connection by the
 * loop its coroutine runs on, while state, catchUp and stop go over all the publishers and
 * whichever reading side exists. All connections report to one shared outage.
 */
#include "backplane/redis_backplane.hpp"

#include <algorithm>

#include <boost/asio/this_coro.hpp>

#include "backplane/publisher.hpp"
#include "backplane/stream_reader.hpp"
#include "backplane/subscriber.hpp"
#include "base/event_id.hpp"
#include "base/log.hpp"
#include "base/loop_pool.hpp"

namespace relay {

namespace asio = boost::asio;

// The members are initialised in the order the class declares them, so endpoint_ is already filled
// when outage_ takes its URL; the parameter itself has been moved from by then.
RedisBackplane::RedisBackplane(const std::vector<asio::io_context*>& loops, RedisEndpoint endpoint,
                               std::size_t retained, RetryPauses pauses, RedisTimeouts timeouts,
                               std::shared_ptr<asio::ssl::context> tls)
    : endpoint_(std::move(endpoint)), outage_(std::make_shared<BackplaneOutage>(endpoint_)), tls_(std::move(tls)) {
    // A context passed for a plain endpoint is dropped, so a non-null tls_ means that TLS is used.
    if (!endpoint_.tls) tls_.reset();
    if (endpoint_.tls && !tls_) {
        tls_ = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
        tls_->set_verify_mode(asio::ssl::verify_peer);
    }
    for (asio::io_context* loop : loops) {
        // Made anew for each loop because the publisher takes the command over by move.
        PublishCommand command = retained == 0 ? channelPublish() : streamAppend(retained);
        publishers_.push_back(
            std::make_shared<RedisPublisher>(*loop, endpoint_, OutageLog(outage_, OutageLog::Kind::publish),
                                             std::move(command), pauses, timeouts, tls_));
    }
}

// The 0 selects PUBLISH. `loops` must not be empty, since its first entry runs the subscription.
RedisBackplane::RedisBackplane(std::vector<asio::io_context*> loops, RedisEndpoint endpoint, Deliver deliver,
                               RetryPauses pauses, RedisTimeouts timeouts, std::shared_ptr<asio::ssl::context> tls)
    : RedisBackplane(loops, std::move(endpoint), 0, pauses, timeouts, std::move(tls)) {
    subscriber_ = std::make_shared<ChannelSubscriber>(*loops.front(), endpoint_, OutageLog(outage_, OutageLog::Kind::read),
                                                      std::move(deliver), pauses, timeouts, tls_);
}

// The same `retained` trims the stream and sizes the reader's history. It must be above 0, or the
// publishers would PUBLISH to the channel while the reader waits on the stream.
RedisBackplane::RedisBackplane(std::vector<asio::io_context*> loops, RedisEndpoint endpoint, OnStream stream,
                               RetryPauses pauses, RedisTimeouts timeouts, std::shared_ptr<asio::ssl::context> tls)
    : RedisBackplane(loops, std::move(endpoint), stream.retained, pauses, timeouts, std::move(tls)) {
    reader_ = std::make_shared<StreamReader>(*loops.front(), endpoint_, OutageLog(outage_, OutageLog::Kind::read),
                                             stream.retained, std::move(stream.deliver), pauses, timeouts, tls_);
}

RedisBackplane::~RedisBackplane() = default;

void RedisBackplane::start() {
    logPrintf("Redis backplane: %s%s", endpoint_.url().c_str(), reader_ ? " (stream)" : "");
    if (subscriber_) subscriber_->start();
    if (reader_) reader_->start();
    for (auto& publisher : publishers_) publisher->start();
}

BackplaneState RedisBackplane::state() const {
    // Each public constructor sets exactly one of the two, so without a subscriber there is a
    // reader.
    bool reading = subscriber_ ? subscriber_->subscribed() : reader_->reading();
    BackplaneState state{.subscribed = reading, .publishersUp = 0, .publishers = publishers_.size()};
    for (const auto& publisher : publishers_) state.publishersUp += publisher->up();
    return state;
}

// On the stream: the newest entry this instance appended, which the reader
// must have had. The entries of one connection grow; those of two compare
// by their ids.
asio::awaitable<void> RedisBackplane::catchUp() {
    if (subscriber_) co_return co_await subscriber_->catchUp();
    std::optional<EventId> newest;
    for (auto& publisher : publishers_) {
        // Each id is read on its publisher's own loop, so this coroutine waits for one loop after
        // another.
        std::string last = co_await publisher->lastId();
        Result<EventId> id = parseEventId(last);
        // An id that does not parse is skipped. The rest compare as parsed ids, because as text
        // 10-0 would sort before 9-0.
        if (id && (!newest || *id > *newest)) newest = *id;
    }
    if (newest) co_await reader_->catchUp(*newest);
}

// A caller that needs catchUp must await it before this, while the reading side still runs.
asio::awaitable<void> RedisBackplane::stop() {
    for (auto& publisher : publishers_) co_await publisher->stop();
    if (subscriber_) co_await subscriber_->stop();
    if (reader_) co_await reader_->stop();
    logPrintf("Redis backplane: closed the connections to %s", endpoint_.url().c_str());
}

BackplaneOutageFigures RedisBackplane::outageFigures() const {
    return outage_->figures(BackplaneOutage::Clock::now());
}

// The pointer does not own the publisher; it stays valid as long as the backplane, since
// publishers_ is filled only at construction.
RedisPublisher* RedisBackplane::publisherFor(const asio::execution_context& loop) {
    auto* found = entryForLoop(publishers_, loop, [](const auto& publisher) { return &publisher->loop(); });
    return found ? found->get() : nullptr;
}

asio::awaitable<Result<Publication>> RedisBackplane::publish(std::string text, std::optional<OncePerDelivery> once) {
    asio::any_io_executor executor = co_await asio::this_coro::executor;
    RedisPublisher* publisher = publisherFor(asio::query(executor, asio::execution::context));
    if (!publisher) co_return fail("publish called off the backplane's event loops");
    Result<Taken> published = co_await publisher->publish(std::move(text), std::move(once));
    if (!published) co_return published.error();
    // A duplicate is a success here, not an error. The stream id is not passed on, as the reader
    // delivers it with the entry.
    co_return published->publication;
}

}  // namespace relay
