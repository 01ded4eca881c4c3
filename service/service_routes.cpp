#include "service/service_routes.hpp"

#include <boost/asio/this_coro.hpp>

#include "sse/events_handler.hpp"
#include "service/health.hpp"
#include "webhook/webhook_handler.hpp"

namespace relay {

namespace {

// The handler's reply, counted on the loop it ran on.
boost::asio::awaitable<void> countedWebhook(Exchange& exchange, EventPublisher& publisher,
                                            const WebhookAccess& access, ServiceCounters& counters) {
    co_await webhookHandler(exchange, publisher, access);
    boost::asio::any_io_executor executor = co_await boost::asio::this_coro::executor;
    if (ServiceLoopCounters* loop = counters.forLoop(executor)) loop->countWebhook(exchange.status());
}

}  // namespace

RouteAccess builtInAccess() {
    return {.eventsOrigins = AllowedOrigins::fixed(std::string(eventsAllowedOrigin)),
            .webhook = webhookAccess(AllowedOrigins::fixed(std::string(webhookAllowedOrigin)), std::nullopt)};
}

RouteTable serviceRoutes(SseBroker& broker, EventPublisher& publisher, const RouteAccess& access,
                         ServiceCounters& counters, DescriptorReserve* descriptors) {
    RouteTable routes;
    routes.add("/webhook", [&publisher, &access, &counters](Exchange& exchange) {
        return countedWebhook(exchange, publisher, access.webhook, counters);
    });
    routes.add("/events", [&broker, &access, descriptors](Exchange& exchange) {
        return eventsHandler(broker, exchange, access.eventsOrigins, descriptors);
    });
    routes.add("/health", healthHandler);
    return routes;
}

}  // namespace relay
