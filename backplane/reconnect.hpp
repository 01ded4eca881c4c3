#pragma once
// Keeping one Redis connection up: its sessions run one after another, with
// a growing pause between them, and an outage is logged once, however many
// attempts and connections it takes, and its end too.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "backplane/redis_backplane.hpp"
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

// The outages of one instance's Redis connections (a publisher per event
// loop, and the subscription or the stream's reader), as the log and the
// metrics tell of them. The instance is in an outage while any of its
// connections is: the first connection to fail logs the loss, the last to
// come back logs the return, so that a Redis lost and back is two lines
// however many loops the instance runs. The connections run on different
// loops; the state is under a mutex, taken only as a connection fails or
// comes back, and by a scrape.
class BackplaneOutage {
public:
    using Clock = std::chrono::steady_clock;

    explicit BackplaneOutage(const RedisEndpoint& endpoint) : url_(endpoint.url()) {}

    const std::string& url() const { return url_; }
    BackplaneOutageFigures figures(Clock::time_point now) const;

private:
    friend class OutageLog;

    std::string url_;
    mutable std::mutex mutex_;
    std::size_t down_ = 0;       // connections failed and not yet back
    Clock::time_point since_{};  // when the first of them failed
    std::string returnLine_;     // what the reader said on its way back, for the return
    std::uint64_t publishReconnects_ = 0;
    std::uint64_t readReconnects_ = 0;
};

// One connection's part in its instance's outages.
class OutageLog {
public:
    enum class Kind : unsigned char { publish, read };

    OutageLog(std::shared_ptr<BackplaneOutage> instance, Kind kind) : instance_(std::move(instance)), kind_(kind) {}

    const std::string& url() const { return instance_->url(); }
    // Whether the connection has worked since the start.
    bool wasUp() const { return upBefore_; }

    // The connection failed: counted once until it is back, and logged when
    // no other connection of the instance is down.
    void failed(const Failure& why, std::chrono::milliseconds pause);
    // The connection works (again). `line` is what it says of that (the
    // reader: what it reads, and from where); logged once no connection of
    // the instance is down, with the return if this ends one ("Redis
    // backplane: back on URL" when no line came with it).
    void up(std::string line = {});

private:
    std::shared_ptr<BackplaneOutage> instance_;
    Kind kind_;
    bool upBefore_ = false;
    bool down_ = false;  // counted in the instance's outage
};

using Session = std::function<boost::asio::awaitable<SessionEnd>()>;

// Runs `session` again and again for as long as `loop` runs and no session
// ends stopped, pausing after each as `pauses` say (from the first pause again after an established
// one), and tells `outage` of each failure.
boost::asio::awaitable<void> keepReconnecting(LoopExecutor loop, RetryPauses pauses, OutageLog& outage,
                                              Session session);

// Starts keepReconnecting on `loop`, detached: it ends when a session ends
// stopped.
void startReconnecting(LoopExecutor loop, RetryPauses pauses, OutageLog& outage, Session session);

// Runs `step` on `loop` and returns once it has run there: how a connection
// of one loop is stopped from a task of another.
boost::asio::awaitable<void> runOnLoop(LoopExecutor loop, std::function<void()> step);

}  // namespace relay
