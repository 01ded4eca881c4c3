#pragma once
// The publishers the /webhook handler may hand its events to.
#include <string>

#include <boost/asio/awaitable.hpp>

#include "sse/broker.hpp"
#include "webhook/event_publisher.hpp"

namespace relay {

// Broadcasts in this process alone: the event is taken once the broker has
// queued it (waiting while its queue is full), and never refused.
class LocalPublisher : public EventPublisher {
public:
    explicit LocalPublisher(SseBroker& broker) : broker_(broker) {}
    boost::asio::awaitable<std::optional<std::string>> publish(std::string text) override;

private:
    SseBroker& broker_;
};

}  // namespace relay
