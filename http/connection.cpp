#include "http/connection.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>

#include "base/asio_tuple.hpp"
#include "base/log.hpp"
#include "http/date.hpp"
#include "http/error_reply.hpp"

namespace relay {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

// Reads grow the buffer by this much at a time.
constexpr std::size_t readChunk = 4096;
constexpr std::size_t firstHeaderRead = 512;
// A body that no handler read is skipped up to this size to keep the
// connection; past it the connection is closed instead.
constexpr std::uint64_t maxSkippedBody = 256 * 1024;
// A connection closed by the server keeps reading (and dropping) what the
// client still sends for this long, so that the client reads the reply
// instead of a reset.
constexpr auto lingerTime = std::chrono::milliseconds(500);
constexpr std::uint64_t maxLingerBytes = 4 * 1024 * 1024;

constexpr std::string_view continueLine = "HTTP/1.1 100 Continue\r\n\r\n";

// Offset just past the blank line ending the header (LF LF or LF CR LF), if
// the buffer holds one; `from` skips what an earlier call already searched.
std::optional<std::size_t> findHeaderEnd(std::string_view text, std::size_t from) {
    for (std::size_t at = text.find('\n', from); at != std::string_view::npos; at = text.find('\n', at + 1)) {
        if (at + 1 < text.size() && text[at + 1] == '\n') return at + 2;
        if (at + 2 < text.size() && text[at + 1] == '\r' && text[at + 2] == '\n') return at + 3;
    }
    return std::nullopt;
}

// A failed body read as the log gives it, prefixed like every failure the
// HTTP layer describes.
std::string describeReadError(const error_code& ec) {
    if (ec == asio::error::eof || ec == http::error::partial_message) return "http: unexpected EOF";
    if (ec == http::error::body_limit) return "http: request body too large";
    return "http: " + reasonForLog(ec);
}

}  // namespace

// ---- Exchange: the handler's view, forwarded to its connection.

const std::string& Exchange::method() const { return connection_.parser_->method(); }
http::verb Exchange::verb() const { return connection_.parser_->verb(); }
const std::string& Exchange::target() const { return connection_.parser_->target(); }
unsigned Exchange::version() const { return connection_.parser_->version(); }
unsigned Exchange::status() const { return fixed_ ? fixed_->status() : response_.result_int(); }
const std::string& Exchange::origin() const { return connection_.parser_->origin(); }
const std::string& Exchange::authorization() const { return connection_.parser_->authorization(); }
const std::string& Exchange::hubSignature() const { return connection_.parser_->hubSignature(); }
unsigned Exchange::authorizationFields() const { return connection_.parser_->authorizationFields(); }
unsigned Exchange::hubSignatureFields() const { return connection_.parser_->hubSignatureFields(); }
const DeliveryIdFields& Exchange::deliveryIdFields() const { return connection_.parser_->deliveryIdFields(); }
const std::string& Exchange::lastEventId() const { return connection_.parser_->lastEventId(); }
const std::string& Exchange::cookie() const { return connection_.parser_->cookie(); }

const std::string& Exchange::forwardedFor() const { return connection_.parser_->forwardedFor(); }

namespace {

std::string endpointText(const tcp::endpoint& remote) {
    std::string address = addressText(remote.address());
    if (address.find(':') != std::string::npos) address = "[" + address + "]";
    return address + ":" + std::to_string(remote.port());
}

}  // namespace

std::string Exchange::peer() const {
    error_code ec;
    tcp::endpoint remote = connection_.socket_.remote_endpoint(ec);
    if (ec) return "an unknown address (" + reasonForLog(ec) + ")";
    return endpointText(remote);
}

std::string Exchange::caller(const TrustedProxies& trusted) const {
    if (trusted.empty()) return peer();
    error_code ec;
    tcp::endpoint remote = connection_.socket_.remote_endpoint(ec);
    if (ec) return peer();
    std::optional<asio::ip::address> sender = forwardedSender(remote.address(), forwardedFor(), trusted);
    if (!sender) return endpointText(remote);
    return addressText(*sender) + " via " + endpointText(remote);
}

asio::awaitable<Result<std::string_view>> Exchange::readBody(std::size_t limit) {
    return connection_.readBody(limit);
}

DetachedStream Exchange::detachStream() {
    detached_ = true;
    return connection_.detachStream(response_);
}

bool Exchange::cutOff() const { return connection_.cut_ != Connection::Cut::none; }

void Exchange::closeAfterReply() { connection_.closeAfterReply_ = true; }

// ---- Connection.

// The socket never blocks: replies are first written without waiting.
Connection::Connection(Socket socket, const Handler& handler, ConnectionGroup& group)
    : socket_(std::move(socket)), handler_(handler), group_(group) {
    error_code ignored;
    socket_.non_blocking(true, ignored);
}

Connection::~Connection() { releaseHolding(); }

// Serves requests one after another until the connection ends or becomes a
// stream. The owning reference is held by this frame, unnamed. It joins its
// loop's group here, on the loop's thread, and leaves it as it is freed.
asio::awaitable<void> Connection::run(std::shared_ptr<Connection>) {
    assertOnLoop(socket_.get_executor().context());
    group_.members_.push_back(*this);
    for (;;) {
        // Winding down, a connection with no request begun ends here.
        if (group_.windingDown() && buffer_.size() == 0) co_return;
        parser_.emplace();
        continueSent_ = closeAfterReply_ = false;

        switch (co_await readHeader()) {
            case HeaderResult::closed:
                co_return;
            case HeaderResult::shed:
                letBuffersGo();
                co_await refuse(http::status::service_unavailable, "503 Service Unavailable");
                co_return;
            case HeaderResult::tooLarge:
                co_await refuse(http::status::request_header_fields_too_large, "431 Request Header Fields Too Large");
                co_return;
            case HeaderResult::malformed:  // HTTP versions other than 1.0 and 1.1 included
                co_await refuse(http::status::bad_request, "400 Bad Request");
                co_return;
            case HeaderResult::unsupportedCoding:
                co_await refuse(http::status::not_implemented, "501 Not Implemented");
                co_return;
            case HeaderResult::ready:
                break;
        }

        Exchange exchange(*this);
        co_await handler_(exchange);
        if (exchange.detached_) co_return;
        // Shed while its body was read: the handler's reply (of a body it
        // could not have) gives way to the reason.
        if (cut_ == Cut::shed) {
            letBuffersGo();
            co_await refuse(http::status::service_unavailable, "503 Service Unavailable");
        }
        if (cut_ != Cut::none) co_return;

        // A client waiting for "100 Continue" that never came may or may not
        // send its body, so the connection cannot be reused.
        if (bodyPending() && parser_->expectsContinue() && !continueSent_) closeAfterReply_ = true;
        bool keepAlive = parser_->keep_alive() && !closeAfterReply_ && !group_.windingDown();
        bool written = exchange.fixed_ ? co_await writeFixedReply(*exchange.fixed_, keepAlive)
                                       : co_await writeReply(exchange.response(), keepAlive);
        if (!written || cut_ != Cut::none) co_return;
        answeredOne_ = true;
        if (!keepAlive || (bodyPending() && co_await skipBody())) {
            if (cut_ == Cut::none) co_await lingeringClose();
            co_return;
        }
        // An idle connection keeps no large buffer from an earlier request.
        if (buffer_.size() == 0 && buffer_.capacity() > 2 * readChunk) buffer_.shrink_to_fit();
        if (body_.capacity() > 2 * readChunk) std::string().swap(body_);
        trackHolding(std::nullopt);
    }
}

// Drops a body no handler read; a failure (or too large a body) is returned.
asio::awaitable<error_code> Connection::skipBody() {
    parser_->setBodySink(nullptr, 0);
    return pumpBody(maxSkippedBody, Wait::skippedBody);
}

// The wait for the head starts at its first read: for the first byte of the
// connection or of the next request while nothing of it is in, for the rest
// of the head once a read has left it unfinished (from the previous reply,
// for a request pipelined behind it). A head that comes whole with its first
// bytes, as most do, waits for nothing more. The wait ends with the head,
// whatever it holds.
asio::awaitable<Connection::HeaderResult> Connection::readHeader() {
    std::size_t searched = 0;
    for (;;) {
        std::string_view text(static_cast<const char*>(buffer_.data().data()), buffer_.size());
        if (auto end = findHeaderEnd(text, searched)) {
            group_.stopWaiting(*this);
            if (*end > maxHeaderBytes) co_return HeaderResult::tooLarge;
            if (hasFoldedLine(text.substr(0, *end))) co_return HeaderResult::malformed;
            char* header = static_cast<char*>(buffer_.data().data());
            closeAfterReply_ = disregardLengthBesideTransferEncoding(header, *end);
            error_code ec;
            parser_->put(asio::buffer(header, *end), ec);
            if (ec || !parser_->is_header_done())
                co_return parser_->unsupportedCoding() ? HeaderResult::unsupportedCoding : HeaderResult::malformed;
            buffer_.consume(*end);
            parser_->eager(true);
            co_return HeaderResult::ready;
        }
        if (text.size() >= maxHeaderBytes) {
            group_.stopWaiting(*this);
            co_return HeaderResult::tooLarge;
        }
        std::optional<Wait> wait = waiting();
        if (!text.empty() && wait != Wait::head) {
            group_.await(*this, Wait::head);
        } else if (!wait) {
            group_.await(*this, answeredOne_ ? Wait::nextRequest : Wait::firstByte);
        }
        searched = text.size() >= 2 ? text.size() - 2 : 0;
        // Small first reads keep a stream's transient buffer small; a long
        // header then reads into all the room the buffer has grown to.
        std::size_t room = std::max<std::size_t>(firstHeaderRead, buffer_.capacity() - text.size());
        room = std::min(room, maxHeaderBytes - text.size());
        idle_ = text.empty();
        auto buffers = buffer_.prepare(room);
        trackHolding(waiting());
        if (cut_ != Cut::none) co_return cut_ == Cut::shed ? HeaderResult::shed : HeaderResult::closed;
        auto [ec, n] = co_await socket_.async_read_some(buffers, asTuple);
        idle_ = false;
        if (cut_ != Cut::none) co_return cut_ == Cut::shed ? HeaderResult::shed : HeaderResult::closed;
        if (ec) co_return HeaderResult::closed;
        buffer_.commit(n);
    }
}

// A protocol-level refusal: a plain-text reply, then the connection closes.
asio::awaitable<void> Connection::refuse(http::status status, std::string_view text) {
    Response response;
    writeErrorReply(response, status, text);
    response.version(11);
    if (co_await writeReply(response, false)) co_await lingeringClose();
}

ReplyFraming Connection::replyFraming(bool keepAlive) const {
    return {.version = parser_->version(), .keepAlive = keepAlive, .headOnly = parser_->verb() == http::verb::head};
}

asio::awaitable<bool> Connection::writeReply(Response& response, bool keepAlive) {
    const ReplyFraming framing = replyFraming(keepAlive);
    finishReply(response, framing, httpDate());
    const bool headOnly = framing.headOnly;
    http::response_serializer<http::string_body> serializer(response);
    serializer.split(headOnly);
    auto written = [&] { return headOnly ? serializer.is_header_done() : serializer.is_done(); };

    // What the socket takes at once goes out without waiting: a reply of a
    // few hundred bytes then leaves in one send, with no completion to run.
    error_code ec;
    bool full = false;
    while (!ec && !full && !written()) {
        serializer.next(ec, [&](error_code& writeError, const auto& buffers) {
            std::size_t sent = socket_.write_some(buffers, writeError);
            if (writeError == asio::error::would_block) {
                writeError = {};
                full = true;
            }
            serializer.consume(sent);
        });
    }
    if (ec) co_return false;
    if (written()) co_return true;
    // The rest as the socket drains, within the reply's deadline.
    group_.await(*this, Wait::reply);
    if (headOnly) {
        std::tie(ec, std::ignore) = co_await http::async_write_header(socket_, serializer, asTuple);
    } else {
        std::tie(ec, std::ignore) = co_await http::async_write(socket_, serializer, asTuple);
    }
    group_.stopWaiting(*this);
    co_return !ec;
}

// As writeReply: what the socket takes at once goes out without waiting.
asio::awaitable<bool> Connection::writeFixedReply(const FixedReply& reply, bool keepAlive) {
    // The frame's own copy of the Date: the loop's cached one moves on each
    // second, and a reply the socket does not take at once is finished later.
    std::array<char, 32> date;
    std::size_t dateLength = httpDate().copy(date.data(), date.size());
    auto pieces = reply.pieces(replyFraming(keepAlive), std::string_view(date.data(), dateLength));
    error_code ec;
    std::size_t sent = socket_.write_some(pieces, ec);
    if (ec == asio::error::would_block) ec = {};
    if (ec) co_return false;
    beast::buffers_suffix<decltype(pieces)> rest(pieces);
    rest.consume(sent);
    if (beast::buffer_bytes(rest) == 0) co_return true;
    group_.await(*this, Wait::reply);
    std::tie(ec, std::ignore) = co_await asio::async_write(socket_, rest, asTuple);
    group_.stopWaiting(*this);
    co_return !ec;
}

bool Connection::bodyPending() const { return parser_->is_header_done() && !parser_->is_done(); }

// Feeds body bytes to the parser, from the buffer and then the socket, until
// the message ends. A parse failure, a cut connection or more than
// `maxDropped` dropped bytes end it early with an error. The body's deadline
// (`wait`) runs from its first read, if one is needed, to its end.
asio::awaitable<error_code> Connection::pumpBody(std::uint64_t maxDropped, Wait wait) {
    for (;;) {
        // Checked first: a request without a body is done before any byte,
        // and what the buffer holds then belongs to the next request.
        if (parser_->is_done()) break;
        if (buffer_.size() > 0) {
            error_code ec;
            std::size_t used = parser_->put(buffer_.data(), ec);
            buffer_.consume(used);
            trackHolding(wait);
            if (cut_ != Cut::none) co_return asio::error::operation_aborted;
            if (ec && ec != http::error::need_more) co_return ec;
            if (parser_->is_done()) break;
        }
        if (parser_->droppedBodyBytes() > maxDropped) co_return http::error::body_limit;
        if (waiting() != wait) group_.await(*this, wait);
        auto buffers = buffer_.prepare(readChunk);
        trackHolding(wait);
        if (cut_ != Cut::none) co_return asio::error::operation_aborted;
        auto [ec, n] = co_await socket_.async_read_some(buffers, asTuple);
        // Cut while the bytes of this read were on their way: they are not taken.
        if (cut_ != Cut::none) co_return asio::error::operation_aborted;
        if (ec == asio::error::eof) {
            error_code eofError;
            parser_->put_eof(eofError);
            co_return eofError ? eofError : http::error::partial_message;
        }
        if (ec) co_return ec;
        buffer_.commit(n);
    }
    group_.stopWaiting(*this);
    co_return error_code{};
}

// The client may read the reply while this waits: nothing of its request is
// needed any more, nor counted.
asio::awaitable<void> Connection::lingeringClose() {
    group_.stopWaiting(*this);
    letBuffersGo();
    error_code ignored;
    socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
    asio::steady_timer deadline(socket_.get_executor(), lingerTime);
    deadline.async_wait([self = shared_from_this()](error_code ec) {
        error_code ignoredToo;
        if (!ec) self->socket_.cancel(ignoredToo);
    });
    std::uint64_t dropped = 0;
    std::array<char, readChunk> sink;
    while (dropped < maxLingerBytes) {
        auto [ec, n] = co_await socket_.async_read_some(asio::buffer(sink), asTuple);
        if (ec) break;
        dropped += n;
    }
    deadline.cancel();
    socket_.close(ignored);
}

asio::awaitable<Result<std::string_view>> Connection::readBody(std::size_t limit) {
    if (auto declared = parser_->content_length(); declared && *declared > limit) {
        closeAfterReply_ = true;
        co_return fail(describeReadError(http::error::body_limit));
    }
    if (bodyPending() && parser_->expectsContinue() && parser_->version() >= 11 && !continueSent_) {
        continueSent_ = true;
        group_.await(*this, Wait::body);
        auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(continueLine), asTuple);
        if (ec) {
            group_.stopWaiting(*this);
            closeAfterReply_ = true;
            co_return fail(describeReadError(ec));
        }
    }
    // The buffer of the last body is reused (a large one was let go once
    // its request was answered).
    body_.clear();
    parser_->setBodySink(&body_, limit);
    error_code ec = co_await pumpBody(0, Wait::body);
    parser_->setBodySink(nullptr, 0);
    if (ec) {
        group_.stopWaiting(*this);
        closeAfterReply_ = true;
        co_return fail(describeReadError(ec));
    }
    co_return std::string_view(body_);
}

// ---- Deadlines and memory.

// No reply and no log line: the connection closes, and its loop counts why.
void Connection::deadlinePassed(Wait wait) {
    group_.countDeadline(wait);
    cut(Cut::closed);
}

// A request begun and not yet answered is answered 503; a connection between
// requests, or one whose reply is going out, is closed.
void Connection::shed(std::optional<Wait> wait) {
    group_.stopWaiting(*this);
    cut(wait == Wait::head || wait == Wait::body ? Cut::shed : Cut::closed);
}

// Closing completes the pending wait (aborted) and fails any later one; a
// shed connection keeps its socket to answer, and what it waited for is
// cancelled. Either way the task sees `cut_` before it waits again, and its
// holding is let go at once: the buffers follow as the task ends.
void Connection::cut(Cut how) {
    cut_ = how;
    releaseHolding();
    error_code ignored;
    if (how == Cut::closed) {
        socket_.close(ignored);
    } else {
        socket_.cancel(ignored);
    }
}

// Growth past the budget's ceiling sheds this connection at once, as what
// it waits for (`during`) says; its reader sees `cut_` before it waits.
void Connection::trackHolding(std::optional<Wait> during) {
    if (cut_ != Cut::none) return;
    std::uint64_t holding = buffer_.capacity() + body_.capacity();
    if (holding == held_) return;
    bool within = group_.hold(static_cast<std::int64_t>(holding) - static_cast<std::int64_t>(held_));
    held_ = holding;
    if (within) return;
    group_.closes_.memory.add();
    shed(during);
}

void Connection::letBuffersGo() {
    buffer_.clear();
    buffer_.shrink_to_fit();
    std::string().swap(body_);
    trackHolding(std::nullopt);
}

void Connection::releaseHolding() {
    if (held_ == 0) return;
    group_.hold(-static_cast<std::int64_t>(held_));
    held_ = 0;
}

// ---- ConnectionGroup.

ConnectionGroup::ConnectionGroup(asio::io_context& loop, const RequestTimeouts& timeouts, RequestMemory* memory)
    : memory_(memory) {
    deadlines_.emplace(loop, timeouts);
    if (memory_) memory_->join(*this);
}

// What is still counted leaves the budget, and the connections left (freed
// when their loop is) no longer reach the group.
ConnectionGroup::~ConnectionGroup() {
    if (memory_) memory_->leave(*this);
    for (Connection& connection : members_) {
        if (memory_) memory_->change(-static_cast<std::int64_t>(connection.held_));
        connection.held_ = 0;
    }
    members_.clear();
}

void ConnectionGroup::await(Connection& connection, Wait wait) {
    if (deadlines_) deadlines_->start(connection, wait);
}

void ConnectionGroup::stopWaiting(Connection& connection) {
    if (deadlines_) deadlines_->stop(connection);
}

bool ConnectionGroup::hold(std::int64_t delta) { return !memory_ || memory_->change(delta); }

void ConnectionGroup::countDeadline(Wait wait) {
    switch (wait) {
        case Wait::firstByte:
        case Wait::head:
            closes_.headerTimeout.add();
            break;
        case Wait::body:
        case Wait::skippedBody:
            closes_.bodyTimeout.add();
            break;
        case Wait::nextRequest:
            closes_.idleTimeout.add();
            break;
        case Wait::reply:
            closes_.replyTimeout.add();
            break;
    }
}

// The connections that may be shed, largest holder first: those that wait
// for their client. One whose handler runs is about to let its bytes go,
// and its reply may tell of something done.
void ConnectionGroup::sortShedding() {
    shedding_.clear();
    for (Connection& connection : members_)
        if (connection.held_ > 0 && connection.waiting()) shedding_.push_back(&connection);
    std::sort(shedding_.begin(), shedding_.end(),
              [](const Connection* a, const Connection* b) { return a->held_ > b->held_; });
}

std::vector<std::uint64_t> ConnectionGroup::largest(std::uint64_t enough) {
    assertOwnLoop();
    sortShedding();
    std::vector<std::uint64_t> holdings;
    std::uint64_t sum = 0;
    for (const Connection* connection : shedding_) {
        if (sum >= enough) break;
        holdings.push_back(connection->held_);
        sum += connection->held_;
    }
    shedding_.clear();
    return holdings;
}

// Sorted again: what the connections hold has moved on since the report.
void ConnectionGroup::shed(std::size_t count) {
    assertOwnLoop();
    sortShedding();
    for (std::size_t index = 0; index < count && index < shedding_.size(); ++index) {
        closes_.memory.add();
        shedding_[index]->shed(shedding_[index]->waiting());
    }
    shedding_.clear();
}

// A connection waiting for a request has its read cancelled, and ends; one
// whose read has completed already goes on with the bytes it got.
void ConnectionGroup::windDown() {
    assertOwnLoop();
    markWindingDown();
    for (Connection& connection : members_) {
        error_code ignored;
        if (connection.idle_) connection.socket_.cancel(ignored);
    }
}

// Every wait of every connection completes, aborted, and each task ends.
void ConnectionGroup::cut() {
    assertOwnLoop();
    markWindingDown();
    for (Connection& connection : members_) {
        error_code ignored;
        connection.socket_.close(ignored);
    }
}

// The head of the reply as bytes, for the stream's owner to send with its
// first write. Nothing else of the request is kept.
DetachedStream Connection::detachStream(Response& response) {
    assertOnLoop(socket_.get_executor().context());
    group_.stopWaiting(*this);
    releaseHolding();
    const ReplyFraming reply = replyFraming(false);
    BodyFraming framing = reply.headOnly         ? BodyFraming::none
                          : reply.version >= 11 ? BodyFraming::chunked
                                                : BodyFraming::closeDelimited;
    response.version(reply.version);
    if (reply.version >= 11) {
        response.chunked(true);
    } else {
        response.erase(http::field::connection);
    }
    response.set(http::field::date, httpDate());

    return DetachedStream{std::move(socket_), serialised(response, true), framing};
}

}  // namespace relay
