#include "backplane/stream_reader.hpp"

#include <algorithm>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.hpp"
#include "base/loop_pool.hpp"

namespace relay {

namespace asio = boost::asio;

namespace {

// Built outside the coroutines: g++ 12 cannot build an initializer list
// inside one.
// `count` entries, newest first, from `end` ("+" for the newest, "(<id>"
// for those before an id) back.
std::string historyCommand(const std::string& end, std::size_t count) {
    std::string newest = std::to_string(count);
    return formatCommand({"XREVRANGE", backplaneStream, end, "-", "COUNT", newest});
}

std::string readCommand(std::chrono::milliseconds block, const EventId& after) {
    std::string blockMs = std::to_string(block.count()), count = std::to_string(streamReadCount), from = after.text();
    return formatCommand({"XREAD", "BLOCK", blockMs, "COUNT", count, "STREAMS", backplaneStream, from});
}

bool isArray(const redisReply& reply) { return reply.type == REDIS_REPLY_ARRAY; }

// [id, [field, value, ...]]
bool isEntry(const redisReply& entry) {
    return isArray(entry) && entry.elements == 2 && entry.element[0]->type == REDIS_REPLY_STRING &&
           isArray(*entry.element[1]);
}

// The value of the entry's "data" field; none when it has none.
std::optional<std::string_view> dataOf(const redisReply& fields) {
    for (std::size_t i = 0; i + 1 < fields.elements; i += 2)
        if (isString(*fields.element[i], "data") && fields.element[i + 1]->type == REDIS_REPLY_STRING)
            return replyText(*fields.element[i + 1]);
    return std::nullopt;
}

}  // namespace

StreamReader::StreamReader(asio::io_context& loop, const RedisEndpoint& endpoint, OutageLog outage,
                           std::size_t history, Deliver deliver, RetryPauses pauses, RedisTimeouts timeouts,
                           std::shared_ptr<asio::ssl::context> tls)
    : session_(loop, endpoint, std::move(outage), pauses, timeouts, std::move(tls)), history_(history),
      deliver_(std::move(deliver)) {}

void StreamReader::start() {
    session_.start([self = shared_from_this()] { return self->session(); });
}

asio::awaitable<void> StreamReader::stop() { co_await session_.stop(shared_from_this()); }

asio::awaitable<void> StreamReader::catchUp(EventId through) {
    auto initiation = [self = shared_from_this(), through](auto handler) {
        CatchUp waiting{through, asio::get_associated_executor(handler), std::move(handler)};
        asio::dispatch(self->session_.executor(), [self, waiting = std::move(waiting)]() mutable {
            self->catchUps_.push_back(std::move(waiting));
            self->answerCatchUps(!self->session_.up());
        });
    };
    auto answer = asio::async_initiate<const asio::use_awaitable_t<>, void()>(std::move(initiation), asio::use_awaitable);
    co_await std::move(answer);
}

// Completes the catch-ups whose entry has been delivered, or every one.
// Moved one by one: a CatchUp must never be copied, since a copied handler
// would be wrapped in another, endlessly.
void StreamReader::answerCatchUps(bool all) {
    assertOnLoop(session_.executor().context());
    for (std::size_t left = catchUps_.size(); left > 0; --left) {
        CatchUp waiting = std::move(catchUps_.front());
        catchUps_.pop_front();
        if (all || (lastId_ && waiting.through <= *lastId_))
            asio::post(waiting.executor, std::move(waiting.done));
        else
            catchUps_.push_back(std::move(waiting));
    }
}

// Connects and checks with a PING that Redis answers; the first time, reads
// the history; then reads on until the connection fails or is stopped.
asio::awaitable<SessionEnd> StreamReader::session() {
    assertOnLoop(session_.executor().context());
    std::string ping = pingCommand();
    SessionEnd end = co_await session_.open(std::move(ping), isPong, "PING");
    if (end.stopped) co_return end;
    if (end.established && !lastId_) {
        Result<> history = co_await readHistory();
        end.established = history.has_value() && !session_.stopped();
        if (!history) end.failure = history.error();
    }
    if (end.established) announce();
    session_.setUp(end.established);
    while (end.established) {
        Result<> read = co_await readOn();
        if (!read) {
            end.failure = read.error();
            break;
        }
    }
    session_.setUp(false);
    answerCatchUps(true);
    co_return session_.finish(end);
}

// Sends `command` and reads its reply, within the deadline already set.
asio::awaitable<Result<ReplyPtr>> StreamReader::ask(std::string command) {
    Result<> sent = co_await session_.link().write(std::move(command));
    if (!sent) co_return sent.error();
    Result<ReplyPtr> reply = co_await session_.link().readReply();
    co_return reply;
}

// The same within `bound`, then lifted. No reply in time, and an error
// reply, fail naming `commandName`.
asio::awaitable<Result<ReplyPtr>> StreamReader::askWithin(std::string command, std::string_view commandName,
                                                          std::chrono::milliseconds bound) {
    RedisLink& link = session_.link();
    link.expireAt(RedisLink::Clock::now() + bound);
    Result<ReplyPtr> reply = co_await ask(std::move(command));
    bool timedOut = link.timedOut();
    link.expireAt(RedisLink::Clock::time_point::max());
    if (!reply) {
        if (!timedOut) co_return reply;
        std::string noReply = std::string("no reply to ").append(commandName);
        co_return fail(noReply.append(" within ").append(formatPause(bound)));
    }
    if ((*reply)->type == REDIS_REPLY_ERROR)
        co_return fail(std::string(commandName).append(": ").append(replyText(**reply)));
    co_return reply;
}

// The newest entries the stream keeps, read newest first a page at a time
// (each page within the reply bound, however long the history), then
// delivered oldest first; an empty stream is read from its start.
asio::awaitable<Result<>> StreamReader::readHistory() {
    std::vector<ReplyPtr> pages;
    std::string end = "+";
    for (std::size_t left = history_; left > 0;) {
        std::size_t count = std::min(left, historyPage);
        Result<ReplyPtr> page = co_await readHistoryPage(end, count);
        if (!page) co_return page.error();
        std::size_t got = (*page)->elements;
        if (got != 0) end = "(" + std::string(replyText(*(*page)->element[got - 1]->element[0]));
        pages.push_back(std::move(*page));
        if (got < count) break;
        left -= got;
    }
    for (auto page = pages.rbegin(); page != pages.rend(); ++page) {
        redisReply& entries = **page;
        std::reverse(entries.element, entries.element + entries.elements);
        Result<> delivered = co_await deliverEntries(entries, true);
        if (!delivered) co_return delivered;
    }
    if (!lastId_) lastId_ = EventId{};
    co_return Result<>();
}

// One page of the history: an array of entries, each [id, fields].
asio::awaitable<Result<ReplyPtr>> StreamReader::readHistoryPage(const std::string& end, std::size_t count) {
    std::string command = historyCommand(end, count);
    Result<ReplyPtr> reply = co_await askWithin(std::move(command), "XREVRANGE", session_.timeouts().acknowledgement);
    if (!reply) co_return reply;
    const redisReply& entries = **reply;
    if (!isArray(entries)) co_return fail("unexpected reply to XREVRANGE");
    for (std::size_t i = 0; i < entries.elements; ++i)
        if (!isEntry(*entries.element[i])) co_return fail("unexpected entry in the stream");
    co_return reply;
}

// One XREAD from the last id delivered, and the entries it brings.
asio::awaitable<Result<>> StreamReader::readOn() {
    const RedisTimeouts& timeouts = session_.timeouts();
    std::string command = readCommand(timeouts.idlePing, *lastId_);
    Result<ReplyPtr> reply = co_await askWithin(std::move(command), "XREAD", timeouts.idlePing + timeouts.pingReply);
    if (!reply) co_return reply.error();
    const redisReply& streams = **reply;
    if (streams.type == REDIS_REPLY_NIL) co_return Result<>();  // nothing new within the block time
    // [[stream name, [entry, ...]]]
    if (!isArray(streams) || streams.elements != 1 || !isArray(*streams.element[0]) ||
        streams.element[0]->elements != 2 || !isArray(*streams.element[0]->element[1]))
        co_return fail("unexpected reply to XREAD");
    Result<> delivered = co_await deliverEntries(*streams.element[0]->element[1], false);
    co_return delivered;
}

// Each entry [id, [field, value, ...]] in turn, past the last id delivered.
// A text with a line break would split into "data:" lines of its own: such
// an entry (which no instance appends) is passed over, and so is one
// without a "data" field.
asio::awaitable<Result<>> StreamReader::deliverEntries(const redisReply& entries, bool history) {
    for (std::size_t i = 0; i < entries.elements; ++i) {
        const redisReply& entry = *entries.element[i];
        if (!isEntry(entry)) co_return fail("unexpected entry in the stream");
        std::string_view idText = replyText(*entry.element[0]);
        Result<EventId> id = parseEventId(idText);
        if (!id) co_return fail("an entry id that is not <ms>-<n>");
        if (lastId_ && *id <= *lastId_) continue;
        lastId_ = *id;
        std::optional<std::string_view> text = dataOf(*entry.element[1]);
        if (!text || text->find_first_of("\r\n") != std::string_view::npos) {
            logPrintf(LogLevel::warning, "Redis backplane: passed over entry %s, which has no one-line data field",
                      std::string(idText).c_str());
        } else {
            StreamEntry next{std::string(idText), std::string(*text), history};
            co_await deliver_(std::move(next));
        }
        answerCatchUps(false);
    }
    co_return Result<>();
}

void StreamReader::announce() {
    OutageLog& outage = session_.outage();
    const std::string& url = outage.url();
    std::string stream(backplaneStream), after = lastId_->text();
    outage.up(outage.wasUp() ? "Redis backplane: back on " + url + ", reading " + stream + " after " + after
                             : "Redis backplane: reading " + stream + " on " + url + " after " + after);
}

}  // namespace relay
