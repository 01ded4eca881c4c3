#include "service/service.hpp"

#include "service/admin.hpp"
#include "service/service_routes.hpp"

namespace relay {

namespace {

// A backplane whose channel messages go out through `broker`, connecting.
std::unique_ptr<RedisBackplane> startBackplane(const std::vector<boost::asio::io_context*>& loops,
                                               RedisEndpoint endpoint, SseBroker& broker, RetryPauses pauses,
                                               std::shared_ptr<boost::asio::ssl::context> tls) {
    // Waits while the broker's queue is full, and so holds back the reading.
    auto deliver = [&broker](std::string text) { return broker.broadcast(std::move(text)); };
    auto backplane = std::make_unique<RedisBackplane>(loops, std::move(endpoint), std::move(deliver), pauses,
                                                      defaultRedisTimeouts, std::move(tls));
    backplane->start();
    return backplane;
}

}  // namespace

Service::Service(ServiceOptions options)
    : loops_(options.loopCount), counters_(loops_.loops()), access_(std::move(options.access)) {
    broker_ = newSseBroker(loops_.loops(), options.keepAlivePeriod, brokerStallLimit, options.retainedEvents);
    if (options.backplane) {
        backplane_ = startBackplane(loops_.loops(), std::move(*options.backplane), *broker_, options.backplanePauses,
                                    std::move(options.backplaneTls));
        publisher_ = std::make_unique<BackplanePublisher>(*backplane_, counters_);
    } else {
        publisher_ = std::make_unique<LocalPublisher>(*broker_);
    }
    routes_ = serviceRoutes(*broker_, *publisher_, access_, counters_);
    server_ = std::make_unique<HttpServer>(loops_.loops(), std::move(options.host), options.port,
                                           [this](Exchange& exchange) { return routes_.dispatch(exchange); });
    if (options.admin) {
        adminRoutes_ = adminRoutes({.metrics = [this] { return metricsText(); }, .ready = [this] { return readiness(); }});
        // On the first loop alone: a scrape is rare, and reads the other
        // loops' counters without touching their threads.
        admin_ = std::make_unique<HttpServer>(std::vector{&loops_.first()}, options.admin->host, options.admin->port,
                                              [this](Exchange& exchange) { return adminRoutes_.dispatch(exchange); });
    }
}

Result<> Service::listen() {
    if (Result<> listening = server_->listen(); !listening) return listening;
    if (admin_) return admin_->listen();
    return {};
}

std::string Service::metricsText() const {
    MetricsSnapshot snapshot{.broker = broker_->counts(),
                             .webhooksByStatus = counters_.webhooksByStatus(),
                             .backplane = std::nullopt,
                             .process = readProcessFigures()};
    if (backplane_)
        snapshot.backplane = MetricsSnapshot::Backplane{.connected = backplane_->state().up(),
                                                        .publishLatency = counters_.publishLatency()};
    return renderMetrics(snapshot);
}

Result<> Service::readiness() const {
    if (!server_->listening()) return fail("not listening on the public port");
    if (!backplane_) return {};
    BackplaneState state = backplane_->state();
    if (!state.subscribed) return fail("not subscribed to the Redis channel");
    if (state.publishersUp != state.publishers)
        return fail(std::to_string(state.publishers - state.publishersUp) + " of " + std::to_string(state.publishers) +
                    " Redis publishing connections down");
    return {};
}

// The loops stop before the parts they run are freed.
Service::~Service() { loops_.stop(); }

}  // namespace relay
