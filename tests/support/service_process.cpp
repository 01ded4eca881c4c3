#include "service_process.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "base/log.hpp"
#include "backplane/redis_url.hpp"
#include "service/exit_policy.hpp"
#include "service/service.hpp"

namespace testing_support {

namespace {

// The service as main starts it, with a chosen keep-alive period, loop count
// and backplane, on an ephemeral port that it reports through `portFd`.
int serveInChild(std::chrono::milliseconds keepAlivePeriod, int loops, const std::string& redisUrl, bool admin,
                 std::size_t retainedEvents, std::chrono::milliseconds shutdownBound, int logFd, int portFd) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    relay::setLogDescriptor(logFd);
    relay::LogWriter logWriter;
    std::optional<relay::RedisEndpoint> backplane;
    if (!redisUrl.empty()) {
        relay::Result<relay::RedisEndpoint> endpoint = relay::parseRedisUrl(redisUrl);
        if (!endpoint) std::_Exit(2);
        backplane = *endpoint;
    }
    relay::Service service({.host = "",
                            .port = 0,
                            .keepAlivePeriod = keepAlivePeriod,
                            .loopCount = static_cast<unsigned>(loops),
                            .backplane = backplane,
                            .backplaneTls = nullptr,
                            .backplanePauses = relay::defaultRetryPauses,
                            .access = relay::builtInAccess(),
                            .admin = admin ? std::optional(relay::ListenAddress{.host = "127.0.0.1", .port = 0})
                                           : std::nullopt,
                            .retainedEvents = retainedEvents,
                            .streamLimits = {}});
    if (!service.listen()) std::_Exit(2);
    unsigned short ports[2] = {service.port(), admin ? service.adminServer()->port() : static_cast<unsigned short>(0)};
    if (::write(portFd, ports, sizeof ports) != sizeof ports) std::_Exit(2);
    ::close(portFd);
    return relay::serveUntilStopped(service, shutdownBound);
}

}  // namespace

ServiceProcess::ServiceProcess(std::chrono::milliseconds keepAlivePeriod, int loops, std::string redisUrl,
                               bool admin, std::size_t retainedEvents, std::chrono::milliseconds shutdownBound) {
    int portPipe[2];
    if (::pipe(portPipe) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
        ::close(portPipe[0]);
        // The service is freed before the child ends, as it is in main; the
        // exit skips what the test process registered to run at its own.
        std::_Exit(serveInChild(keepAlivePeriod, loops, redisUrl, admin, retainedEvents, shutdownBound,
                                log_.descriptor(), portPipe[1]));
    }
    ::close(portPipe[1]);
    pollfd ready{portPipe[0], POLLIN, 0};
    unsigned short ports[2] = {};
    if (::poll(&ready, 1, 5000) == 1 && ::read(portPipe[0], ports, sizeof ports) == sizeof ports) {
        port_ = ports[0];
        adminPort_ = ports[1];
    }
    ::close(portPipe[0]);
}

void ServiceProcess::signal(int signo) const {
    if (pid_ > 0) ::kill(pid_, signo);
}

std::optional<int> ServiceProcess::waitForExit(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (pid_ > 0) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        if (std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return std::nullopt;
}

ServiceProcess::~ServiceProcess() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
}

}  // namespace testing_support
