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
//
// With replay on, the same connections work on a Redis stream instead of
// the channel (XADD to append, XREAD to read): Redis keeps the stream's
// last entries and gives each an id, which every instance uses as the
// event's id, and a reader that lost its connection reads on from the last
// id it had.
#include <chrono>
#include <cstdint>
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
#include "base/publication.hpp"
#include "base/retry_pauses.hpp"
#include "base/result.hpp"

namespace relay {

// The one channel all instances publish to and subscribe to.
inline constexpr std::string_view backplaneChannel = "webhook-sse:events";
// With replay, the one stream all instances append to and read, in place of
// the channel: Redis keeps its last entries, and gives each the id that
// every instance then uses for it.
inline constexpr std::string_view backplaneStream = "webhook-sse:stream";
// A delivery id taken by any instance is the key of this prefix and the id,
// set for the window by the same script that publishes its text.
inline constexpr std::string_view backplaneDeliveryPrefix = "webhook-sse:delivery:";

// A text to publish only if no instance took its delivery id within
// `window`: Redis runs the check and the publish as one script, so that a
// publish Redis ran (whether or not its reply reached the instance) keeps a
// second one of the id out, and one Redis never had leaves the id free.
struct OncePerDelivery {
    std::string id;
    std::chrono::milliseconds window;
};

// How long the backplane waits on Redis. A Redis that stops answering
// without closing its connections (a stalled host, a partition that drops
// packets) is taken for lost once one of these passes: waiting publishes
// fail, and the connection is dropped and made again.
struct RedisTimeouts {
    std::chrono::milliseconds connect;          // to connect and have the first reply
    std::chrono::milliseconds acknowledgement;  // for a PUBLISH's (or an XADD's) reply
    std::chrono::milliseconds idlePing;         // a quiet subscription is PINGed after this; a stream read blocks this long
    std::chrono::milliseconds pingReply;        // for that PING's reply; beyond the block, for the read's
};

inline constexpr RedisTimeouts defaultRedisTimeouts{std::chrono::seconds(1), std::chrono::seconds(2),
                                                     std::chrono::seconds(5), std::chrono::seconds(2)};

// Which connections are up at one moment, as readiness and the metrics see it.
struct BackplaneState {
    bool subscribed;           // the subscription (or the stream's reader) is made and reading
    std::size_t publishersUp;  // publishing connections connected and answering
    std::size_t publishers;    // one per event loop
    bool up() const { return subscribed && publishersUp == publishers; }
};

// What the backplane's outages came to, as the metrics tell: connections
// made again after a loss, by kind, and how long the outage under way has
// lasted (zero while every connection is up).
struct BackplaneOutageFigures {
    std::uint64_t publishReconnects = 0;
    std::uint64_t readReconnects = 0;  // the subscription's or the stream reader's
    std::chrono::milliseconds outage{0};
};

class BackplaneOutage;
class RedisPublisher;
class ChannelSubscriber;
class StreamReader;

// An entry of the stream as an instance reads it: the id Redis gave it, the
// text, and whether it is of the history read at the start of the process
// (retained, not new) rather than appended since.
struct StreamEntry {
    std::string id;
    std::string text;
    bool history = false;
};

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

    // On the stream instead of the channel: texts are appended with XADD,
    // the stream trimmed to about `retained` entries, and each entry is
    // handed back with its id, in stream order. The reader starts with the
    // last `retained` entries (the history), then reads on from the last id
    // it had, also after a lost connection.
    using DeliverEntry = std::function<boost::asio::awaitable<void>(StreamEntry)>;
    struct OnStream {
        std::size_t retained;
        DeliverEntry deliver;
    };
    RedisBackplane(std::vector<boost::asio::io_context*> loops, RedisEndpoint endpoint, OnStream stream,
                   RetryPauses pauses, RedisTimeouts timeouts,
                   std::shared_ptr<boost::asio::ssl::context> tls = nullptr);
    ~RedisBackplane();
    RedisBackplane(const RedisBackplane&) = delete;
    RedisBackplane& operator=(const RedisBackplane&) = delete;

    // Logs where Redis is and starts connecting; connections are kept up,
    // and re-made after a loss, for as long as the loops run.
    void start();

    // PUBLISHes `text` on the calling loop's connection; succeeds once Redis
    // has acknowledged it to at least one subscriber (on the stream: once
    // Redis has given the entry its id). Fails at once while
    // that connection is down, and when the acknowledgement has not come
    // within its bound. With `once`, it is published only if its delivery id
    // is free, and is a duplicate otherwise; a publish no subscriber took
    // frees the id again. Called on one of `loops` only.
    boost::asio::awaitable<Result<Publication>> publish(std::string text,
                                                        std::optional<OncePerDelivery> once = std::nullopt);

    // From any thread.
    BackplaneState state() const;
    BackplaneOutageFigures outageFigures() const;

    // Completes once every channel message that Redis sent this instance
    // before the call has been delivered (on the stream: every entry this
    // instance appended before the call; at once while not subscribed). A
    // shutdown waits for it, so that the events of the webhooks it answered
    // reach this instance's streams before they end.
    boost::asio::awaitable<void> catchUp();

    // Closes every connection to Redis, each on its own loop, and makes none
    // again; publishes fail from then on. Completes once all are closed.
    boost::asio::awaitable<void> stop();

private:
    RedisPublisher* publisherFor(const boost::asio::execution_context& loop);

    // The publishing connections: PUBLISH with `retained` 0, XADD otherwise.
    RedisBackplane(const std::vector<boost::asio::io_context*>& loops, RedisEndpoint endpoint, std::size_t retained,
                   RetryPauses pauses, RedisTimeouts timeouts, std::shared_ptr<boost::asio::ssl::context> tls);

    RedisEndpoint endpoint_;
    std::shared_ptr<BackplaneOutage> outage_;  // every connection's
    std::shared_ptr<boost::asio::ssl::context> tls_;  // for a rediss:// endpoint, null otherwise
    std::vector<std::shared_ptr<RedisPublisher>> publishers_;
    // One of the two reads: the channel's subscription, or the stream's reader.
    std::shared_ptr<ChannelSubscriber> subscriber_;
    std::shared_ptr<StreamReader> reader_;
};

}  // namespace relay
