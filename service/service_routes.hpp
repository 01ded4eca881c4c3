#pragma once
#include "webhook/event_publisher.hpp"
#include "sse/broker.hpp"
#include "http/route_table.hpp"

namespace relay {

// The service's route table, in order of registration: /webhook, /events,
// /health. `broker` (and `publisher`, which takes the webhooks' events when
// given) must outlive the table.
RouteTable serviceRoutes(SseBroker& broker, EventPublisher* publisher = nullptr);

}  // namespace relay
