#pragma once
// The running service: one event loop per CPU the process may use, each run
// by a thread of its own, the one broker over them, the Redis backplane when
// one is set, the route table and the listening server. The process's entry and the tests' launcher both start
// the service through it, so that what the tests run is what runs.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "backplane/redis_backplane.hpp"
#include "sse/broker.hpp"
#include "http/server.hpp"
#include "http/route_table.hpp"
#include "service/publishers.hpp"

namespace relay {

class ServiceRuntime {
public:
    // Creates the loops, the broker (whose task starts at once) and, given
    // an endpoint, the Redis backplane (which starts connecting at once), and
    // registers the routes. Port 0 takes an ephemeral port.
    ServiceRuntime(unsigned short port, std::chrono::steady_clock::duration keepAlivePeriod, unsigned loopCount,
                   std::optional<RedisEndpoint> backplane, RetryPauses backplanePauses);
    ServiceRuntime(const ServiceRuntime&) = delete;
    ServiceRuntime& operator=(const ServiceRuntime&) = delete;

    // Opens the listening socket; on failure, the log line that says why.
    Result<> listen();
    unsigned short port() const { return server_->port(); }
    SseBroker& broker() { return *broker_; }

    // Serves on every loop, this thread running the first. Never returns:
    // a failure of the listening socket is logged and ends the process with
    // status 1.
    [[noreturn]] void run();

private:
    std::vector<std::unique_ptr<boost::asio::io_context>> contexts_;
    std::vector<boost::asio::io_context*> loops_;
    std::unique_ptr<SseBroker> broker_;
    std::unique_ptr<LocalPublisher> localPublisher_;
    std::unique_ptr<RedisBackplane> backplane_;
    RouteTable routes_;
    std::unique_ptr<HttpServer> server_;
};

}  // namespace relay
