#pragma once
// One connection to Redis over its transport (TCP, or TLS over it, in
// redis_transport.hpp), the reply parser that goes with it and a deadline
// on every wait for Redis, and the few helpers to build commands and read
// replies. Internal to the backplane: the publishers, the channel's
// subscriber and the stream's reader each run their sessions on one, held
// with its reconnect loop (reconnect.hpp) by a RedisSession.
#include <chrono>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <hiredis/hiredis.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "backplane/redis_transport.hpp"
#include "backplane/redis_url.hpp"
#include "base/asio_tuple.hpp"
#include "base/result.hpp"

namespace relay {

// The executor of the event loop a connection belongs to: one thread runs
// each loop, so a connection needs no strand.
using LoopExecutor = boost::asio::io_context::executor_type;

struct ReplyFree {
    void operator()(redisReply* reply) const { freeReplyObject(reply); }
};
using ReplyPtr = std::unique_ptr<redisReply, ReplyFree>;

// One command in the wire format; empty if hiredis cannot format it.
std::string formatCommand(std::initializer_list<std::string_view> args);
std::string pingCommand();

std::string_view replyText(const redisReply& reply);
bool isString(const redisReply& reply, std::string_view text);
bool isPong(const redisReply& reply);
bool isOk(const redisReply& reply);

// The connection and its parser are made new for each connection and end
// with it. A deadline bounds how long the link waits on Redis: a Redis that stops
// answering without closing the connection would hold it forever otherwise.
// Made shared, so that a deadline's timer never outlives the link it cuts.
class RedisLink : public std::enable_shared_from_this<RedisLink> {
public:
    using Clock = std::chrono::steady_clock;

    // `tls` verifies the server of a rediss:// endpoint.
    RedisLink(const LoopExecutor& loop, std::shared_ptr<boost::asio::ssl::context> tls);

    // Connects, logs in (AUTH) and selects the database when the endpoint
    // asks for it, sends `command` and succeeds once its reply passes
    // `confirms`, all within `timeout`.
    boost::asio::awaitable<Result<>> open(const RedisEndpoint& endpoint, std::string command,
                                          bool (*confirms)(const redisReply&), std::string_view commandName,
                                          std::chrono::milliseconds timeout);

    // A step still waiting on Redis at `deadline`, or begun after it, fails
    // and timedOut() tells so, until the next call. Clock::time_point::max()
    // lifts the bound. The connection itself stays usable.
    void expireAt(Clock::time_point deadline);
    bool timedOut() const { return expired_; }

    boost::asio::awaitable<Result<>> write(std::string bytes);

    // The next whole reply, or why the connection or the protocol failed.
    boost::asio::awaitable<Result<ReplyPtr>> readReply();

    RedisTransport& transport() { return transport_; }

    // Closes the socket and lifts the deadline; timedOut() still tells why
    // the connection ended.
    void close();

private:
    boost::asio::awaitable<Result<>> connect(const RedisEndpoint& endpoint);
    boost::asio::awaitable<Result<>> ask(std::string command, bool (*confirms)(const redisReply&),
                                         std::string_view commandName, std::chrono::milliseconds timeout);
    void armTimer(Clock::time_point when);
    void onTimer();

    struct ReaderFree {
        void operator()(redisReader* reader) const { redisReaderFree(reader); }
    };

    RedisTransport transport_;
    std::vector<char> buffer_;
    std::unique_ptr<redisReader, ReaderFree> reader_;
    Clock::time_point deadline_ = Clock::time_point::max();
    boost::asio::steady_timer timer_;  // set no later than the deadline, and moved on when it fires early
    bool timerArmed_ = false;
    bool expired_ = false;
};

}  // namespace relay
