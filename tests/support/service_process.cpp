#include "service_process.hpp"

#include <fcntl.h>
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
#include "service/service_routes.hpp"

namespace testing_support {

namespace {

[[noreturn]] void serveInChild(std::chrono::milliseconds keepAlivePeriod, int logFd, int portFd) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    relay::setLogDescriptor(logFd);
    boost::asio::io_context context(4);
    auto broker = relay::NewSSEBroker(context.get_executor(), keepAlivePeriod);
    const relay::RouteTable routes = relay::serviceRoutes(*broker);
    relay::HttpServer server(context, 0, [&routes](relay::Exchange& exchange) { return routes.dispatch(exchange); });
    if (server.listen()) std::_Exit(2);
    unsigned short port = server.port();
    if (::write(portFd, &port, sizeof port) != sizeof port) std::_Exit(2);
    ::close(portFd);
    boost::asio::co_spawn(context, server.serve(), [](std::exception_ptr, std::string) { std::_Exit(3); });
    std::vector<std::thread> workers;
    for (int i = 0; i < 3; ++i) workers.emplace_back([&context] { context.run(); });
    context.run();
    std::_Exit(4);
}

}  // namespace

ServiceProcess::ServiceProcess(std::chrono::milliseconds keepAlivePeriod) {
    char logPath[] = "/tmp/relay-test-log-XXXXXX";
    logFd_ = ::mkstemp(logPath);
    ::unlink(logPath);
    ::fcntl(logFd_, F_SETFL, O_APPEND);
    int portPipe[2];
    if (::pipe(portPipe) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
        ::close(portPipe[0]);
        serveInChild(keepAlivePeriod, logFd_, portPipe[1]);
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
    if (logFd_ >= 0) ::close(logFd_);
}

std::string ServiceProcess::log() const {
    std::string text;
    char chunk[65536];
    off_t offset = 0;
    for (;;) {
        ssize_t n = ::pread(logFd_, chunk, sizeof chunk, offset);
        if (n <= 0) break;
        text.append(chunk, static_cast<std::size_t>(n));
        offset += n;
    }
    return text;
}

bool ServiceProcess::waitForLog(std::string_view needle, int count, std::chrono::milliseconds timeout) const {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (countOccurrences(log(), needle) >= count) return true;
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

int countOccurrences(std::string_view text, std::string_view needle) {
    int count = 0;
    for (std::size_t at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + needle.size()))
        ++count;
    return count;
}

}  // namespace testing_support
