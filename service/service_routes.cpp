#include "service/service_routes.hpp"

#include "broker/event_stream.hpp"
#include "service/health.hpp"
#include "webhook/webhook_handler.hpp"

namespace relay {

RouteTable serviceRoutes(SseBroker& broker) {
    RouteTable routes;
    routes.add("/webhook", [&broker](Exchange& exchange) { return webhookHandler(broker, exchange); });
    routes.add("/events", [&broker](Exchange& exchange) { return eventsHandler(broker, exchange); });
    routes.add("/health", healthHandler);
    return routes;
}

}  // namespace relay
