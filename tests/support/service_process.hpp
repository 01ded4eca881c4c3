#pragma once
// The service, started the way main starts it (one event loop per thread,
// the broker over them, the real route table and HTTP server), run in a child
// process on an ephemeral port with a chosen keep-alive period and loop
// count. A child keeps every test's server (and a crash in it) apart from the
// test process. It stops as the service does on a signal (within a chosen
// bound), and is killed at the end of a test. With a Redis URL
// it runs the Redis backplane too, reconnecting as the service does (with
// defaultRetryPauses). With `retainedEvents` above 0, replay is on. Its
// connections' deadlines and request memory budget are the settings'
// defaults unless given, and so is its descriptor limit (the test's).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <sys/types.h>

#include "http/deadline_queue.hpp"
#include "http/request_memory.hpp"
#include "log_file.hpp"
#include "sse/broker.hpp"
#include "sse/stream_token.hpp"

namespace testing_support {

// What bounds a service under test: the deadlines of its connections, its
// request memory budget and its RLIMIT_NOFILE (0: the test's own).
struct ServiceBounds {
    relay::RequestTimeouts timeouts;
    std::uint64_t requestMemory = relay::defaultRequestMemory;
    std::uint64_t fileLimit = 0;
};

// Everything a test may choose; the rest as main has it.
struct ServiceProcessOptions {
    std::chrono::milliseconds keepAlivePeriod = std::chrono::seconds(30);
    int loops = 4;
    std::string redisUrl = {};
    bool admin = false;  // the admin port too, on 127.0.0.1 and a port of its own
    std::size_t retainedEvents = 0;
    std::chrono::milliseconds shutdownBound = std::chrono::seconds(5);
    std::chrono::milliseconds stallLimit = relay::brokerStallLimit;
    relay::ReplayBounds replayBounds = {};
    // Where the child logs instead of the file log() reads (e.g. a pipe the
    // test reads when it chooses); -1: that file.
    int logDescriptor = -1;
    // As main, lines go through the log writer's thread; without it each
    // thread writes its own lines and waits for a log that is not read.
    bool logWriter = true;
    ServiceBounds bounds = {};
    // With a key, /events asks for a token it verifies.
    std::shared_ptr<const relay::StreamKey> eventsKey = nullptr;
    bool topics = false;  // WEBHOOK_SSE_TOPICS=1
};

class ServiceProcess {
public:
    explicit ServiceProcess(std::chrono::milliseconds keepAlivePeriod = std::chrono::seconds(30), int loops = 4,
                            std::string redisUrl = {}, bool admin = false,
                            std::size_t retainedEvents = 0,
                            std::chrono::milliseconds shutdownBound = std::chrono::seconds(5))
        : ServiceProcess(ServiceProcessOptions{.keepAlivePeriod = keepAlivePeriod,
                                               .loops = loops,
                                               .redisUrl = std::move(redisUrl),
                                               .admin = admin,
                                               .retainedEvents = retainedEvents,
                                               .shutdownBound = shutdownBound}) {}
    explicit ServiceProcess(const ServiceProcessOptions& options);
    // With the admin port, bounded by `bounds`.
    explicit ServiceProcess(const ServiceBounds& bounds, int loops = 4)
        : ServiceProcess(ServiceProcessOptions{.loops = loops, .admin = true, .bounds = bounds}) {}
    ~ServiceProcess();
    ServiceProcess(const ServiceProcess&) = delete;
    ServiceProcess& operator=(const ServiceProcess&) = delete;

    unsigned short port() const { return port_; }
    unsigned short adminPort() const { return adminPort_; }  // 0 without one
    pid_t pid() const { return pid_; }
    bool running() const { return port_ != 0; }

    // Sends `signo` to the child.
    void signal(int signo) const;
    // Waits for the child to end; its exit status (128 + the signal's number
    // for one a signal ended), or nullopt if it runs on past `timeout`.
    std::optional<int> waitForExit(std::chrono::milliseconds timeout);

    // Everything logged so far.
    std::string log() const { return log_.text(); }
    // Waits until `needle` occurs at least `count` times in the log.
    bool waitForLog(std::string_view needle, int count = 1, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const {
        return log_.waitFor(needle, count, timeout);
    }
    // The same for lines of a reason logged at most once a second
    // (countLimited in log_file.hpp).
    bool waitForLimited(std::string_view prefix, std::string_view reason, int count,
                        std::chrono::milliseconds timeout = std::chrono::seconds(5)) const {
        return testing_support::waitForLimited(log_, prefix, reason, count, timeout);
    }

private:
    LogFile log_;
    pid_t pid_ = -1;
    unsigned short port_ = 0;
    unsigned short adminPort_ = 0;
};

}  // namespace testing_support
