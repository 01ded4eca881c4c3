#pragma once
#include <chrono>
#include <cstddef>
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

// A request whose Origin an endpoint's list leaves out is counted, and
// logged once in this interval per origin (the origins lately logged kept in
// a table of this many), naming the setting that lists them.
inline constexpr std::chrono::minutes refusedOriginLogInterval{1};
inline constexpr std::size_t refusedOriginsKept = 64;

// The access of a service given no setting: the two built-in origins, and
// every webhook taken.
RouteAccess builtInAccess();

// The service's route table, in order of registration: /webhook (whose
// events go to `publisher`, and whose replies are counted by status in
// `counters`), /events (streams of `broker`, refused while `descriptors`
// says too few are left; none: never; with an events key, refused without
// a good token, counted in `counters`), /health. Both of the first count in
// `counters` the requests whose Origin their list refuses. All of them must
// outlive the table.
RouteTable serviceRoutes(SseBroker& broker, EventPublisher& publisher, const RouteAccess& access,
                         ServiceCounters& counters, DescriptorReserve* descriptors = nullptr);

}  // namespace relay
