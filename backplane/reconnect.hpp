#pragma once
// Keeping one Redis connection up: its sessions run one after another, with
// a growing pause between them, and an outage is logged once, however many
// attempts it takes, and its end too.
#include <chrono>
#include <functional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "backplane/redis_link.hpp"
#include "backplane/redis_url.hpp"
#include "base/retry_pauses.hpp"
#include "base/result.hpp"

namespace relay {

// How a session on one connection ended: whether it got as far as serving,
// and why it ended (on a failure, or because the connection was stopped for
// good, when no session follows).
struct SessionEnd {
    bool established = false;
    Failure failure;
    bool stopped = false;
};

class OutageLog {
public:
    // `name` opens each line: "Redis backplane", "Redis backplane: publisher on loop 2".
    OutageLog(std::string name, const RedisEndpoint& endpoint) : name_(std::move(name)), url_(endpoint.url()) {}

    const std::string& name() const { return name_; }
    const std::string& url() const { return url_; }
    // Whether the connection has worked since the start.
    bool wasUp() const { return upBefore_; }

    // Logs the first failure of an outage only.
    void failed(const Failure& why, std::chrono::milliseconds pause);
    // The connection works (again); true when this ends a logged outage.
    bool up();

private:
    std::string name_;
    std::string url_;
    bool upBefore_ = false;
    bool outageLogged_ = false;
};

using Session = std::function<boost::asio::awaitable<SessionEnd>()>;

// Runs `session` again and again for as long as `loop` runs and no session
// ends stopped, pausing after each as `pauses` say (from the first pause again after an established
// one), and logs each outage through `outage`.
boost::asio::awaitable<void> keepReconnecting(LoopExecutor loop, RetryPauses pauses, OutageLog& outage,
                                              Session session);

// Starts keepReconnecting on `loop`, detached: it ends when a session ends
// stopped.
void startReconnecting(LoopExecutor loop, RetryPauses pauses, OutageLog& outage, Session session);

// Runs `step` on `loop` and returns once it has run there: how a connection
// of one loop is stopped from a task of another.
boost::asio::awaitable<void> runOnLoop(LoopExecutor loop, std::function<void()> step);

}  // namespace relay
