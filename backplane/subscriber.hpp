#pragma once
// The subscribing connection. It reads one message, delivers it and only
// then reads on: while the delivery waits (the broker's queue is full),
// messages wait in Redis and in the socket buffers, not here. A subscription
// that stays quiet is PINGed, so that a Redis gone silent is noticed; a
// catch-up PINGs it too, since Redis answers after every message it sent
// before.
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include "backplane/redis_backplane.hpp"
#include "backplane/redis_session.hpp"

namespace relay {

class ChannelSubscriber : public std::enable_shared_from_this<ChannelSubscriber> {
public:
    using Deliver = RedisBackplane::Deliver;

    ChannelSubscriber(boost::asio::io_context& loop, const RedisEndpoint& endpoint, OutageLog outage, Deliver deliver,
                      RetryPauses pauses, RedisTimeouts timeouts, std::shared_ptr<boost::asio::ssl::context> tls);

    void start();
    // From any thread: subscribed, and reading the channel.
    bool subscribed() const { return session_.up(); }

    // On its loop: closes the connection for good.
    boost::asio::awaitable<void> stop();

    // Completes once every message that Redis sent this subscription before
    // the call has been delivered; at once while not subscribed, and at the
    // loss of the connection.
    boost::asio::awaitable<void> catchUp();

private:
    // A catch-up waiting for its PONG, and the executor of its caller.
    struct CatchUp {
        boost::asio::any_io_executor executor;
        boost::asio::any_completion_handler<void()> done;
    };

    void sendPing(std::optional<CatchUp> owner);
    boost::asio::awaitable<void> writePings(std::shared_ptr<ChannelSubscriber> self);
    void answerPong();
    void endCatchUps();
    static bool isSubscriptionPong(const redisReply& reply);

    boost::asio::awaitable<SessionEnd> session();
    boost::asio::awaitable<Result<ReplyPtr>> nextReply(bool& pinged);
    void announce();

    static bool isSubscribed(const redisReply& reply);
    static std::optional<std::string> messageText(const redisReply& reply);

    RedisSession session_;  // up: subscribed
    Deliver deliver_;
    bool pinging_ = false;     // writePings runs
    std::size_t pingsToWrite_ = 0;
    // One entry per PING asked for, in order: the catch-up its PONG ends, or
    // none for a PING of a quiet subscription.
    std::deque<std::optional<CatchUp>> pongOwners_;
};

}  // namespace relay
