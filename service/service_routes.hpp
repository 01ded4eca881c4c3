#pragma once
#include "http/route_table.hpp"
#include "sse/broker.hpp"
#include "webhook/event_publisher.hpp"

namespace relay {

// The service's route table, in order of registration: /webhook (whose
// events go to `publisher`), /events (streams of `broker`), /health. Both
// must outlive the table.
RouteTable serviceRoutes(SseBroker& broker, EventPublisher& publisher);

}  // namespace relay
