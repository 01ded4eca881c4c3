#pragma once
// The Redis pub/sub backplane between instances: texts are PUBLISHed to one
// channel, and every message of that channel is handed back to this
// instance through a callback, so that every instance sees the same texts in
// the one order Redis gives them. It knows nothing of what it carries nor of
// where the texts go.
//
// Publishing uses one connection per event loop rather than one shared
// connection: a webhook handler then publishes on a socket of its own loop,
// with no hand-over to another thread and no lock shared with the other
// loops, and pipelined PUBLISHes on that connection are acknowledged in the
// order they were written. Redis orders the messages of all connections
// itself. Subscribing takes one further connection, which cannot publish.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>

#include "backplane/redis_url.hpp"
#include "base/retry_pauses.hpp"
#include "base/result.hpp"

namespace relay {

// The one channel all instances publish to and subscribe to.
inline constexpr std::string_view backplaneChannel = "webhook-sse:events";

// How long the backplane waits on Redis. A Redis that stops answering
// without closing its connections (a stalled host, a partition that drops
// packets) is taken for lost once one of these passes: waiting publishes
// fail, and the connection is dropped and made again.
struct RedisTimeouts {
    std::chrono::milliseconds connect;          // to connect and have the first reply
    std::chrono::milliseconds acknowledgement;  // for a PUBLISH's reply
    std::chrono::milliseconds idlePing;         // a quiet subscription is PINGed after this
    std::chrono::milliseconds pingReply;        // for that PING's reply
};

inline constexpr RedisTimeouts defaultRedisTimeouts{std::chrono::seconds(1), std::chrono::seconds(2),
                                                     std::chrono::seconds(5), std::chrono::seconds(2)};

// Which connections are up at one moment, as readiness and the metrics see it.
struct BackplaneState {
    bool subscribed;           // the subscription is made and reading
    std::size_t publishersUp;  // publishing connections connected and answering
    std::size_t publishers;    // one per event loop
    bool up() const { return subscribed && publishersUp == publishers; }
};

class ChannelPublisher;
class ChannelSubscriber;

class RedisBackplane {
public:
    // Called for each message of the channel, one at a time, in channel
    // order; the next message is not read from Redis until it returns.
    using Deliver = std::function<boost::asio::awaitable<void>(std::string)>;

    // `loops` are the service's event loops; each gets one publishing
    // connection, the first also runs the subscription.
    // `tls` verifies the server of a rediss:// endpoint (see
    // makeRedisTlsContext); without it such an endpoint trusts no CA, and
    // never falls back to plain TCP.
    RedisBackplane(std::vector<boost::asio::io_context*> loops, RedisEndpoint endpoint, Deliver deliver,
                   RetryPauses pauses, RedisTimeouts timeouts,
                   std::shared_ptr<boost::asio::ssl::context> tls = nullptr);
    ~RedisBackplane();
    RedisBackplane(const RedisBackplane&) = delete;
    RedisBackplane& operator=(const RedisBackplane&) = delete;

    // Logs where Redis is and starts connecting; connections are kept up,
    // and re-made after a loss, for as long as the loops run.
    void start();

    // PUBLISHes `text` on the calling loop's connection; succeeds once Redis
    // has acknowledged it to at least one subscriber. Fails at once while
    // that connection is down, and when the acknowledgement has not come
    // within its bound. Called on one of `loops` only.
    boost::asio::awaitable<Result<>> publish(std::string text);

    // From any thread.
    BackplaneState state() const;

    // Completes once every channel message that Redis sent this instance
    // before the call has been delivered (at once while not subscribed). A
    // shutdown waits for it, so that the events of the webhooks it answered
    // reach this instance's streams before they end.
    boost::asio::awaitable<void> catchUp();

    // Closes every connection to Redis, each on its own loop, and makes none
    // again; publishes fail from then on. Completes once all are closed.
    boost::asio::awaitable<void> stop();

private:
    ChannelPublisher* publisherFor(const boost::asio::execution_context& loop);

    RedisEndpoint endpoint_;
    std::vector<std::shared_ptr<ChannelPublisher>> publishers_;
    std::shared_ptr<ChannelSubscriber> subscriber_;
};

}  // namespace relay
