#pragma once
// The composition root: what the service is made of and how the parts are
// joined. The loops, the one broker over them, the Redis backplane when one
// is set, the publisher the webhooks hand their events to, the route table,
// the listening server and, when asked for, the admin port with its counters. The process's entry and the tests' launcher both
// build the service here, so that what the tests run is what runs.
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/ssl/context.hpp>

#include "backplane/redis_backplane.hpp"
#include "base/descriptor_reserve.hpp"
#include "base/loop_pool.hpp"
#include "base/retry_pauses.hpp"
#include "http/route_table.hpp"
#include "http/server.hpp"
#include "service/settings.hpp"
#include "service/metrics.hpp"
#include "service/publishers.hpp"
#include "service/service_routes.hpp"
#include "service/stream_history.hpp"
#include "sse/broker.hpp"

namespace relay {

// Every field is named where a service is made; none has a default.
struct ServiceOptions {
    std::string host;     // empty: every local address
    unsigned short port;  // 0: an ephemeral port
    std::chrono::steady_clock::duration keepAlivePeriod;
    unsigned loopCount;
    std::optional<RedisEndpoint> backplane;  // none: events stay in this process
    // Verifies a rediss:// backplane's server (makeRedisTlsContext); null
    // for redis://.
    std::shared_ptr<boost::asio::ssl::context> backplaneTls;
    RetryPauses backplanePauses;
    RouteAccess access;
    std::optional<ListenAddress> admin;  // none: no admin port; port 0: an ephemeral one
    std::size_t retainedEvents;  // events kept for replay; 0: replay off
    StreamLimits streamLimits;   // what a stream whose client stops reading may hold
    RequestTimeouts timeouts;    // of what every connection waits for
    std::uint64_t requestMemory;  // the budget of the bytes requests in progress hold
    std::chrono::steady_clock::duration stallLimit;  // brokerStallLimit but in tests
    ReplayBounds replayBounds;  // with replay: what the retained events hold at most besides their count
    bool topics = false;        // posts name topics and streams choose them
};

class Service {
public:
    // Creates the loops, the broker (whose task starts at once) and, given
    // an endpoint, the Redis backplane (which starts connecting at once), and
    // registers the routes. Nothing runs until the loops do.
    explicit Service(ServiceOptions options);
    ~Service();
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    // Opens the listening sockets, the public one first; a failure's text is
    // the log line that says why.
    Result<> listen();
    unsigned short port() const { return server_->port(); }

    // Stops the service in order, on the first loop, each loop doing its
    // part on its own thread: the listening socket closes; every connection
    // ends after its reply in progress (every reply from the call on says
    // "Connection: close") and idle ones at once; once they are
    // gone and what they published is queued (back from Redis, with the
    // backplane), every stream ends its body cleanly and leaves as its
    // client closes; what is left at `deadline` is cut (by handlers posted
    // to the loops); the Redis connections close. The loops still run when
    // it completes.
    boost::asio::awaitable<void> shutDown(std::chrono::steady_clock::time_point deadline);

    LoopPool& loops() { return loops_; }
    HttpServer& server() { return *server_; }
    // The admin port's server; null without one.
    HttpServer* adminServer() { return admin_.get(); }

    // What the admin port answers, from any thread: the metrics exposition,
    // and whether the service can take and deliver webhooks (listening and,
    // with Redis, subscribed and publishing on every loop).
    std::string metricsText() const;
    Result<> readiness() const;

private:
    boost::asio::awaitable<void> finishShutdown(std::chrono::steady_clock::time_point deadline);
    boost::asio::awaitable<void> catchUpWithBackplane(std::chrono::steady_clock::time_point deadline);
    std::uint64_t descriptorsInUse() const;

    LoopPool loops_;
    ServiceCounters counters_;
    RequestMemory requestMemory_;
    // Descriptors open once the service listens, before its loops run: the
    // process's own (standard streams, the loops' event descriptors, the
    // listening sockets) and, with Redis, one socket per backplane
    // connection, open or about to be.
    std::atomic<std::uint64_t> descriptorBaseline_{0};
    DescriptorReserve descriptors_;
    // Wakes a shutdown's waits: notified when the servers' connections or
    // the broker's streams fall to zero and when the backplane has caught
    // up. Before the parts that notify it, so that it outlives them.
    ChangeSignal shutdownProgress_;
    // The broker's resume rules on the Redis stream; read by the broker and
    // the backplane, so before both.
    StreamHistory streamHistory_;
    std::unique_ptr<SseBroker> broker_;
    std::unique_ptr<RedisBackplane> backplane_;
    std::unique_ptr<EventPublisher> publisher_;
    RouteAccess access_;
    RouteTable routes_;
    std::unique_ptr<HttpServer> server_;
    RouteTable adminRoutes_;
    std::unique_ptr<HttpServer> admin_;
};

}  // namespace relay
