#pragma once
// One publishing connection, owned by the event loop it runs on and used
// only from that loop's thread. Its commands (a PUBLISH to the channel, or an
// XADD to the stream) are written as they come, several per write when they
// queue up, and each reply goes to the oldest waiting publish.
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include "backplane/redis_backplane.hpp"
#include "backplane/redis_session.hpp"

namespace relay {

// What a publishing connection sends for a text, and what Redis's reply to
// it means: the id Redis gave the text (empty where it gives none), or why
// the text was not taken.
struct PublishCommand {
    std::string name;  // in the log: "PUBLISH"
    std::function<std::string(std::string_view text)> format;  // empty when it cannot be formatted
    // The same in a script that first sets the delivery `key` for
    // `windowMs` unless it is set, and answers duplicateMark if it was; a
    // text no one took unsets the key again.
    std::function<std::string(std::string_view text, std::string_view key, std::string_view windowMs)> formatOnce;
    Result<std::string> (*answer)(const redisReply& reply);
};

// A text Redis took: the id it gave it (empty for PUBLISH), or none for a
// duplicate, dropped because its delivery id was taken within the window.
struct Taken {
    std::string id;
    Publication publication = Publication::published;
};

// PUBLISH to the channel: taken once at least one instance is subscribed.
PublishCommand channelPublish();
// XADD to the stream, trimmed to about `maxLength` entries: taken once
// Redis has given it its id.
PublishCommand streamAppend(std::size_t maxLength);

class RedisPublisher : public std::enable_shared_from_this<RedisPublisher> {
public:
    RedisPublisher(boost::asio::io_context& loop, const RedisEndpoint& endpoint, OutageLog outage,
                   PublishCommand command, RetryPauses pauses, RedisTimeouts timeouts,
                   std::shared_ptr<boost::asio::ssl::context> tls);

    const boost::asio::execution_context& loop() const { return session_.executor().context(); }
    // From any thread: connected and answering.
    bool up() const { return session_.up(); }

    void start();

    // Sends the command for `text` (once per delivery id with `once`);
    // succeeds once Redis's reply says it was taken or was a duplicate, and
    // fails when no reply came within the bound (the connection is then
    // dropped). Called on this connection's loop only.
    boost::asio::awaitable<Result<Taken>> publish(std::string text, std::optional<OncePerDelivery> once);

    // The id of the last text taken on this connection (empty for none);
    // ids grow along one connection. From any thread: read on its loop.
    boost::asio::awaitable<std::string> lastId();

    // On this connection's loop: closes the connection for good; waiting
    // publishes fail as for a lost connection, later ones at once.
    boost::asio::awaitable<void> stop();

private:
    // A publish waiting for its answer, the executor of its caller, where
    // the answer is delivered, and when it stops waiting.
    struct Waiting {
        RedisLink::Clock::time_point deadline;
        boost::asio::any_io_executor executor;
        boost::asio::any_completion_handler<void(Result<Taken>)> acknowledge;
    };

    static void complete(Waiting waiting, Result<Taken> result);
    std::string commandFor(std::string_view text, const std::optional<OncePerDelivery>& once) const;

    void enqueue(std::string command, Waiting waiting);
    boost::asio::awaitable<void> writeOut(std::shared_ptr<RedisPublisher> self, std::uint64_t generation);
    boost::asio::awaitable<SessionEnd> session();
    void endSession(const Failure& failure);
    void watchOldest();

    RedisSession session_;  // up: connected and answering, so publishes are taken
    PublishCommand command_;
    bool writing_ = false;  // a writeOut runs for this connection
    std::uint64_t generation_ = 0;  // counts connections, so that a stale writer stops
    std::string outgoing_;
    std::string lastId_;
    std::deque<Waiting> awaiting_;  // in the order their commands were written
};

}  // namespace relay
