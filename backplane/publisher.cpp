#include "backplane/publisher.hpp"

#include <utility>

#include <boost/asio/append.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "backplane/redis_backplane.hpp"
#include "base/log.hpp"
#include "base/loop_pool.hpp"

namespace relay {

namespace asio = boost::asio;

namespace {

// What a PUBLISH reply means for the caller. Redis counts the subscriptions
// that took the message: none means no instance, and so no stream, can
// receive it.
Result<std::string> publishAnswer(const redisReply& reply) {
    if (reply.type == REDIS_REPLY_ERROR) return fail("redis: " + std::string(replyText(reply)));
    if (reply.type != REDIS_REPLY_INTEGER) return fail("unexpected reply to PUBLISH");
    if (reply.integer == 0) return fail("no instance is subscribed to " + std::string(backplaneChannel));
    return std::string();
}

// An XADD is answered with the id of the new entry; the stream keeps it
// whether or not an instance reads it now.
Result<std::string> appendAnswer(const redisReply& reply) {
    if (reply.type == REDIS_REPLY_ERROR) return fail("redis: " + std::string(replyText(reply)));
    if (reply.type != REDIS_REPLY_STRING || reply.len == 0) return fail("unexpected reply to XADD");
    return std::string(replyText(reply));
}

}  // namespace

PublishCommand channelPublish() {
    return {"PUBLISH", [](std::string_view text) { return formatCommand({"PUBLISH", backplaneChannel, text}); },
            publishAnswer};
}

PublishCommand streamAppend(std::size_t maxLength) {
    auto format = [length = std::to_string(maxLength)](std::string_view text) {
        return formatCommand({"XADD", backplaneStream, "MAXLEN", "~", length, "*", "data", text});
    };
    return {"XADD", std::move(format), appendAnswer};
}

RedisPublisher::RedisPublisher(asio::io_context& loop, const RedisEndpoint& endpoint, OutageLog outage,
                               PublishCommand command, RetryPauses pauses, RedisTimeouts timeouts,
                               std::shared_ptr<asio::ssl::context> tls)
    : session_(loop, endpoint, std::move(outage), pauses, timeouts, std::move(tls)), command_(std::move(command)) {}

void RedisPublisher::start() {
    session_.start([self = shared_from_this()] { return self->session(); });
}

// Every object with a destructor is a named local here: g++ 12 may destroy a
// temporary of a co_await expression twice.
asio::awaitable<Result<std::string>> RedisPublisher::publish(std::string text) {
    assertOnLoop(session_.executor().context());
    auto initiation = [self = shared_from_this()](auto handler, std::string command) {
        Waiting waiting{RedisLink::Clock::now() + self->session_.timeouts().acknowledgement,
                        asio::get_associated_executor(handler), std::move(handler)};
        self->enqueue(std::move(command), std::move(waiting));
    };
    auto answer = asio::async_initiate<const asio::use_awaitable_t<>, void(Result<std::string>)>(
        std::move(initiation), asio::use_awaitable, command_.format(text));
    Result<std::string> result = co_await std::move(answer);
    co_return result;
}

asio::awaitable<std::string> RedisPublisher::lastId() {
    auto read = [self = shared_from_this()]() -> asio::awaitable<std::string> { co_return self->lastId_; };
    std::string id = co_await asio::co_spawn(session_.executor(), read, asio::use_awaitable);
    co_return id;
}

// Down at once, so that a publish from now on fails without being written.
asio::awaitable<void> RedisPublisher::stop() {
    co_await session_.stop(shared_from_this(), [this] { session_.setUp(false); });
}

void RedisPublisher::complete(Waiting waiting, Result<std::string> result) {
    asio::post(waiting.executor, asio::append(std::move(waiting.acknowledge), std::move(result)));
}

void RedisPublisher::enqueue(std::string command, Waiting waiting) {
    assertOnLoop(session_.executor().context());
    if (!session_.up()) return complete(std::move(waiting), fail("not connected to " + session_.endpoint().url()));
    if (command.empty()) return complete(std::move(waiting), fail("cannot format the " + command_.name + " command"));
    outgoing_ += command;
    awaiting_.push_back(std::move(waiting));
    if (awaiting_.size() == 1) watchOldest();
    if (writing_) return;
    writing_ = true;
    asio::co_spawn(session_.executor(), writeOut(shared_from_this(), generation_), asio::detached);
}

// Writes what has queued up until nothing is left. A failed write closes the
// socket: the reading side then ends the session.
asio::awaitable<void> RedisPublisher::writeOut([[maybe_unused]] std::shared_ptr<RedisPublisher> self,
                                                 std::uint64_t generation) {
    while (generation == generation_ && !outgoing_.empty()) {
        std::string batch = std::exchange(outgoing_, {});
        auto [ec, written] = co_await session_.link().transport().writeAll(asio::buffer(batch));
        if (generation != generation_) co_return;
        if (ec) {
            session_.setUp(false);
            session_.link().close();
            break;
        }
    }
    if (generation == generation_) writing_ = false;
}

// Connects, checks with a PING that Redis answers, then matches replies to
// waiting publishes until the connection fails.
asio::awaitable<SessionEnd> RedisPublisher::session() {
    assertOnLoop(session_.executor().context());
    std::string ping = pingCommand();
    SessionEnd end = co_await session_.open(std::move(ping), isPong, "PING");
    if (end.stopped) co_return end;
    session_.setUp(end.established);
    if (end.established) session_.outage().up();
    RedisLink& link = session_.link();
    while (session_.up()) {
        Result<ReplyPtr> reply = co_await link.readReply();
        if (!reply) {
            end.failure = link.timedOut()
                              ? fail("no reply to " + command_.name + " within " +
                                     formatPause(session_.timeouts().acknowledgement))
                              : reply.error();
            break;
        }
        if (awaiting_.empty()) {
            end.failure = fail("reply to no command");
            break;
        }
        Waiting waiting = std::move(awaiting_.front());
        awaiting_.pop_front();
        watchOldest();
        Result<std::string> answer = command_.answer(**reply);
        if (answer && !answer->empty()) lastId_ = *answer;
        complete(std::move(waiting), std::move(answer));
    }
    endSession(end.failure);
    co_return session_.finish(end);
}

// Acknowledgements come in the order the PUBLISHes went out, so the oldest
// waiting publish sets when the connection is given up.
void RedisPublisher::watchOldest() {
    session_.link().expireAt(awaiting_.empty() ? RedisLink::Clock::time_point::max() : awaiting_.front().deadline);
}

// The writer of this connection, if one still runs, stops at its next step;
// the link itself is closed by finish().
void RedisPublisher::endSession(const Failure& failure) {
    session_.setUp(false);
    writing_ = false;
    ++generation_;
    outgoing_.clear();
    std::string lost = "lost connection to " + session_.endpoint().url() + ": " + failure.text();
    for (Waiting& waiting : awaiting_) complete(std::move(waiting), fail(lost));
    awaiting_.clear();
}

}  // namespace relay
