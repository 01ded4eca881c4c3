#pragma once
// The publishers the /webhook handler may hand its events to.
#include <string>

#include <boost/asio/awaitable.hpp>

#include "backplane/redis_backplane.hpp"
#include "service/metrics.hpp"
#include "sse/broker.hpp"
#include "webhook/event_publisher.hpp"

namespace relay {

// Broadcasts in this process alone: the event is taken once the broker has
// queued it (waiting while its queue is full), and never refused.
class LocalPublisher : public EventPublisher {
public:
    explicit LocalPublisher(SseBroker& broker) : broker_(broker) {}
    boost::asio::awaitable<Result<>> publish(std::string text) override;

private:
    SseBroker& broker_;
};

// PUBLISHes to the Redis channel of every instance: the event is taken once
// Redis has handed it to at least one subscribed instance, and refused while
// Redis cannot be reached.
class BackplanePublisher : public EventPublisher {
public:
    // Each acknowledged PUBLISH's time goes into its loop's block of `counters`.
    BackplanePublisher(RedisBackplane& backplane, ServiceCounters& counters)
        : backplane_(backplane), counters_(counters) {}
    boost::asio::awaitable<Result<>> publish(std::string text) override;

private:
    RedisBackplane& backplane_;
    ServiceCounters& counters_;
};

}  // namespace relay
