#include "service/service.hpp"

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

Service::Service(ServiceOptions options) : loops_(options.loopCount), access_(std::move(options.access)) {
    broker_ = newSseBroker(loops_.loops(), options.keepAlivePeriod);
    if (options.backplane) {
        backplane_ = startBackplane(loops_.loops(), std::move(*options.backplane), *broker_, options.backplanePauses,
                                    std::move(options.backplaneTls));
        publisher_ = std::make_unique<BackplanePublisher>(*backplane_);
    } else {
        publisher_ = std::make_unique<LocalPublisher>(*broker_);
    }
    routes_ = serviceRoutes(*broker_, *publisher_, access_);
    server_ = std::make_unique<HttpServer>(loops_.loops(), std::move(options.host), options.port,
                                           [this](Exchange& exchange) { return routes_.dispatch(exchange); });
}

// The loops stop before the parts they run are freed.
Service::~Service() { loops_.stop(); }

}  // namespace relay
