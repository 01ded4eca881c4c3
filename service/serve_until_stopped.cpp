#include "service/serve_until_stopped.hpp"

#include <csignal>
#include <cstdlib>
#include <exception>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/signal_set.hpp>

#include "base/log.hpp"

namespace relay {

namespace asio = boost::asio;

namespace {

const char* signalName(int signo) { return signo == SIGINT ? "SIGINT" : "SIGTERM"; }

// An accept loop (the public port's or the admin port's) ends by itself
// only on a failure: the process goes.
void onServingEnded(std::exception_ptr failure, const Result<>& served) {
    if (!failure && served) return;  // stopped by a shutdown
    logLine(LogLevel::error, failure ? "http: serving ended" : served.error().text());
    exitAfterLog(1);
}

// Stops the service in order; a second signal meanwhile ends the process
// at once.
void onSignal(Service& service, asio::signal_set& signals, std::chrono::milliseconds bound, int signo) {
    auto deadline = std::chrono::steady_clock::now() + bound;
    // Begun before the line is logged: every reply written after it says
    // "Connection: close".
    boost::asio::awaitable<void> shutdown = service.shutDown(deadline);
    logPrintf("Shutting down: %s", signalName(signo));
    signals.async_wait([](boost::system::error_code ec, int again) {
        if (ec) return;
        logPrintf(LogLevel::warning, "Shutting down at once: second signal %s", signalName(again));
        exitAfterLog(128 + again);
    });
    asio::co_spawn(service.loops().first(), std::move(shutdown), [&service](std::exception_ptr failure) {
        if (failure) logLine(LogLevel::error, "shutdown: failed; stopping the loops");
        // After the cuts shutDown() posted to the loops.
        service.loops().stopAfterQueued();
    });
}

}  // namespace

int serveUntilStopped(Service& service, std::chrono::milliseconds bound) {
    asio::io_context& first = service.loops().first();
    asio::co_spawn(first, service.server().serve(), onServingEnded);
    if (HttpServer* admin = service.adminServer()) asio::co_spawn(first, admin->serve(), onServingEnded);
    asio::signal_set signals(first, SIGTERM, SIGINT);
    signals.async_wait([&](boost::system::error_code ec, int signo) {
        if (!ec) onSignal(service, signals, bound, signo);
    });
    service.loops().run();
    logLine("Shutdown complete");
    return 0;
}

}  // namespace relay
