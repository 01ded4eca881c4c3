/*
 * Runs a connection's sessions in a loop with a pause after each, and folds the failures of all
 * connections that share one BackplaneOutage into a single count. The loop reports a failure
 * through failed(), while the session calls up() once it serves, as RedisPublisher does. Both
 * change the count under the shared mutex and log after releasing it.
 */
#include "backplane/reconnect.hpp"

#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.hpp"

namespace relay {

BackplaneOutageFigures BackplaneOutage::figures(Clock::time_point now) const {
    std::lock_guard lock(mutex_);
    auto outage = down_ == 0 ? Clock::duration::zero() : now - since_;
    return {.publishReconnects = publishReconnects_,
            .readReconnects = readReconnects_,
            .outage = std::chrono::duration_cast<std::chrono::milliseconds>(outage)};
}

void OutageLog::failed(const Failure& why, std::chrono::milliseconds pause) {
    // Further failed attempts stop here, so the shared count holds connections, not attempts.
    if (down_) return;
    down_ = true;
    BackplaneOutage& instance = *instance_;
    {
        std::lock_guard lock(instance.mutex_);
        // When three connections drop, the first takes the count from 0 to 1, sets since_ and
        // logs; the other two only raise it to 3.
        if (instance.down_++ != 0) return;
        instance.since_ = BackplaneOutage::Clock::now();
    }
    logPrintf(LogLevel::error,
              upBefore_ ? "Redis backplane: lost %s: %s; reconnecting in %s"
                        : "Redis backplane: cannot reach %s: %s; retrying in %s",
              url().c_str(), escapeForLog(why.text()).c_str(), formatPause(pause).c_str());
}

void OutageLog::up(std::string line) {
    bool again = std::exchange(upBefore_, true);
    bool ends = std::exchange(down_, false);
    BackplaneOutage& instance = *instance_;
    {
        std::lock_guard lock(instance.mutex_);
        if (again) ++(kind_ == Kind::publish ? instance.publishReconnects_ : instance.readReconnects_);
        if (ends) --instance.down_;
        // A reader that returns while a publisher is still down leaves its line here, and
        // whichever connection brings the count to 0 logs it.
        if (!line.empty()) instance.returnLine_ = std::move(line);
        if (instance.down_ != 0 || (!ends && instance.returnLine_.empty())) return;
        line = std::exchange(instance.returnLine_, {});
    }
    if (line.empty()) line = "Redis backplane: back on " + url();
    logLine(line);
}

boost::asio::awaitable<void> keepReconnecting(LoopExecutor loop, RetryPauses pauses, OutageLog& outage,
                                              Session session) {
    RetryBackoff backoff(pauses);
    for (;;) {
        SessionEnd end = co_await session();
        if (end.stopped) co_return;
        // The reset has to precede next(), so that a session that served is followed by the first
        // pause again.
        if (end.established) backoff.reset();
        auto pause = backoff.next();
        outage.failed(end.failure, pause);
        boost::asio::steady_timer timer(loop, pause);
        co_await timer.async_wait(asTuple);
    }
}

// The detached loop keeps `outage` by reference, so whatever owns it must live until a session
// ends stopped.
void startReconnecting(LoopExecutor loop, RetryPauses pauses, OutageLog& outage, Session session) {
    boost::asio::co_spawn(loop, keepReconnecting(loop, pauses, outage, std::move(session)), boost::asio::detached);
}

boost::asio::awaitable<void> runOnLoop(LoopExecutor loop, std::function<void()> step) {
    auto run = [step = std::move(step)]() -> boost::asio::awaitable<void> {
        step();
        co_return;
    };
    co_await boost::asio::co_spawn(loop, run, boost::asio::use_awaitable);
}

}  // namespace relay
