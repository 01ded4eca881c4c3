#include "service/service_routes.hpp"

#include "sse/events_handler.hpp"
#include "service/health.hpp"
#include "webhook/webhook_handler.hpp"

namespace relay {

RouteTable serviceRoutes(SseBroker& broker, EventPublisher& publisher) {
    RouteTable routes;
    routes.add("/webhook", [&publisher](Exchange& exchange) { return webhookHandler(exchange, publisher); });
    routes.add("/events", [&broker](Exchange& exchange) { return eventsHandler(broker, exchange); });
    routes.add("/health", healthHandler);
    return routes;
}

}  // namespace relay
