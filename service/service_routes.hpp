#pragma once
#include <memory>

#include "base/descriptor_reserve.hpp"
#include "http/allowed_origins.hpp"
#include "http/route_table.hpp"
#include "service/metrics.hpp"
#include "sse/broker.hpp"
#include "sse/stream_token.hpp"
#include "webhook/event_publisher.hpp"
#include "webhook/webhook_handler.hpp"

namespace relay {

// Which pages may read the stream and post, and who may do either.
struct RouteAccess {
    AllowedOrigins eventsOrigins;
    WebhookAccess webhook;
    // With a key, a stream is opened only for a token it verifies; null:
    // for every request.
    std::shared_ptr<const StreamKey> eventsKey = nullptr;
};

// The access of a service given no setting: the two built-in origins, and
// every webhook taken.
RouteAccess builtInAccess();

// The service's route table, in order of registration: /webhook (whose
// events go to `publisher`, and whose replies are counted by status in
// `counters`), /events (streams of `broker`, refused while `descriptors`
// says too few are left, none: never; and with an events key, refused
// without a good token, counted in `counters` too), /health. All of them must outlive
// the table.
RouteTable serviceRoutes(SseBroker& broker, EventPublisher& publisher, const RouteAccess& access,
                         ServiceCounters& counters, DescriptorReserve* descriptors = nullptr);

}  // namespace relay
