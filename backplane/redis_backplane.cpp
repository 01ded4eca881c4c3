#include "backplane/redis_backplane.hpp"

#include <algorithm>
#include <array>
#include <deque>
#include <initializer_list>
#include <optional>
#include <utility>

#include <hiredis/hiredis.h>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "http/server.hpp"
#include "base/log.hpp"

namespace relay {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto asTuple = asio::as_tuple(asio::deferred);
using Strand = asio::strand<asio::io_context::executor_type>;

struct ReaderFree {
    void operator()(redisReader* reader) const { redisReaderFree(reader); }
};
struct ReplyFree {
    void operator()(redisReply* reply) const { freeReplyObject(reply); }
};
struct CommandFree {
    void operator()(char* command) const { redisFreeCommand(command); }
};
using ReplyPtr = std::unique_ptr<redisReply, ReplyFree>;

// One command in the wire format; empty if hiredis cannot format it.
std::string formatCommand(std::initializer_list<std::string_view> args) {
    std::vector<const char*> argv;
    std::vector<std::size_t> lengths;
    for (std::string_view arg : args) {
        argv.push_back(arg.data());
        lengths.push_back(arg.size());
    }
    char* raw = nullptr;
    int length = redisFormatCommandArgv(&raw, static_cast<int>(argv.size()), argv.data(), lengths.data());
    std::unique_ptr<char, CommandFree> command(raw);
    if (length < 0 || !command) return {};
    return std::string(command.get(), static_cast<std::size_t>(length));
}

// The commands sent, built outside the coroutines: g++ 12 cannot build an
// initializer list inside one.
std::string pingCommand() { return formatCommand({"PING"}); }
std::string subscribeCommand() { return formatCommand({"SUBSCRIBE", backplaneChannel}); }
std::string publishCommand(std::string_view text) { return formatCommand({"PUBLISH", backplaneChannel, text}); }

std::string_view replyText(const redisReply& reply) { return {reply.str ? reply.str : "", reply.len}; }

bool isString(const redisReply& reply, std::string_view text) {
    return (reply.type == REDIS_REPLY_STRING || reply.type == REDIS_REPLY_STATUS) && replyText(reply) == text;
}

bool isPong(const redisReply& reply) { return isString(reply, "PONG"); }

// One TCP connection to Redis and the reply parser that goes with it; both
// are made new for each connection and end with it.
class RedisLink {
public:
    explicit RedisLink(const Strand& strand) : socket_(strand), resolver_(strand), buffer_(64 * 1024) {}

    // Resolves and connects; the failure, or empty.
    asio::awaitable<std::string> connect(const RedisEndpoint& endpoint) {
        close();
        std::string service = std::to_string(endpoint.port);
        auto [resolveError, found] = co_await resolver_.async_resolve(endpoint.host, service, asTuple);
        if (resolveError) co_return reasonForLog(resolveError);
        auto [ec, connected] = co_await asio::async_connect(socket_, found, asTuple);
        if (ec) co_return reasonForLog(ec);
        error_code ignored;
        socket_.set_option(tcp::no_delay(true), ignored);
        socket_.set_option(asio::socket_base::keep_alive(true), ignored);
        reader_.reset(redisReaderCreate());
        if (!reader_) co_return "out of memory";
        co_return std::string();
    }

    // Connects and sends `command`; the failure, or empty once the reply
    // passes `confirms`.
    asio::awaitable<std::string> open(const RedisEndpoint& endpoint, std::string command,
                                      bool (*confirms)(const redisReply&), std::string_view commandName) {
        std::string failure = co_await connect(endpoint);
        if (failure.empty()) failure = co_await write(std::move(command));
        if (failure.empty()) {
            ReplyPtr reply = co_await readReply(failure);
            if (reply && !confirms(*reply)) failure = "unexpected reply to " + std::string(commandName);
        }
        co_return failure;
    }

    asio::awaitable<std::string> write(std::string bytes) {
        auto [ec, written] = co_await asio::async_write(socket_, asio::buffer(bytes), asTuple);
        co_return ec ? reasonForLog(ec) : std::string();
    }

    // The next whole reply; null with `failure` set when the connection or
    // the protocol fails.
    asio::awaitable<ReplyPtr> readReply(std::string& failure) {
        for (;;) {
            void* raw = nullptr;
            if (redisReaderGetReply(reader_.get(), &raw) != REDIS_OK) {
                failure = std::string("protocol error: ") + reader_->errstr;
                co_return nullptr;
            }
            if (raw) co_return ReplyPtr(static_cast<redisReply*>(raw));
            auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buffer_), asTuple);
            if (ec) {
                failure = reasonForLog(ec);
                co_return nullptr;
            }
            if (redisReaderFeed(reader_.get(), buffer_.data(), n) != REDIS_OK) {
                failure = std::string("protocol error: ") + reader_->errstr;
                co_return nullptr;
            }
        }
    }

    tcp::socket& socket() { return socket_; }

    void close() {
        error_code ignored;
        socket_.close(ignored);
        reader_.reset();
    }

private:
    tcp::socket socket_;
    tcp::resolver resolver_;
    std::vector<char> buffer_;
    std::unique_ptr<redisReader, ReaderFree> reader_;
};

}  // namespace

std::string RedisEndpoint::url() const {
    bool v6 = host.find(':') != std::string::npos;
    return "redis://" + (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

// One publishing connection, owned by the strand it runs on. PUBLISHes are
// written as they come, several per write when they queue up, and each
// acknowledgement goes to the oldest waiting publish.
class RedisBackplane::Publisher : public std::enable_shared_from_this<Publisher> {
public:
    Publisher(asio::io_context& loop, const RedisEndpoint& endpoint, RetryPauses pauses)
        : loop_(loop), strand_(asio::make_strand(loop)), link_(strand_), endpoint_(endpoint), pauses_(pauses) {}

    const asio::execution_context& loop() const { return loop_; }

    void start() { asio::co_spawn(strand_, run(shared_from_this()), asio::detached); }

    // Every object with a destructor is a named local here: g++ 12 may
    // destroy a temporary of a co_await expression twice.
    asio::awaitable<std::optional<std::string>> publish(std::string text) {
        auto initiation = [self = shared_from_this()](auto handler, std::string command) {
            Waiting waiting{asio::get_associated_executor(handler), std::move(handler)};
            asio::dispatch(self->strand_, [self, waiting = std::move(waiting), command = std::move(command)]() mutable {
                self->enqueue(std::move(command), std::move(waiting));
            });
        };
        auto answer = asio::async_initiate<const asio::use_awaitable_t<>, void(std::optional<std::string>)>(
            std::move(initiation), asio::use_awaitable, publishCommand(text));
        std::optional<std::string> result = co_await std::move(answer);
        co_return result;
    }

private:
    // A publish waiting for its answer, and the executor of its caller,
    // where the answer is delivered.
    struct Waiting {
        asio::any_io_executor executor;
        asio::any_completion_handler<void(std::optional<std::string>)> acknowledge;
    };

    static void complete(Waiting waiting, std::optional<std::string> result) {
        asio::post(waiting.executor, asio::append(std::move(waiting.acknowledge), std::move(result)));
    }

    // What a PUBLISH reply means for the caller. Redis counts the
    // subscriptions that took the message: none means no instance, and so no
    // stream, can receive it.
    static std::optional<std::string> publishResult(const redisReply& reply) {
        if (reply.type == REDIS_REPLY_ERROR) return "redis: " + std::string(replyText(reply));
        if (reply.type != REDIS_REPLY_INTEGER) return "unexpected reply to PUBLISH";
        if (reply.integer == 0) return "no instance is subscribed to " + std::string(backplaneChannel);
        return std::nullopt;
    }

    void enqueue(std::string command, Waiting waiting) {
        if (!ready_) return complete(std::move(waiting), "not connected to " + endpoint_.url());
        if (command.empty()) return complete(std::move(waiting), "cannot format the PUBLISH command");
        outgoing_ += command;
        awaiting_.push_back(std::move(waiting));
        if (writing_) return;
        writing_ = true;
        asio::co_spawn(strand_, writeOut(shared_from_this(), generation_), asio::detached);
    }

    // Writes what has queued up until nothing is left. A failed write closes
    // the socket: the reading side then ends the session.
    asio::awaitable<void> writeOut([[maybe_unused]] std::shared_ptr<Publisher> self, std::uint64_t generation) {
        while (generation == generation_ && !outgoing_.empty()) {
            std::string batch = std::exchange(outgoing_, {});
            auto [ec, written] = co_await asio::async_write(link_.socket(), asio::buffer(batch), asTuple);
            if (generation != generation_) co_return;
            if (ec) {
                ready_ = false;
                link_.close();
                break;
            }
        }
        if (generation == generation_) writing_ = false;
    }

    asio::awaitable<void> run([[maybe_unused]] std::shared_ptr<Publisher> self) {
        RetryBackoff backoff(pauses_);
        for (;;) {
            bool established = false;
            std::string failure = co_await session(established);
            if (established) backoff.reset();
            auto pause = backoff.next();
            asio::steady_timer timer(strand_, pause);
            co_await timer.async_wait(asTuple);
        }
    }

    // Connects, checks with a PING that Redis answers, then matches replies
    // to waiting publishes until the connection fails; returns why it ended.
    asio::awaitable<std::string> session(bool& established) {
        std::string ping = pingCommand();
        std::string failure = co_await link_.open(endpoint_, std::move(ping), isPong, "PING");
        established = failure.empty();
        ready_ = established;
        while (ready_) {
            ReplyPtr reply = co_await link_.readReply(failure);
            if (!reply) break;
            if (awaiting_.empty()) {
                failure = "reply to no command";
                break;
            }
            Waiting waiting = std::move(awaiting_.front());
            awaiting_.pop_front();
            complete(std::move(waiting), publishResult(*reply));
        }
        endSession(failure);
        co_return failure;
    }

    void endSession(const std::string& failure) {
        ready_ = false;
        writing_ = false;
        ++generation_;
        outgoing_.clear();
        link_.close();
        std::string lost = "lost connection to " + endpoint_.url() + ": " + failure;
        for (Waiting& waiting : awaiting_) complete(std::move(waiting), lost);
        awaiting_.clear();
    }

    asio::io_context& loop_;
    Strand strand_;
    RedisLink link_;
    RedisEndpoint endpoint_;
    RetryPauses pauses_;
    bool ready_ = false;    // connected and answering: publishes are taken
    bool writing_ = false;  // a writeOut runs for this connection
    std::uint64_t generation_ = 0;  // counts connections, so that a stale writer stops
    std::string outgoing_;
    std::deque<Waiting> awaiting_;  // in the order their commands were written
};

// The subscribing connection. It reads one message, delivers it and only
// then reads on: while the broker's queue is full, messages wait in Redis
// and in the socket buffers, not here.
class RedisBackplane::Subscriber : public std::enable_shared_from_this<Subscriber> {
public:
    Subscriber(asio::io_context& loop, const RedisEndpoint& endpoint, Deliver deliver, RetryPauses pauses)
        : strand_(asio::make_strand(loop)), link_(strand_), endpoint_(endpoint), deliver_(std::move(deliver)),
          pauses_(pauses) {}

    void start() { asio::co_spawn(strand_, run(shared_from_this()), asio::detached); }

private:
    // Logs the first failure of an outage only, and the recovery.
    asio::awaitable<void> run([[maybe_unused]] std::shared_ptr<Subscriber> self) {
        RetryBackoff backoff(pauses_);
        for (;;) {
            bool established = false;
            std::string failure = co_await session(established);
            if (established) backoff.reset();
            auto pause = backoff.next();
            if (!outageLogged_) {
                logPrintf(subscribedBefore_ ? "Redis backplane: lost %s: %s; reconnecting in %s"
                                            : "Redis backplane: cannot reach %s: %s; retrying in %s",
                          endpoint_.url().c_str(), escapeForLog(failure).c_str(), formatPause(pause).c_str());
                outageLogged_ = true;
            }
            asio::steady_timer timer(strand_, pause);
            co_await timer.async_wait(asTuple);
        }
    }

    // Connects and subscribes, then delivers messages until the connection
    // fails; returns why it ended.
    asio::awaitable<std::string> session(bool& established) {
        std::string subscribe = subscribeCommand();
        std::string failure = co_await link_.open(endpoint_, std::move(subscribe), isSubscribed, "SUBSCRIBE");
        established = failure.empty();
        if (established) announce();
        while (established) {
            ReplyPtr reply = co_await link_.readReply(failure);
            if (!reply) break;
            std::optional<std::string> text = messageText(*reply);
            if (text) co_await deliver_(std::move(*text));
        }
        link_.close();
        co_return failure;
    }

    void announce() {
        std::string url = endpoint_.url();
        std::string channel(backplaneChannel);
        if (subscribedBefore_)
            logPrintf("Redis backplane: back on %s, subscribed to %s", url.c_str(), channel.c_str());
        else
            logPrintf("Redis backplane: subscribed to %s on %s", channel.c_str(), url.c_str());
        subscribedBefore_ = true;
        outageLogged_ = false;
    }

    static bool isSubscribed(const redisReply& reply) {
        return reply.type == REDIS_REPLY_ARRAY && reply.elements == 3 && isString(*reply.element[0], "subscribe");
    }

    // The text of a channel message. Each becomes one "data:" line of the
    // streams, so a text with a line break (which no instance publishes)
    // would split into lines of its own: such a text is dropped.
    static std::optional<std::string> messageText(const redisReply& reply) {
        if (reply.type != REDIS_REPLY_ARRAY || reply.elements != 3 || !isString(*reply.element[0], "message") ||
            reply.element[2]->type != REDIS_REPLY_STRING)
            return std::nullopt;
        std::string_view text = replyText(*reply.element[2]);
        if (text.find_first_of("\r\n") != std::string_view::npos) {
            logLine("Redis backplane: dropped a message with a line break");
            return std::nullopt;
        }
        return std::string(text);
    }

    Strand strand_;
    RedisLink link_;
    RedisEndpoint endpoint_;
    Deliver deliver_;
    RetryPauses pauses_;
    bool subscribedBefore_ = false;
    bool outageLogged_ = false;
};

RedisBackplane::RedisBackplane(std::vector<asio::io_context*> loops, RedisEndpoint endpoint, Deliver deliver,
                               RetryPauses pauses)
    : endpoint_(std::move(endpoint)) {
    for (asio::io_context* loop : loops) publishers_.push_back(std::make_shared<Publisher>(*loop, endpoint_, pauses));
    subscriber_ = std::make_shared<Subscriber>(*loops.front(), endpoint_, std::move(deliver), pauses);
}

RedisBackplane::~RedisBackplane() = default;

void RedisBackplane::start() {
    logPrintf("Redis backplane: %s", endpoint_.url().c_str());
    subscriber_->start();
    for (auto& publisher : publishers_) publisher->start();
}

RedisBackplane::Publisher& RedisBackplane::publisherFor(const asio::execution_context& loop) {
    for (auto& publisher : publishers_)
        if (&publisher->loop() == &loop) return *publisher;
    return *publishers_.front();
}

asio::awaitable<std::optional<std::string>> RedisBackplane::publish(std::string text) {
    asio::any_io_executor executor = co_await asio::this_coro::executor;
    Publisher& publisher = publisherFor(asio::query(executor, asio::execution::context));
    co_return co_await publisher.publish(std::move(text));
}

}  // namespace relay
