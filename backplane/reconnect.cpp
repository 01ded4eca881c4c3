/*
 * Runs a connection's sessions one after another on its loop. Each failed session is reported to
 * the outage log and followed by a timer pause taken from the backoff, and a session that ends
 * stopped finishes the loop.
 */
#include "backplane/reconnect.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.hpp"

namespace relay {

void OutageLog::failed(const Failure& why, std::chrono::milliseconds pause) {
    if (outageLogged_) return;
    logPrintf(upBefore_ ? "%s: lost %s: %s; reconnecting in %s" : "%s: cannot reach %s: %s; retrying in %s",
              name_.c_str(), url_.c_str(), escapeForLog(why.text()).c_str(), formatPause(pause).c_str());
    outageLogged_ = true;
}

bool OutageLog::up() {
    // Read before it is cleared: a first connection with no logged failure before it returns
    // false, so no recovery is announced.
    bool endsOutage = outageLogged_;
    outageLogged_ = false;
    upBefore_ = true;
    return endsOutage;
}

boost::asio::awaitable<void> keepReconnecting(LoopExecutor loop, RetryPauses pauses, OutageLog& outage,
                                              Session session) {
    RetryBackoff backoff(pauses);
    for (;;) {
        SessionEnd end = co_await session();
        if (end.stopped) co_return;
        // Must come before next(), so that the pause after a working session is already the short
        // one.
        if (end.established) backoff.reset();
        auto pause = backoff.next();
        outage.failed(end.failure, pause);
        boost::asio::steady_timer timer(loop, pause);
        co_await timer.async_wait(asTuple);
    }
}

// The detached coroutine holds `outage` by reference, so `session` must keep its owner alive, as
// the publisher's does by capturing shared_from_this().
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
