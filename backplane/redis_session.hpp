#pragma once
// What each of the backplane's Redis connections is made of, whatever it
// sends and reads: the link, kept up by the one reconnect loop on the event
// loop that owns it, the stopping for good and the up/down state that other
// threads read. Held as a member by the publisher, the subscriber and the
// stream's reader; each runs its own session on it and keeps what it sends,
// reads and delivers.
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>

#include "backplane/reconnect.hpp"
#include "backplane/redis_backplane.hpp"
#include "backplane/redis_link.hpp"
#include "backplane/redis_url.hpp"
#include "base/retry_pauses.hpp"

namespace relay {

class RedisSession {
public:
    // `outage`: this connection's part in the instance's outages.
    RedisSession(boost::asio::io_context& loop, const RedisEndpoint& endpoint, OutageLog outage, RetryPauses pauses,
                 RedisTimeouts timeouts, std::shared_ptr<boost::asio::ssl::context> tls);

    LoopExecutor executor() const { return executor_; }
    RedisLink& link() { return *link_; }
    const RedisEndpoint& endpoint() const { return endpoint_; }
    const RedisTimeouts& timeouts() const { return timeouts_; }
    OutageLog& outage() { return outage_; }

    // From any thread: the owner's own sense of up (connected and answering,
    // subscribed, reading), set by its session on the loop.
    bool up() const { return up_.load(std::memory_order_relaxed); }
    void setUp(bool up) { up_.store(up, std::memory_order_relaxed); }

    // On the loop: stop() was called, and no connection is made again.
    bool stopped() const { return stopped_; }

    // Runs `session` again and again on the loop until one ends stopped.
    // `session` holds its owner, and so this, alive.
    void start(Session session);

    // On the loop: connects and sends `command`, as RedisLink::open does,
    // within the connect bound; established once its reply confirms it,
    // unless stop() came meanwhile. After stop() it ends stopped at once,
    // without connecting.
    boost::asio::awaitable<SessionEnd> open(std::string command, bool (*confirms)(const redisReply&),
                                            std::string_view commandName);

    // On the loop: the session is over; closes the link, and tells the
    // reconnect loop whether to go on.
    SessionEnd finish(SessionEnd end);

    // From a task of any loop, once on this one: marks the connection
    // stopped, runs `alsoOnStop`, and closes the link, so that the session's
    // read fails and it ends. `owner` keeps this alive until then.
    boost::asio::awaitable<void> stop(std::shared_ptr<const void> owner, std::function<void()> alsoOnStop = {});

private:
    LoopExecutor executor_;
    std::shared_ptr<RedisLink> link_;
    RedisEndpoint endpoint_;
    RetryPauses pauses_;
    RedisTimeouts timeouts_;
    OutageLog outage_;
    std::atomic<bool> up_{false};
    bool stopped_ = false;
};

}  // namespace relay
