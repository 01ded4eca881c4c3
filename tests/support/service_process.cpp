#include "service_process.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "base/log.hpp"
#include "backplane/redis_url.hpp"
#include "service/serve_until_stopped.hpp"
#include "service/service.hpp"

namespace testing_support {

namespace {

// The service as main starts it, with the chosen options, on an ephemeral
// port that it reports through `portFd`.
int serveInChild(const ServiceProcessOptions& options, int logFd, int portFd) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // A group of its own, whose parent (the test) is outside it: a child the
    // test stops (SIGSTOP) is then never in a group left orphaned when some
    // other process of the test's group exits, which the kernel would answer
    // with SIGHUP.
    ::setpgid(0, 0);
    relay::setLogDescriptor(logFd);
    std::optional<relay::LogWriter> logWriter;
    if (options.logWriter) logWriter.emplace();
    if (options.bounds.fileLimit != 0) {
        rlimit files{options.bounds.fileLimit, options.bounds.fileLimit};
        if (::setrlimit(RLIMIT_NOFILE, &files) != 0) std::_Exit(2);
    }
    std::optional<relay::RedisEndpoint> backplane;
    if (!options.redisUrl.empty()) {
        relay::Result<relay::RedisEndpoint> endpoint = relay::parseRedisUrl(options.redisUrl);
        if (!endpoint) std::_Exit(2);
        backplane = *endpoint;
    }
    relay::RouteAccess access = relay::builtInAccess();
    access.eventsKey = options.eventsKey;
    relay::Service service({.host = "",
                            .port = 0,
                            .keepAlivePeriod = options.keepAlivePeriod,
                            .loopCount = static_cast<unsigned>(options.loops),
                            .backplane = backplane,
                            .backplaneTls = nullptr,
                            .backplanePauses = relay::defaultRetryPauses,
                            .access = std::move(access),
                            .admin = options.admin
                                         ? std::optional(relay::ListenAddress{.host = "127.0.0.1", .port = 0})
                                         : std::nullopt,
                            .retainedEvents = options.retainedEvents,
                            .streamLimits = {},
                            .timeouts = options.bounds.timeouts,
                            .requestMemory = options.bounds.requestMemory,
                            .stallLimit = options.stallLimit,
                            .replayBounds = options.replayBounds,
                            .topics = options.topics});
    if (!service.listen()) std::_Exit(2);
    unsigned short ports[2] = {service.port(),
                               options.admin ? service.adminServer()->port() : static_cast<unsigned short>(0)};
    if (::write(portFd, ports, sizeof ports) != sizeof ports) std::_Exit(2);
    ::close(portFd);
    return relay::serveUntilStopped(service, options.shutdownBound);
}

}  // namespace

ServiceProcess::ServiceProcess(const ServiceProcessOptions& options) {
    int portPipe[2];
    if (::pipe(portPipe) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
        ::close(portPipe[0]);
        // The service is freed before the child ends, as it is in main; the
        // exit skips what the test process registered to run at its own.
        int logFd = options.logDescriptor >= 0 ? options.logDescriptor : log_.descriptor();
        std::_Exit(serveInChild(options, logFd, portPipe[1]));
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
    // The check matters: kill with a PID of -1 would signal every process this user may signal.
    if (pid_ > 0) ::kill(pid_, signo);
}

std::optional<int> ServiceProcess::waitForExit(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // The child is checked before the deadline, so even a timeout of 0 collects one that has
    // already ended.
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
