#pragma once
// The service's real route table, broker and HTTP server, run in a child
// process on an ephemeral port with a chosen keep-alive period. A child keeps
// every test's server (and a crash in it) apart from the test process, and
// ends the way the service does: killed. With a Redis URL it runs the Redis
// backplane too, reconnecting as the service does (5 ms doubling to 1 s).
#include <chrono>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "log_file.hpp"

namespace testing_support {

class ServiceProcess {
public:
    explicit ServiceProcess(std::chrono::milliseconds keepAlivePeriod = std::chrono::seconds(30), int threads = 4,
                            std::string redisUrl = {});
    ~ServiceProcess();
    ServiceProcess(const ServiceProcess&) = delete;
    ServiceProcess& operator=(const ServiceProcess&) = delete;

    unsigned short port() const { return port_; }
    pid_t pid() const { return pid_; }
    bool running() const { return port_ != 0; }

    // Everything logged so far.
    std::string log() const { return log_.text(); }
    // Waits until `needle` occurs at least `count` times in the log.
    bool waitForLog(std::string_view needle, int count = 1, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const {
        return log_.waitFor(needle, count, timeout);
    }

private:
    LogFile log_;
    pid_t pid_ = -1;
    unsigned short port_ = 0;
};

}  // namespace testing_support
