#include "service/service_runtime.hpp"

#include <cstdlib>
#include <exception>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/log.hpp"
#include "service/backplane_setting.hpp"
#include "service/service_routes.hpp"

namespace relay {

namespace asio = boost::asio;

namespace {

// Runs one event loop on this thread for the life of the process. Handlers
// report their failures as values; should one throw all the same (memory
// exhausted, say), the loop logs it and goes on with the other connections.
void runLoop(asio::io_context& context) {
    // A loop with no connection yet must wait for one, not return.
    auto keepRunning = asio::make_work_guard(context);
    for (;;) {
        try {
            context.run();
            return;
        } catch (const std::exception& error) {
            logPrintf("internal error: %s", error.what());
        } catch (...) {
            logLine("internal error");
        }
    }
}

}  // namespace

ServiceRuntime::ServiceRuntime(unsigned short port, std::chrono::steady_clock::duration keepAlivePeriod,
                               unsigned loopCount, std::optional<RedisEndpoint> backplane,
                               RetryPauses backplanePauses) {
    for (unsigned i = 0; i < std::max(1u, loopCount); ++i) {
        contexts_.push_back(std::make_unique<asio::io_context>(1));
        loops_.push_back(contexts_.back().get());
        // Opens the loop's event queue (epoll and its wake-up descriptors)
        // now rather than at its first connection, so that the process's
        // descriptor count is settled from the start.
        asio::steady_timer opensTheEventQueue(*loops_.back());
    }
    broker_ = newSseBroker(loops_, keepAlivePeriod);
    localPublisher_ = std::make_unique<LocalPublisher>(*broker_);
    if (backplane) backplane_ = startBackplane(loops_, std::move(*backplane), *broker_, backplanePauses);
    EventPublisher& publisher = backplane_ ? static_cast<EventPublisher&>(*backplane_) : *localPublisher_;
    routes_ = serviceRoutes(*broker_, publisher);
    server_ = std::make_unique<HttpServer>(loops_, port,
                                           [this](Exchange& exchange) { return routes_.dispatch(exchange); });
}

Result<> ServiceRuntime::listen() { return server_->listen(); }

void ServiceRuntime::run() {
    // Serving ends only on a failure of the listening socket: it is logged
    // and the process ends at once, with no orderly shutdown to run.
    asio::co_spawn(*loops_.front(), server_->serve(), [](std::exception_ptr, Failure failure) {
        logLine(failure.text().empty() ? "http: serving ended" : failure.text());
        std::_Exit(1);
    });
    std::vector<std::thread> threads;
    for (std::size_t i = 1; i < loops_.size(); ++i) threads.emplace_back([loop = loops_[i]] { runLoop(*loop); });
    runLoop(*loops_.front());
    for (auto& thread : threads) thread.join();
    std::_Exit(1);
}

}  // namespace relay
