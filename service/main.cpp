// The process entry: creates the one broker, registers the routes, announces
// itself and serves HTTP on port 8081 until the process is killed. The port,
// the keep-alive period and the backplane's reconnect pauses are set here; the other constants are named
// beside the code they govern: eventsAllowedOrigin and messageQueueCapacity
// (broker/sse_broker.hpp), webhookAllowedOrigin and maxWebhookBodyBytes
// (webhook/webhook_handler.hpp), maxHeaderBytes (common/http_connection.hpp).
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "broker/sse_broker.hpp"
#include "common/http_server.hpp"
#include "common/log.hpp"
#include "service/backplane_setting.hpp"
#include "service/service_routes.hpp"

namespace {

constexpr unsigned short listenPort = 8081;
constexpr std::chrono::seconds keepAlivePeriod{30};
// As the accept loop's: 5 ms, doubling up to 1 s.
constexpr relay::ReconnectPauses backplanePauses{std::chrono::milliseconds(5), std::chrono::seconds(1)};

// Runs the event loop on this thread for the life of the process. Handlers
// report their failures as values; should one throw all the same (memory
// exhausted, say), the loop logs it and goes on with the other connections.
void runWorker(boost::asio::io_context& context) {
    // A loop with no connection yet must wait for one, not return.
    auto keepRunning = boost::asio::make_work_guard(context);
    for (;;) {
        try {
            context.run();
            return;
        } catch (const std::exception& error) {
            relay::logPrintf("internal error: %s", error.what());
        } catch (...) {
            relay::logLine("internal error");
        }
    }
}

}  // namespace

int main() {
    using namespace relay;
    BackplaneSetting backplaneSetting = readBackplaneSetting(std::getenv(backplaneVariable));
    if (backplaneSetting.failure) {
        logLine(*backplaneSetting.failure);
        return 1;
    }
    // One event loop per core, each run by one thread of its own.
    unsigned threads = std::max(1u, std::thread::hardware_concurrency());
    std::vector<std::unique_ptr<boost::asio::io_context>> contexts;
    std::vector<boost::asio::io_context*> loops;
    for (unsigned i = 0; i < threads; ++i) {
        contexts.push_back(std::make_unique<boost::asio::io_context>(1));
        loops.push_back(contexts.back().get());
        // Opens the loop's event queue (epoll and its wake-up descriptors)
        // now rather than at its first connection, so that the process's
        // descriptor count is settled from the start.
        boost::asio::steady_timer opensTheEventQueue(*loops.back());
    }

    std::shared_ptr<SseBroker> broker = newSseBroker(loops.front()->get_executor(), keepAlivePeriod);

    std::unique_ptr<RedisBackplane> backplane;
    if (backplaneSetting.endpoint) backplane = startBackplane(loops, *backplaneSetting.endpoint, broker, backplanePauses);
    const RouteTable routes = serviceRoutes(*broker, backplane.get());

    logLine("Webhook SSE server starting on :8081");

    HttpServer server(loops, listenPort, [&routes](Exchange& exchange) { return routes.dispatch(exchange); });
    if (auto failure = server.listen()) {
        logLine(*failure);
        return 1;
    }
    // Serving ends only on a failure of the listening socket: it is logged
    // and the process ends at once, with no orderly shutdown to run.
    boost::asio::co_spawn(*loops.front(), server.serve(), [](std::exception_ptr, std::string failure) {
        logLine(failure.empty() ? "http: serving ended" : failure);
        std::_Exit(1);
    });

    std::vector<std::thread> workers;
    for (unsigned i = 1; i < threads; ++i) workers.emplace_back([loop = loops[i]] { runWorker(*loop); });
    runWorker(*loops.front());
    for (auto& worker : workers) worker.join();
    return 1;
}
