#include "service_process.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "broker/sse_broker.hpp"
#include "common/http_server.hpp"
#include "common/log.hpp"
#include "service/backplane_setting.hpp"
#include "service/service_routes.hpp"

namespace testing_support {

namespace {

[[noreturn]] void serveInChild(std::chrono::milliseconds keepAlivePeriod, int threads, const std::string& redisUrl,
                              int logFd, int portFd) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    relay::setLogDescriptor(logFd);
    boost::asio::io_context context(threads);
    auto broker = relay::newSseBroker(context.get_executor(), keepAlivePeriod);
    std::unique_ptr<relay::RedisBackplane> backplane;
    if (!redisUrl.empty()) {
        relay::BackplaneSetting setting = relay::readBackplaneSetting(redisUrl.c_str());
        if (!setting.endpoint) std::_Exit(2);
        constexpr relay::ReconnectPauses pauses{std::chrono::milliseconds(5), std::chrono::seconds(1)};
        backplane = relay::startBackplane({&context}, *setting.endpoint, broker, pauses);
    }
    const relay::RouteTable routes = relay::serviceRoutes(*broker, backplane.get());
    relay::HttpServer server(context, 0, [&routes](relay::Exchange& exchange) { return routes.dispatch(exchange); });
    if (server.listen()) std::_Exit(2);
    unsigned short port = server.port();
    if (::write(portFd, &port, sizeof port) != sizeof port) std::_Exit(2);
    ::close(portFd);
    boost::asio::co_spawn(context, server.serve(), [](std::exception_ptr, std::string) { std::_Exit(3); });
    std::vector<std::thread> workers;
    for (int i = 1; i < threads; ++i) workers.emplace_back([&context] { context.run(); });
    context.run();
    std::_Exit(4);
}

}  // namespace

ServiceProcess::ServiceProcess(std::chrono::milliseconds keepAlivePeriod, int threads, std::string redisUrl) {
    int portPipe[2];
    if (::pipe(portPipe) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
        ::close(portPipe[0]);
        serveInChild(keepAlivePeriod, threads, redisUrl, log_.descriptor(), portPipe[1]);
    }
    ::close(portPipe[1]);
    pollfd ready{portPipe[0], POLLIN, 0};
    unsigned short port = 0;
    if (::poll(&ready, 1, 5000) == 1 && ::read(portPipe[0], &port, sizeof port) == sizeof port) port_ = port;
    ::close(portPipe[0]);
}

ServiceProcess::~ServiceProcess() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
}

}  // namespace testing_support
