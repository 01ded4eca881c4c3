#pragma once
#include "broker/sse_broker.hpp"
#include "service/routes.hpp"

namespace relay {

// The service's route table, in order of registration: /webhook, /events,
// /health. `broker` must outlive the table.
RouteTable serviceRoutes(SseBroker& broker);

}  // namespace relay
