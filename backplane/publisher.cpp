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

// What a script answers for a delivery id taken within the window: an
// integer, which neither PUBLISH (a count, never negative) nor XADD (an id)
// answers.
constexpr long long duplicateMark = -1;

// The check and the publish run in Redis as one: no other command comes
// between them, and a publish Redis ran has its key set whether or not its
// reply reaches the instance. A PUBLISH no instance took (an error for the
// caller, who may send it again) unsets the key; so does a failed XADD.
// KEYS[1] the delivery key; ARGV[1] the window in ms, ARGV[2] the text,
// ARGV[3] the channel.
constexpr std::string_view publishOnceScript =
    "if not redis.call('SET', KEYS[1], '1', 'NX', 'PX', ARGV[1]) then return -1 end "
    "local taken = redis.call('PUBLISH', ARGV[3], ARGV[2]) "
    "if taken == 0 then redis.call('DEL', KEYS[1]) end "
    "return taken";
// KEYS[2] the stream; ARGV[3] the length it is trimmed to.
constexpr std::string_view appendOnceScript =
    "if not redis.call('SET', KEYS[1], '1', 'NX', 'PX', ARGV[1]) then return -1 end "
    "local id = redis.pcall('XADD', KEYS[2], 'MAXLEN', '~', ARGV[3], '*', 'data', ARGV[2]) "
    "if type(id) == 'table' and id.err then redis.call('DEL', KEYS[1]) end "
    "return id";

// A script's reply: the duplicate mark, or the reply of the command it ran.
Result<Taken> takenAnswer(const PublishCommand& command, const redisReply& reply) {
    if (reply.type == REDIS_REPLY_INTEGER && reply.integer == duplicateMark)
        return Taken{.id = {}, .publication = Publication::duplicate};
    Result<std::string> answer = command.answer(reply);
    if (!answer) return answer.error();
    return Taken{.id = std::move(*answer), .publication = Publication::published};
}

}  // namespace

PublishCommand channelPublish() {
    auto formatOnce = [](std::string_view text, std::string_view key, std::string_view windowMs) {
        return formatCommand({"EVAL", publishOnceScript, "1", key, windowMs, text, backplaneChannel});
    };
    return {"PUBLISH", [](std::string_view text) { return formatCommand({"PUBLISH", backplaneChannel, text}); },
            std::move(formatOnce), publishAnswer};
}

PublishCommand streamAppend(std::size_t maxLength) {
    auto format = [length = std::to_string(maxLength)](std::string_view text) {
        return formatCommand({"XADD", backplaneStream, "MAXLEN", "~", length, "*", "data", text});
    };
    auto formatOnce = [length = std::to_string(maxLength)](std::string_view text, std::string_view key,
                                                           std::string_view windowMs) {
        return formatCommand({"EVAL", appendOnceScript, "2", key, backplaneStream, windowMs, text, length});
    };
    return {"XADD", std::move(format), std::move(formatOnce), appendAnswer};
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
asio::awaitable<Result<Taken>> RedisPublisher::publish(std::string text, std::optional<OncePerDelivery> once) {
    assertOnLoop(session_.executor().context());
    auto initiation = [self = shared_from_this()](auto handler, std::string command) {
        Waiting waiting{RedisLink::Clock::now() + self->session_.timeouts().acknowledgement,
                        asio::get_associated_executor(handler), std::move(handler)};
        self->enqueue(std::move(command), std::move(waiting));
    };
    auto answer = asio::async_initiate<const asio::use_awaitable_t<>, void(Result<Taken>)>(
        std::move(initiation), asio::use_awaitable, commandFor(text, once));
    Result<Taken> result = co_await std::move(answer);
    co_return result;
}

std::string RedisPublisher::commandFor(std::string_view text, const std::optional<OncePerDelivery>& once) const {
    if (!once) return command_.format(text);
    std::string key = std::string(backplaneDeliveryPrefix) + once->id;
    return command_.formatOnce(text, key, std::to_string(once->window.count()));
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

void RedisPublisher::complete(Waiting waiting, Result<Taken> result) {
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
        Result<Taken> answer = takenAnswer(command_, **reply);
        if (answer && !answer->id.empty()) lastId_ = answer->id;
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
