#pragma once
// The subscribing connection. It reads one message, delivers it and only
// then reads on: while the delivery waits (the broker's queue is full),
// messages wait in Redis and in the socket buffers, not here. A subscription
// that stays quiet is PINGed, so that a Redis gone silent is noticed.
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include "backplane/reconnect.hpp"
#include "backplane/redis_backplane.hpp"
#include "backplane/redis_link.hpp"
#include "backplane/redis_url.hpp"
#include "base/retry_pauses.hpp"

namespace relay {

class ChannelSubscriber : public std::enable_shared_from_this<ChannelSubscriber> {
public:
    using Deliver = RedisBackplane::Deliver;

    ChannelSubscriber(boost::asio::io_context& loop, const RedisEndpoint& endpoint, Deliver deliver,
                        RetryPauses pauses, RedisTimeouts timeouts, std::shared_ptr<boost::asio::ssl::context> tls);

    void start();
    // From any thread: subscribed, and reading the channel.
    bool subscribed() const { return subscribed_.load(std::memory_order_relaxed); }

private:
    boost::asio::awaitable<SessionEnd> session();
    boost::asio::awaitable<Result<ReplyPtr>> nextReply(bool& pinged);
    void announce();

    static bool isSubscribed(const redisReply& reply);
    static std::optional<std::string> messageText(const redisReply& reply);

    LoopExecutor executor_;
    std::shared_ptr<RedisLink> link_;
    RedisEndpoint endpoint_;
    Deliver deliver_;
    RetryPauses pauses_;
    RedisTimeouts timeouts_;
    OutageLog outage_;
    std::atomic<bool> subscribed_{false};
};

}  // namespace relay
