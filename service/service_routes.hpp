#pragma once
#include "broker/event_publisher.hpp"
#include "broker/sse_broker.hpp"
#include "service/routes.hpp"

namespace relay {

// The service's route table, in order of registration: /webhook, /events,
// /health. `broker` (and `publisher`, which takes the webhooks' events when
// given) must outlive the table.
RouteTable serviceRoutes(SseBroker& broker, EventPublisher* publisher = nullptr);

}  // namespace relay
