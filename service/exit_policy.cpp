/*
 * Serves the public port and any admin port from the first loop, and exits with status 1 once
 * either serve() completes or the loops' run() returns.
 */
#include "service/exit_policy.hpp"

#include <cstdlib>
#include <exception>

#include <boost/asio/co_spawn.hpp>

#include "base/log.hpp"

namespace relay {

void serveUntilListeningFails(Service& service) {
    auto ended = [](std::exception_ptr, Failure failure) {
        logLine(failure.text().empty() ? "http: serving ended" : failure.text());
        // _Exit runs no destructors or atexit handlers, so threads still running the other loops
        // never meet a half-destroyed service.
        std::_Exit(1);
    };
    boost::asio::co_spawn(service.loops().first(), service.server().serve(), ended);
    if (HttpServer* admin = service.adminServer()) boost::asio::co_spawn(service.loops().first(), admin->serve(), ended);
    service.loops().run();
    std::_Exit(1);
}

}  // namespace relay
