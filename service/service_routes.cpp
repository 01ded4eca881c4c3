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

// With an events key: the refusals for want of a good token, counted on the
// loop they were answered on.
boost::asio::awaitable<void> countedEvents(Exchange& exchange, SseBroker& broker, const RouteAccess& access,
                                           ServiceCounters& counters, DescriptorReserve* descriptors) {
    co_await eventsHandler(broker, exchange, access.eventsOrigins, descriptors, access.eventsKey.get());
    if (exchange.status() != static_cast<unsigned>(boost::beast::http::status::unauthorized)) co_return;
    boost::asio::any_io_executor executor = co_await boost::asio::this_coro::executor;
    if (ServiceLoopCounters* loop = counters.forLoop(executor)) loop->streamsRefusedForToken.add();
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
    // Without a key, the handler's own coroutine, with no frame around it.
    routes.add("/events", [&broker, &access, &counters, descriptors](Exchange& exchange) {
        if (access.eventsKey) return countedEvents(exchange, broker, access, counters, descriptors);
        return eventsHandler(broker, exchange, access.eventsOrigins, descriptors);
    });
    routes.add("/health", healthHandler);
    return routes;
}

}  // namespace relay
