#include "service/service_routes.hpp"

#include <boost/asio/this_coro.hpp>

#include "base/keyed_log_limiter.hpp"
#include "sse/events_handler.hpp"
#include "service/health.hpp"
#include "service/settings.hpp"
#include "webhook/webhook_handler.hpp"

namespace relay {

namespace {

// What the line of a refused origin names for each endpoint.
struct OriginListing {
    const char* path;
    const char* variable;
};
constexpr OriginListing originListings[originEndpointCount] = {{"/events", eventsOriginsVariable},
                                                                {"/webhook", webhookOriginsVariable}};

KeyedLogLimiter& refusedOriginLines(OriginEndpoint endpoint) {
    static KeyedLogLimiter events("Origin not allowed for /events", refusedOriginLogInterval, refusedOriginsKept);
    static KeyedLogLimiter webhook("Origin not allowed for /webhook", refusedOriginLogInterval, refusedOriginsKept);
    return endpoint == OriginEndpoint::events ? events : webhook;
}

// Whether `origin` is one the setting could list: otherwise ("null", say)
// only * lets its pages in, and the line says so instead.
bool listable(std::string_view origin) {
    Result<AllowedOrigins> alone = parseAllowedOrigins(origin);
    return alone && alone->variesByOrigin() && alone->origins().size() == 1 && alone->origins().front() == origin;
}

// A request whose Origin the endpoint's list leaves out, counted on the loop
// it came to. The reply is the handler's, as for any other request: only the
// count and the line are added, for the operator whose page the browser
// refuses and who would otherwise see nothing of it.
void noteRefusedOrigin(OriginEndpoint endpoint, std::string_view origin, ServiceCounters& counters,
                       const boost::asio::any_io_executor& executor) {
    if (ServiceLoopCounters* loop = counters.forLoop(executor))
        loop->originsRefused[static_cast<std::size_t>(endpoint)].add();
    std::optional<std::uint64_t> heldBack =
        refusedOriginLines(endpoint).admit(origin, std::chrono::steady_clock::now());
    if (!heldBack) return;
    const OriginListing& listing = originListings[static_cast<std::size_t>(endpoint)];
    std::string line = "Origin " + escapeForLog(origin) + " is not allowed for " + listing.path + "; ";
    if (listable(origin))
        line += std::string("add it to ") + listing.variable;
    else
        line += std::string(listing.variable) + " cannot list it, only * would let its pages in";
    logLine(LogLevel::warning, line + heldBackSuffix(*heldBack));
}

// The handler's reply, counted on the loop it ran on.
boost::asio::awaitable<void> countedWebhook(Exchange& exchange, EventPublisher& publisher,
                                            const WebhookAccess& access, ServiceCounters& counters) {
    boost::asio::any_io_executor executor = co_await boost::asio::this_coro::executor;
    if (access.origins.refuses(exchange.origin()))
        noteRefusedOrigin(OriginEndpoint::webhook, exchange.origin(), counters, executor);
    co_await webhookHandler(exchange, publisher, access);
    if (ServiceLoopCounters* loop = counters.forLoop(executor)) loop->countWebhook(exchange.status());
}

// A stream that needs noting: asked for by a page whose origin the list
// leaves out (noted first), or, with an events key, refused for want of a
// good token or for topics outside its token's (counted on the loop it was
// answered on). Its own coroutine, so
// that other streams pay nothing.
boost::asio::awaitable<void> notedEvents(Exchange& exchange, SseBroker& broker, const RouteAccess& access,
                                         ServiceCounters& counters, DescriptorReserve* descriptors) {
    boost::asio::any_io_executor executor = co_await boost::asio::this_coro::executor;
    if (access.eventsOrigins.refuses(exchange.origin()))
        noteRefusedOrigin(OriginEndpoint::events, exchange.origin(), counters, executor);
    co_await eventsHandler(broker, exchange, access.eventsOrigins, descriptors,
                           {.key = access.eventsKey.get(), .trustedProxies = &access.webhook.trustedProxies});
    if (!access.eventsKey) co_return;
    ServiceLoopCounters* loop = counters.forLoop(executor);
    if (!loop) co_return;
    if (exchange.status() == static_cast<unsigned>(boost::beast::http::status::unauthorized))
        loop->streamsRefusedForToken.add();
    else if (exchange.status() == static_cast<unsigned>(boost::beast::http::status::forbidden))
        loop->streamsRefusedForTopics.add();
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
    // Otherwise the handler's own coroutine, with no frame around it.
    routes.add("/events", [&broker, &access, &counters, descriptors](Exchange& exchange) {
        if (access.eventsKey || access.eventsOrigins.refuses(exchange.origin()))
            return notedEvents(exchange, broker, access, counters, descriptors);
        return eventsHandler(broker, exchange, access.eventsOrigins, descriptors);
    });
    routes.add("/health", healthHandler);
    return routes;
}

}  // namespace relay
