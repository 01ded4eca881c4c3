#include "service/service_routes.hpp"

#include "sse/events_handler.hpp"
#include "service/health.hpp"
#include "webhook/webhook_handler.hpp"

namespace relay {

RouteAccess builtInAccess() {
    return {.eventsOrigins = AllowedOrigins::fixed(std::string(eventsAllowedOrigin)),
            .webhook = webhookAccess(AllowedOrigins::fixed(std::string(webhookAllowedOrigin)), std::nullopt)};
}

RouteTable serviceRoutes(SseBroker& broker, EventPublisher& publisher, const RouteAccess& access) {
    RouteTable routes;
    routes.add("/webhook", [&publisher, &access](Exchange& exchange) {
        return webhookHandler(exchange, publisher, access.webhook);
    });
    routes.add("/events", [&broker, &access](Exchange& exchange) {
        return eventsHandler(broker, exchange, access.eventsOrigins);
    });
    routes.add("/health", healthHandler);
    return routes;
}

}  // namespace relay
