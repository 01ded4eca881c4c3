#pragma once
// The publishers the /webhook handler may hand its events to.
#include <string>

#include <boost/asio/awaitable.hpp>

#include "backplane/redis_backplane.hpp"
#include "service/metrics.hpp"
#include "sse/broker.hpp"
#include "webhook/delivery_id.hpp"
#include "webhook/event_publisher.hpp"

namespace relay {

// Broadcasts in this process alone: the event is taken once the broker has
// queued it (waiting while its queue is full), and never refused; so a
// delivery id is taken as it is looked up, in this process's own table.
class LocalPublisher : public EventPublisher {
public:
    // Each duplicate is counted in its loop's block of `counters`.
    LocalPublisher(SseBroker& broker, ServiceCounters& counters) : broker_(broker), counters_(counters) {}
    boost::asio::awaitable<Result<Publication>> publish(std::string text, std::string deliveryId) override;

private:
    SseBroker& broker_;
    ServiceCounters& counters_;
    RecentDeliveries recent_;
};

// PUBLISHes to the Redis channel of every instance: the event is taken once
// Redis has handed it to at least one subscribed instance, and refused while
// Redis cannot be reached. A delivery id is looked up and taken by Redis, in
// the same script as the PUBLISH, for every instance at once.
class BackplanePublisher : public EventPublisher {
public:
    // Each acknowledged PUBLISH's time, and each duplicate, goes into its
    // loop's block of `counters`.
    BackplanePublisher(RedisBackplane& backplane, ServiceCounters& counters)
        : backplane_(backplane), counters_(counters) {}
    boost::asio::awaitable<Result<Publication>> publish(std::string text, std::string deliveryId) override;

private:
    RedisBackplane& backplane_;
    ServiceCounters& counters_;
};

}  // namespace relay
