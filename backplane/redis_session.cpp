/*
 * Runs the life of one Redis connection: start() hands the owner's session to the reconnect loop,
 * a session connects with open() and ends through finish(), and stop() raises a flag that both of
 * these read. That flag is a plain bool, so stop() changes it through runOnLoop, on the loop where
 * the session runs.
 */
#include "backplane/redis_session.hpp"

#include <utility>

namespace relay {

namespace asio = boost::asio;

RedisSession::RedisSession(asio::io_context& loop, const RedisEndpoint& endpoint, OutageLog outage,
                           RetryPauses pauses, RedisTimeouts timeouts, std::shared_ptr<asio::ssl::context> tls)
    : executor_(loop.get_executor()), link_(std::make_shared<RedisLink>(executor_, std::move(tls))),
      endpoint_(endpoint), pauses_(pauses), timeouts_(timeouts), outage_(std::move(outage)) {}

void RedisSession::start(Session session) { startReconnecting(executor_, pauses_, outage_, std::move(session)); }

asio::awaitable<SessionEnd> RedisSession::open(std::string command, bool (*confirms)(const redisReply&),
                                               std::string_view commandName) {
    if (stopped_) co_return SessionEnd{.established = false, .failure = {}, .stopped = true};
    Result<> opened = co_await link_->open(endpoint_, std::move(command), confirms, commandName, timeouts_.connect);
    // A stop() during the wait gives established false with stopped still false here; finish()
    // then copies the flag into the result.
    co_return SessionEnd{.established = opened.has_value() && !stopped_, .failure = opened.error(), .stopped = false};
}

SessionEnd RedisSession::finish(SessionEnd end) {
    setUp(false);
    link_->close();
    end.stopped = stopped_;
    return end;
}

asio::awaitable<void> RedisSession::stop(std::shared_ptr<const void> owner, std::function<void()> alsoOnStop) {
    std::function<void()> close = [this, owner = std::move(owner), also = std::move(alsoOnStop)] {
        // Set before the link closes, so that a session ending on its failed read finds it in
        // finish().
        stopped_ = true;
        if (also) also();
        link_->close();
    };
    co_await runOnLoop(executor_, std::move(close));
}

}  // namespace relay
