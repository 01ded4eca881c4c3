#include "backplane/subscriber.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "backplane/redis_backplane.hpp"
#include "base/log.hpp"
#include "base/loop_pool.hpp"

namespace relay {

namespace asio = boost::asio;

namespace {

// Built outside the coroutines: g++ 12 cannot build an initializer list
// inside one.
std::string subscribeCommand() { return formatCommand({"SUBSCRIBE", backplaneChannel}); }

}  // namespace

ChannelSubscriber::ChannelSubscriber(asio::io_context& loop, const RedisEndpoint& endpoint, OutageLog outage,
                                     Deliver deliver, RetryPauses pauses, RedisTimeouts timeouts,
                                     std::shared_ptr<asio::ssl::context> tls)
    : session_(loop, endpoint, std::move(outage), pauses, timeouts, std::move(tls)), deliver_(std::move(deliver)) {}

void ChannelSubscriber::start() {
    session_.start([self = shared_from_this()] { return self->session(); });
}

asio::awaitable<void> ChannelSubscriber::stop() { co_await session_.stop(shared_from_this()); }

asio::awaitable<void> ChannelSubscriber::catchUp() {
    auto initiation = [self = shared_from_this()](auto handler) {
        CatchUp waiting{asio::get_associated_executor(handler), std::move(handler)};
        asio::dispatch(self->session_.executor(), [self, waiting = std::move(waiting)]() mutable {
            if (!self->session_.up()) return asio::post(waiting.executor, std::move(waiting.done));
            self->sendPing(std::move(waiting));
        });
    };
    auto answer = asio::async_initiate<const asio::use_awaitable_t<>, void()>(std::move(initiation), asio::use_awaitable);
    co_await std::move(answer);
}

void ChannelSubscriber::sendPing(std::optional<CatchUp> owner) {
    assertOnLoop(session_.executor().context());
    pongOwners_.push_back(std::move(owner));
    ++pingsToWrite_;
    if (!pinging_) asio::co_spawn(session_.executor(), writePings(shared_from_this()), asio::detached);
}

// The PINGs go out one write at a time. A failed write closes the socket:
// the reading side then ends the session.
asio::awaitable<void> ChannelSubscriber::writePings([[maybe_unused]] std::shared_ptr<ChannelSubscriber> self) {
    pinging_ = true;
    while (pingsToWrite_ > 0 && session_.up()) {
        --pingsToWrite_;
        std::string ping = pingCommand();
        Result<> sent = co_await session_.link().write(std::move(ping));
        if (!sent) {
            session_.link().close();
            break;
        }
    }
    pinging_ = false;
}

void ChannelSubscriber::answerPong() {
    assertOnLoop(session_.executor().context());
    if (pongOwners_.empty()) return;
    std::optional<CatchUp> owner = std::move(pongOwners_.front());
    pongOwners_.pop_front();
    if (owner) asio::post(owner->executor, std::move(owner->done));
}

// The session is over: every catch-up waiting is done, as nothing more
// comes from this connection.
void ChannelSubscriber::endCatchUps() {
    session_.setUp(false);
    pingsToWrite_ = 0;
    for (std::optional<CatchUp>& owner : pongOwners_)
        if (owner) asio::post(owner->executor, std::move(owner->done));
    pongOwners_.clear();
}

// A PING on a subscription is answered ["pong", ""].
bool ChannelSubscriber::isSubscriptionPong(const redisReply& reply) {
    return reply.type == REDIS_REPLY_ARRAY && reply.elements == 2 && isString(*reply.element[0], "pong");
}

// Connects and subscribes, then delivers messages until the connection
// fails or is stopped.
asio::awaitable<SessionEnd> ChannelSubscriber::session() {
    assertOnLoop(session_.executor().context());
    std::string subscribe = subscribeCommand();
    SessionEnd end = co_await session_.open(std::move(subscribe), isSubscribed, "SUBSCRIBE");
    if (end.stopped) co_return end;
    if (end.established) announce();
    session_.setUp(end.established);
    bool pinged = false;
    while (end.established) {
        Result<ReplyPtr> reply = co_await nextReply(pinged);
        if (!reply) {
            end.failure = reply.error();
            break;
        }
        if (isSubscriptionPong(**reply)) {
            answerPong();
            continue;
        }
        std::optional<std::string> text = messageText(**reply);
        if (text) co_await deliver_(std::move(*text));
    }
    session_.setUp(false);
    endCatchUps();
    co_return session_.finish(end);
}

// The next reply of any kind: anything from Redis shows it is there. Only
// the wait on the socket is bounded, not a delivery that waits on the
// broker. A PING goes out once the subscription has been quiet for a while,
// and its reply (or any other) must come within its own bound.
asio::awaitable<Result<ReplyPtr>> ChannelSubscriber::nextReply(bool& pinged) {
    RedisLink& link = session_.link();
    const RedisTimeouts& timeouts = session_.timeouts();
    for (;;) {
        auto quiet = pinged ? timeouts.pingReply : timeouts.idlePing;
        link.expireAt(RedisLink::Clock::now() + quiet);
        Result<ReplyPtr> reply = co_await link.readReply();
        bool timedOut = link.timedOut();
        link.expireAt(RedisLink::Clock::time_point::max());
        if (reply || !timedOut) {
            pinged = false;
            co_return reply;
        }
        if (pinged) co_return fail("no reply to PING within " + formatPause(timeouts.pingReply));
        sendPing(std::nullopt);
        pinged = true;
    }
}

void ChannelSubscriber::announce() {
    OutageLog& outage = session_.outage();
    const std::string& url = outage.url();
    std::string channel(backplaneChannel);
    outage.up(outage.wasUp() ? "Redis backplane: back on " + url + ", subscribed to " + channel
                             : "Redis backplane: subscribed to " + channel + " on " + url);
}

bool ChannelSubscriber::isSubscribed(const redisReply& reply) {
    return reply.type == REDIS_REPLY_ARRAY && reply.elements == 3 && isString(*reply.element[0], "subscribe");
}

// The text of a channel message. Each becomes one "data:" line of the
// streams, so a text with a line break (which no instance publishes) would
// split into lines of its own: such a text is dropped.
std::optional<std::string> ChannelSubscriber::messageText(const redisReply& reply) {
    if (reply.type != REDIS_REPLY_ARRAY || reply.elements != 3 || !isString(*reply.element[0], "message") ||
        reply.element[2]->type != REDIS_REPLY_STRING)
        return std::nullopt;
    std::string_view text = replyText(*reply.element[2]);
    if (text.find_first_of("\r\n") != std::string_view::npos) {
        logLine(LogLevel::warning, "Redis backplane: dropped a message with a line break");
        return std::nullopt;
    }
    return std::string(text);
}

}  // namespace relay
