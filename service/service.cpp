#include "service/service.hpp"

#include "service/backplane_setting.hpp"
#include "service/service_routes.hpp"

namespace relay {

Service::Service(ServiceOptions options) : loops_(options.loopCount) {
    broker_ = newSseBroker(loops_.loops(), options.keepAlivePeriod);
    if (options.backplane) {
        backplane_ = startBackplane(loops_.loops(), std::move(*options.backplane), *broker_, options.backplanePauses);
        publisher_ = std::make_unique<BackplanePublisher>(*backplane_);
    } else {
        publisher_ = std::make_unique<LocalPublisher>(*broker_);
    }
    routes_ = serviceRoutes(*broker_, *publisher_);
    server_ = std::make_unique<HttpServer>(loops_.loops(), options.port,
                                           [this](Exchange& exchange) { return routes_.dispatch(exchange); });
}

// The loops stop before the parts they run are freed.
Service::~Service() { loops_.stop(); }

}  // namespace relay
