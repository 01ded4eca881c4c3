/*
 * Runs one Redis connection over a transport, with hiredis formatting commands and parsing
 * replies. open() drops the previous connection, connects, logs in and selects the database where
 * the endpoint asks for it, and ends with the caller's confirming command. After that the caller
 * writes commands, takes replies from readReply() and sets its own deadlines with expireAt(). One
 * timer serves them all: when a deadline passes it sets expired_ and cancels the transport, and
 * the operations consult that flag to report a timeout rather than a plain I/O error.
 */
#include "backplane/redis_link.hpp"


#include "base/log.hpp"

namespace relay {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

struct CommandFree {
    void operator()(char* command) const { redisFreeCommand(command); }
};

}  // namespace

// Lengths are passed beside the pointers, so an argument may hold spaces, line ends or zero bytes
// without altering the command. {"PING"} becomes *1, $4 and PING, each ended by CR LF, 14 bytes in
// all. The result is empty when formatting fails.
std::string formatCommand(std::initializer_list<std::string_view> args) {
    std::vector<const char*> argv;
    std::vector<std::size_t> lengths;
    for (std::string_view arg : args) {
        argv.push_back(arg.data());
        lengths.push_back(arg.size());
    }
    char* raw = nullptr;
    int length = redisFormatCommandArgv(&raw, static_cast<int>(argv.size()), argv.data(), lengths.data());
    // Takes ownership before the length is checked, so the buffer is freed on the failing return
    // too.
    std::unique_ptr<char, CommandFree> command(raw);
    if (length < 0 || !command) return {};
    return std::string(command.get(), static_cast<std::size_t>(length));
}

std::string pingCommand() { return formatCommand({"PING"}); }

// The view points into the reply and must not outlive it; a reply without text gives an empty
// view.
std::string_view replyText(const redisReply& reply) { return {reply.str ? reply.str : "", reply.len}; }

bool isString(const redisReply& reply, std::string_view text) {
    return (reply.type == REDIS_REPLY_STRING || reply.type == REDIS_REPLY_STATUS) && replyText(reply) == text;
}

bool isPong(const redisReply& reply) { return isString(reply, "PONG"); }
bool isOk(const redisReply& reply) { return reply.type == REDIS_REPLY_STATUS && replyText(reply) == "OK"; }

namespace {

// Built outside the coroutines: g++ 12 cannot build an initializer list
// inside one.
std::string authCommand(const RedisEndpoint& endpoint) {
    // With a password alone, Redis logs the connection in as its default user.
    if (endpoint.user.empty()) return formatCommand({"AUTH", endpoint.password});
    return formatCommand({"AUTH", endpoint.user, endpoint.password});
}

std::string selectCommand(unsigned database) {
    std::string index = std::to_string(database);
    return formatCommand({"SELECT", index});
}

}  // namespace

// The buffer bounds one read, not one reply: a longer reply gathers in the parser over several
// reads.
RedisLink::RedisLink(const LoopExecutor& loop, std::shared_ptr<asio::ssl::context> tls)
    : transport_(loop, std::move(tls)), buffer_(64 * 1024), timer_(loop) {}

// The timer is moved only to bring it forward: a deadline that moves later
// (each acknowledgement moves the publisher's) costs nothing until the timer
// fires and finds it not yet due.
void RedisLink::expireAt(Clock::time_point deadline) {
    expired_ = false;
    deadline_ = deadline;
    if (deadline == Clock::time_point::max()) return;
    // Say the timer is set for second 2 and the deadline moves to second 3: nothing happens here,
    // and at second 2 onTimer() sees a second left and arms the timer again.
    if (timerArmed_ && timer_.expiry() <= deadline) return;
    armTimer(deadline);
}

void RedisLink::armTimer(Clock::time_point when) {
    timerArmed_ = true;
    timer_.expires_at(when);
    // The weak pointer keeps a pending wait from prolonging the link's life.
    timer_.async_wait([link = weak_from_this()](const error_code& ec) {
        if (ec) return;  // moved or cancelled: a newer wait took over
        if (auto self = link.lock()) self->onTimer();
    });
}

void RedisLink::onTimer() {
    timerArmed_ = false;
    if (deadline_ == Clock::time_point::max()) return;
    if (Clock::now() < deadline_) return armTimer(deadline_);
    // Set before the cancel, so that the operation it ends finds the flag and reports a timeout.
    expired_ = true;
    transport_.cancel();
}

asio::awaitable<Result<>> RedisLink::connect(const RedisEndpoint& endpoint) {
    Result<> connected = co_await transport_.connect(endpoint);
    if (!connected) co_return connected;
    // The deadline can pass when the connect has already succeeded but this coroutine has not
    // resumed; the cancel then had nothing left to end.
    if (expired_) co_return fail("timed out");
    // A new parser for each connection, so that half a reply from the last one cannot run into the
    // first reply of this one.
    reader_.reset(redisReaderCreate());
    if (!reader_) co_return fail("out of memory");
    co_return Result<>();
}

asio::awaitable<Result<>> RedisLink::open(const RedisEndpoint& endpoint, std::string command,
                                          bool (*confirms)(const redisReply&), std::string_view commandName,
                                          std::chrono::milliseconds timeout) {
    close();
    // One deadline covers every step: with a timeout of 1 s and 700 ms spent connecting, AUTH,
    // SELECT and the last command share the remaining 300 ms. It also clears the expired_ that
    // close() leaves as it was.
    expireAt(Clock::now() + timeout);
    Result<> connected = co_await connect(endpoint);
    if (!connected) co_return expired_ ? fail("no connection within " + formatPause(timeout)) : connected.error();
    if (!endpoint.password.empty()) {
        std::string auth = authCommand(endpoint);
        Result<> loggedIn = co_await ask(std::move(auth), isOk, "AUTH", timeout);
        if (!loggedIn) co_return loggedIn;
    }
    // A new connection starts in database 0, so that one needs no SELECT.
    if (endpoint.database != 0) {
        std::string select = selectCommand(endpoint.database);
        Result<> selected = co_await ask(std::move(select), isOk, "SELECT", timeout);
        if (!selected) co_return selected;
    }
    Result<> confirmed = co_await ask(std::move(command), confirms, commandName, timeout);
    if (!confirmed) co_return confirmed;
    // Lifts the opening deadline, which would otherwise cut off a connection that is working.
    expireAt(Clock::time_point::max());
    co_return Result<>();
}

// Sends `command` and reads its reply. An error reply is quoted: Redis's
// words name no secret ("WRONGPASS invalid username-password pair ...").
asio::awaitable<Result<>> RedisLink::ask(std::string command, bool (*confirms)(const redisReply&),
                                         std::string_view commandName, std::chrono::milliseconds timeout) {
    std::string noReply = "no reply to " + std::string(commandName) + " within " + formatPause(timeout);
    Result<> sent = co_await write(std::move(command));
    if (!sent) co_return expired_ ? fail(noReply) : sent.error();
    Result<ReplyPtr> reply = co_await readReply();
    if (!reply) co_return expired_ ? fail(noReply) : reply.error();
    // Tested before `confirms`, so that Redis's own words reach the log instead of a bare
    // "unexpected reply".
    if ((*reply)->type == REDIS_REPLY_ERROR)
        co_return fail(std::string(commandName) + ": " + std::string(replyText(**reply)));
    if (!confirms(**reply)) co_return fail("unexpected reply to " + std::string(commandName));
    co_return Result<>();
}

asio::awaitable<Result<>> RedisLink::write(std::string bytes) {
    // The timer may have fired while no operation was pending, so a new one is refused here.
    // `bytes` lives in the coroutine's frame and so outlasts the write.
    if (expired_) co_return fail("timed out");
    auto [ec, written] = co_await transport_.writeAll(asio::buffer(bytes));
    if (ec) co_return fail(expired_ ? "timed out" : reasonForLog(ec));
    co_return Result<>();
}

asio::awaitable<Result<ReplyPtr>> RedisLink::readReply() {
    for (;;) {
        // Closed meanwhile (a failed write closes it): what a read brought
        // after that belongs to no connection.
        if (!reader_) co_return fail("connection closed");
        // The parser is asked before the socket, since one read can bring several replies. If it
        // brought two and a half, two calls return without reading and the third reads the rest.
        // REDIS_OK with a null `raw` means the reply is still incomplete.
        void* raw = nullptr;
        if (redisReaderGetReply(reader_.get(), &raw) != REDIS_OK)
            co_return fail(std::string("protocol error: ") + reader_->errstr);
        if (raw) co_return ReplyPtr(static_cast<redisReply*>(raw));
        // Comes after the parser's turn, so a complete reply already received is still handed out
        // past the deadline.
        if (expired_) co_return fail("timed out");
        auto [ec, n] = co_await transport_.readSome(asio::buffer(buffer_));
        if (ec) co_return fail(expired_ ? "timed out" : reasonForLog(ec));
        if (redisReaderFeed(reader_.get(), buffer_.data(), n) != REDIS_OK)
            co_return fail(std::string("protocol error: ") + reader_->errstr);
    }
}

// Also drops bytes received but not yet parsed. open() calls it first, so it may meet a link that
// was never opened or is closed already.
void RedisLink::close() {
    transport_.close();
    reader_.reset();
    // Whether the connection timed out stays known until the next deadline.
    deadline_ = Clock::time_point::max();
}

}  // namespace relay
