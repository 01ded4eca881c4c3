#include "sse/stream_loop.hpp"

#include <cerrno>
#include <climits>
#include <cstring>
#include <limits>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <linux/sockios.h>

#include <boost/assert.hpp>

#include "base/loop_pool.hpp"
#include "base/log.hpp"
#include "base/result.hpp"
#include "sse/broker.hpp"

namespace relay {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

constexpr std::string_view greeting = "data: {\"type\":\"connected\"}\n\n";
constexpr std::string_view keepAliveComment = ": keep-alive\n\n";
// The same two blocks as chunks of their own.
constexpr std::string_view chunkedGreeting = "1c\r\ndata: {\"type\":\"connected\"}\n\n\r\n";
constexpr std::string_view chunkedKeepAlive = "e\r\n: keep-alive\n\n\r\n";
static_assert(greeting.size() == 0x1c && chunkedGreeting.substr(4, 0x1c) == greeting);
static_assert(keepAliveComment.size() == 0xe && chunkedKeepAlive.substr(3, 0xe) == keepAliveComment);
// The end of a chunked body: the last chunk, and no trailer.
constexpr std::string_view lastChunk = "0\r\n\r\n";
// Any client can hold many streams that do not read while events flow.
LogLimiter fellBehindLines("events: a stream fell behind the window");

// A batch is one gather write of one part per frame; the broker never takes
// more frames at once than its queue holds.
static_assert(messageQueueCapacity <= IOV_MAX, "a batch must fit one sendmsg");
// Retained events go out in gather writes of at most this many.
constexpr std::size_t maxRetainedPerWrite = IOV_MAX;

// What the client may send on an open stream is read and dropped, this much
// per wake at most, so that a client that floods cannot hold the loop.
constexpr std::size_t maxDrainPerWake = 64 * 1024;

// Sends what the socket takes now without waiting: the count sent (0 when
// its buffer is full), or the failure of the connection.
Result<std::size_t> sendNow(int fd, const iovec* parts, std::size_t count) {
    msghdr message{};
    message.msg_iov = const_cast<iovec*>(parts);
    message.msg_iovlen = count;
    for (;;) {
        ssize_t sent = ::sendmsg(fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent >= 0) return static_cast<std::size_t>(sent);
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return std::size_t{0};
        return fail(std::string("send: ") + std::strerror(errno));
    }
}

// Reads and drops what the client sent; true once it has closed or reset.
bool clientLeft(int fd) {
    char sink[4096];
    for (std::size_t drained = 0; drained < maxDrainPerWake;) {
        ssize_t n = ::recv(fd, sink, sizeof sink, MSG_DONTWAIT);
        if (n > 0) {
            drained += static_cast<std::size_t>(n);
            continue;
        }
        if (n == 0) return true;
        if (errno == EINTR) continue;
        return errno != EAGAIN && errno != EWOULDBLOCK;
    }
    return false;
}

// Appends the batch's bytes for `framing` to `parts`, less the first `skip`
// bytes; returns how many bytes the parts hold.
std::size_t gatherBatch(const FrameBatch& batch, BodyFraming framing, std::size_t skip, std::vector<iovec>& parts) {
    std::size_t size = 0;
    for (const SharedFrame& frame : batch) {
        std::string_view bytes = framing == BodyFraming::chunked ? frame->chunked() : frame->plain();
        if (skip >= bytes.size()) {
            skip -= bytes.size();
            continue;
        }
        bytes.remove_prefix(skip);
        skip = 0;
        parts.push_back(iovec{const_cast<char*>(bytes.data()), bytes.size()});
        size += bytes.size();
    }
    return size;
}

// The quiet ticks that make a waiting write stalled. The tick that counts
// first may fall just after the client's last byte: only the ticks after it
// each stand for a whole quiet period.
unsigned quietTicksForStall(StreamLoop::Clock::duration limit, StreamLoop::Clock::duration period) {
    auto periods = (std::max(limit, StreamLoop::Clock::duration(1)) + period - StreamLoop::Clock::duration(1)) / period;
    return static_cast<unsigned>(std::min<decltype(periods)>(periods + 1, std::numeric_limits<std::uint8_t>::max()));
}

// The bytes written to the socket that its peer has yet to acknowledge.
std::uint32_t unacknowledgedBytes(int fd) {
    int bytes = 0;
    if (::ioctl(fd, SIOCOUTQ, &bytes) != 0 || bytes < 0) return 0;
    return static_cast<std::uint32_t>(bytes);
}

// The first point of the stream's grid after `now`: ticks missed while
// busy are skipped, never made up.
StreamLoop::Clock::time_point nextGridPoint(StreamLoop::Clock::time_point due, StreamLoop::Clock::time_point now,
                                            StreamLoop::Clock::duration period) {
    return due + ((now - due) / period + 1) * period;
}

std::string openingBytes(DetachedStream& detached) {
    std::string bytes = std::move(detached.head);
    if (detached.framing == BodyFraming::chunked) bytes.append(chunkedGreeting);
    if (detached.framing == BodyFraming::closeDelimited) bytes.append(greeting);
    return bytes;
}

}  // namespace

Stream::Stream(StreamLoop& loop, DetachedStream detached, std::string_view lastEventId,
               std::vector<TopicSelector> selectors, StreamEnd endsAt)
    : loop_(loop),
      socket_(std::move(detached.socket)),
      endsAt_(endsAt),
      opening_(std::make_unique<std::string>(openingBytes(detached))),
      lastEventIdSent_(lastEventId.empty() ? nullptr : std::make_unique<std::string>(lastEventId)),
      subscription_(selectors.empty() ? nullptr
                                      : std::make_unique<TopicIndex<Stream>::Subscription>(*this, std::move(selectors))),
      framing_(detached.framing) {}

StreamLoop::StreamLoop(asio::io_context& context, SseBroker& broker, std::size_t index, const Clock& clock,
                       Clock::duration keepAlivePeriod, bool replaying, const StreamLimits& limits)
    : context_(context),
      broker_(broker),
      index_(index),
      clock_(clock),
      period_(keepAlivePeriod),
      sendBuffer_(std::min<std::size_t>(limits.sendBuffer, INT_MAX / 2)),
      stallTicks_(quietTicksForStall(limits.stallTimeout, keepAlivePeriod)),
      tickTimer_(context),
      replaying_(replaying) {}

StreamLoop::~StreamLoop() {
    ticks_.clear();
    streams_.clear_and_dispose([](Stream* stream) { delete stream; });
}

// ---- Arrival and departure.

void StreamLoop::open(DetachedStream detached, std::string_view lastEventId, std::vector<TopicSelector> selectors,
                      StreamEnd endsAt) {
    assertOnLoop(context_);
    auto* stream = new Stream(*this, std::move(detached), lastEventId, std::move(selectors), endsAt);
    // Set before the first byte of the stream goes out, and fixed from then
    // on: the kernel no longer grows it.
    if (sendBuffer_ != 0) {
        error_code ignored;
        stream->socket_.set_option(Socket::send_buffer_size(static_cast<int>(sendBuffer_)), ignored);
    }
    if (stream->subscription_) {
        topicIndex_.add(*stream->subscription_);
        streams_.push_back(*stream);
    } else if (topics_) {
        streams_.push_front(*stream);
    } else {
        streams_.push_back(*stream);
    }
    openStreams_.fetch_add(1, std::memory_order_relaxed);
    counters_.connects.add();
    broker_.registerStream(*stream);
}

void StreamLoop::start(Stream& stream) {
    assertOnLoop(context_);
    stream.state_ = Stream::State::idle;
    stream.tickDue_ = clock_.now() + period_;
    queueTick(stream);
    armTicks();
    watchForClose(stream);
    sendFixed(stream, *stream.opening_);
    if (stream.state_ == Stream::State::idle) stream.opening_.reset();
    if (ending_) endStream(stream);
}

// The greeting first, then what the stream has not had of the window.
void StreamLoop::start(Stream& stream, const StartPoint& point, const WindowView& view) {
    assertOnLoop(context_);
    BOOST_ASSERT(replaying_);
    window_ = view;
    if (point.passUpTo) stream.passUpTo_ = std::make_unique<const EventId>(*point.passUpTo);
    stream.lastEventIdSent_.reset();
    stream.writtenThrough_ = point.after;
    start(stream);
    catchUp(stream);
}

void StreamLoop::watchForClose(Stream& stream) {
    stream.readWaiting_ = true;
    stream.socket_.async_wait(Socket::wait_read, [this, &stream](error_code ec) {
        stream.readWaiting_ = false;
        onReadable(stream, ec);
    });
}

// ---- The end of every stream, when the service stops.

void StreamLoop::endStreams() {
    assertOnLoop(context_);
    ending_ = true;
    for (Stream& stream : streams_) endStream(stream);
}

// A stream still registering ends once it starts, one writing once its
// write is out; an idle one ends now. No keep-alive follows the end.
void StreamLoop::endStream(Stream& stream) {
    if (stream.state_ != Stream::State::idle) return;
    if (stream.tickHook_.is_linked()) ticks_.erase(ticks_.iterator_to(stream));
    if (stream.framing_ == BodyFraming::chunked && !stream.lastChunkSent_) {
        stream.lastChunkSent_ = true;
        sendFixed(stream, lastChunk);
        if (stream.state_ != Stream::State::idle) return;  // finishWrite comes back here
    }
    shutSending(stream);
}

// The client sees the end of the stream; its close, seen by the read wait,
// then removes the stream.
void StreamLoop::shutSending(Stream& stream) {
    stream.state_ = Stream::State::ended;
    error_code ignored;
    stream.socket_.shutdown(Socket::shutdown_send, ignored);
}

// An idle stream still gets its end first, should the cut come before
// endStreams() (the two reach a loop by different roads). One registering
// is left to end as it starts: its removal must follow its registration.
void StreamLoop::cutStreams() {
    assertOnLoop(context_);
    ending_ = true;
    for (Stream& stream : streams_) {
        endStream(stream);
        if (stream.state_ != Stream::State::registering) depart(stream);
    }
}

void StreamLoop::onReadable(Stream& stream, error_code ec) {
    if (stream.removed_) return freeIfDone(stream);
    if (stream.state_ == Stream::State::gone) return;
    if (ec || clientLeft(stream.socket_.native_handle())) return depart(stream);
    watchForClose(stream);
}

// The client left or a write failed: no further write is made (a socket
// that has seen its reset may never report writable again), and the broker
// is asked to remove the stream.
void StreamLoop::depart(Stream& stream) {
    if (stream.state_ == Stream::State::gone) return;
    stream.state_ = Stream::State::gone;
    if (stream.tickHook_.is_linked()) ticks_.erase(ticks_.iterator_to(stream));
    stream.pendingBatch_.reset();
    stream.opening_.reset();
    broker_.removeStream(stream);
}

void StreamLoop::release(Stream& stream) {
    assertOnLoop(context_);
    stream.removed_ = true;
    error_code ignored;
    stream.socket_.close(ignored);  // pending waits complete, aborted
    freeIfDone(stream);
}

void StreamLoop::freeIfDone(Stream& stream) {
    if (!stream.removed_ || stream.readWaiting_ || stream.writeWaiting_) return;
    streams_.erase(streams_.iterator_to(stream));
    if (stream.subscription_) topicIndex_.remove(*stream.subscription_);
    delete &stream;
    if (openStreams_.fetch_sub(1, std::memory_order_relaxed) == 1 && idle_) idle_->notify();
    counters_.departures.add();
    // A loop without streams gets no fan-outs: a view it kept would hold
    // events the window has long dropped. A stream's start brings a new one.
    if (streams_.empty()) window_ = WindowView();
}

// ---- Writes.

void StreamLoop::deliver(const std::shared_ptr<const FrameBatch>& batch, const WindowView& view) {
    assertOnLoop(context_);
    if (replaying_) window_ = view;
    if (topics_) return deliverByTopic(batch);
    Delivery delivery = beginDelivery(batch);
    for (Stream& stream : streams_) offer(stream, delivery);
    endDelivery(delivery);
}

// Each run of consecutive events of one topic goes to the streams that read
// every topic and to those the index finds for it, and touches no other: a
// batch of one topic is one run, written in one go as without topics.
void StreamLoop::deliverByTopic(const std::shared_ptr<const FrameBatch>& batch) {
    for (std::size_t begin = 0; begin < batch->size();) {
        const std::string_view topic = (*batch)[begin]->topic();
        std::size_t end = begin + 1;
        while (end < batch->size() && (*batch)[end]->topic() == topic) ++end;
        const std::shared_ptr<const FrameBatch> run =
            begin == 0 && end == batch->size()
                ? batch
                : std::make_shared<const FrameBatch>(batch->begin() + static_cast<std::ptrdiff_t>(begin),
                                                     batch->begin() + static_cast<std::ptrdiff_t>(end));
        Delivery delivery = beginDelivery(run);
        for (Stream& stream : streams_) {
            if (stream.subscription_) break;
            offer(stream, delivery);
        }
        topicIndex_.forEachTaking(topic, [this, &delivery](Stream& stream) { offer(stream, delivery); });
        endDelivery(delivery);
        begin = end;
    }
}

StreamLoop::Delivery StreamLoop::beginDelivery(const std::shared_ptr<const FrameBatch>& batch) {
    chunkedParts_.clear();
    plainParts_.clear();
    Delivery delivery{.batch = batch};
    if (replaying_) {
        delivery.first = batch->front()->sequence();
        delivery.last = batch->back()->sequence();
    }
    return delivery;
}

// Counted in the delivery and added once, so that a fan-out to many streams
// costs two counter writes.
void StreamLoop::endDelivery(const Delivery& delivery) {
    counters_.deliveriesWritten.add(delivery.written * delivery.batch->size());
    counters_.deliveriesSkipped.add(delivery.skipped * delivery.batch->size());
}

void StreamLoop::offer(Stream& stream, Delivery& delivery) {
    const std::shared_ptr<const FrameBatch>& batch = delivery.batch;
    if (!replaying_) {
        // A busy stream is passed by: at most once.
        if (stream.state_ == Stream::State::writing) ++delivery.skipped;
        if (stream.state_ != Stream::State::idle) return;
    } else {
        // A busy stream is not passed by: it is written the batch from
        // the window once its write drains (counted then). An idle one
        // that has had everything before the batch shares its gather
        // list; any other is written from the window.
        if (stream.passUpTo_ && stream.writtenThrough_ + 1 == delivery.first) passOver(stream, *batch);
        if (stream.state_ != Stream::State::idle) return;
        if (stream.writtenThrough_ + 1 != delivery.first) return catchUp(stream);
        stream.writtenThrough_ = delivery.last;
    }
    switch (stream.framing_) {
        case BodyFraming::chunked:
            if (chunkedParts_.empty()) delivery.chunkedSize = gatherBatch(*batch, BodyFraming::chunked, 0, chunkedParts_);
            delivery.written += sendBatch(stream, batch, chunkedParts_, delivery.chunkedSize);
            break;
        case BodyFraming::closeDelimited:
            if (plainParts_.empty())
                delivery.plainSize = gatherBatch(*batch, BodyFraming::closeDelimited, 0, plainParts_);
            delivery.written += sendBatch(stream, batch, plainParts_, delivery.plainSize);
            break;
        case BodyFraming::none:  // HEAD: the events are taken, and no byte goes out
            break;
    }
}

// Written whole, the stream is idle again at once: exactly a handler that
// took the events, wrote, flushed and waits again. True when the socket took
// the batch, whole or in part (the rest follows as it drains).
bool StreamLoop::sendBatch(Stream& stream, const std::shared_ptr<const FrameBatch>& batch,
                           const std::vector<iovec>& parts, std::size_t size) {
    Result<std::size_t> sent = sendNow(stream.socket_.native_handle(), parts.data(), parts.size());
    if (!sent) {
        depart(stream);
        return false;
    }
    if (*sent == size) return true;
    stream.pendingBatch_ = batch;
    keepPending(stream, *sent);
    return true;
}

void StreamLoop::sendFixed(Stream& stream, std::string_view bytes) {
    iovec part{const_cast<char*>(bytes.data()), bytes.size()};
    Result<std::size_t> sent = sendNow(stream.socket_.native_handle(), &part, 1);
    if (!sent) return depart(stream);
    if (*sent == bytes.size()) return;
    stream.pendingFixed_ = bytes;
    keepPending(stream, *sent);
}

// A write that begins waiting, or goes on, starts its quiet count anew: the
// socket woke it because its client took bytes.
void StreamLoop::keepPending(Stream& stream, std::size_t sent) {
    if (stream.state_ != Stream::State::writing || sent > stream.pendingSent_) stream.quietTicks_ = 0;
    stream.state_ = Stream::State::writing;
    stream.pendingSent_ = sent;
    stream.writeWaiting_ = true;
    stream.socket_.async_wait(Socket::wait_write, [this, &stream](error_code ec) {
        stream.writeWaiting_ = false;
        onWritable(stream, ec);
    });
}

void StreamLoop::onWritable(Stream& stream, error_code ec) {
    if (stream.removed_) return freeIfDone(stream);
    if (stream.state_ != Stream::State::writing) return;
    if (ec) return depart(stream);

    pendingParts_.clear();
    std::size_t left;
    if (stream.pendingBatch_) {
        left = gatherBatch(*stream.pendingBatch_, stream.framing_, stream.pendingSent_, pendingParts_);
    } else {
        std::string_view rest = stream.pendingFixed_.substr(stream.pendingSent_);
        pendingParts_.push_back(iovec{const_cast<char*>(rest.data()), rest.size()});
        left = rest.size();
    }
    Result<std::size_t> sent = sendNow(stream.socket_.native_handle(), pendingParts_.data(), pendingParts_.size());
    if (!sent) return depart(stream);
    if (*sent == left) return finishWrite(stream);
    keepPending(stream, stream.pendingSent_ + *sent);
}

// The stream waits again; a tick that fell due meanwhile is taken now.
// When the service stops, a stream behind the window is first written the
// rest (finishWrite comes back here), and ends once it has had all.
void StreamLoop::finishWrite(Stream& stream) {
    stream.state_ = Stream::State::idle;
    stream.pendingBatch_.reset();
    stream.pendingFixed_ = {};
    stream.opening_.reset();
    // Without replay a stream is never behind (its position and the empty
    // window's newest both stay 0), so catching up does nothing. After its
    // last chunk (at shutdown or at its end) nothing more is written.
    if (ending_ || stream.lastChunkSent_) {
        if (!stream.lastChunkSent_) catchUp(stream);
        if (stream.state_ == Stream::State::idle) endStream(stream);
        return;
    }
    if (stream.tickHeld_) {
        stream.tickHeld_ = false;
        takeTick(stream);
    }
    catchUp(stream);
}

// The stream is at the batch: its position moves past the events at the
// front that the resume rules pass over. The first they do not ends the
// passing for good.
void StreamLoop::passOver(Stream& stream, const FrameBatch& batch) {
    const ResumeRules& rules = broker_.resumeRules();
    for (const SharedFrame& frame : batch) {
        if (!rules.passesOver(*stream.passUpTo_, *frame)) {
            stream.passUpTo_.reset();
            return;
        }
        stream.writtenThrough_ = frame->sequence();
    }
}

// With replay on, an idle stream behind the window's newest event is written
// the rest, in order, until it has had all or its socket is full.
void StreamLoop::catchUp(Stream& stream) {
    while (stream.state_ == Stream::State::idle && stream.writtenThrough_ < window_.newest()) writeRetained(stream);
}

// One gather write of the retained events past the stream's position. A
// stream behind the whole window jumps to its oldest event: the events
// between are no longer anywhere to be had.
void StreamLoop::writeRetained(Stream& stream) {
    std::uint64_t from = stream.writtenThrough_ + 1;
    std::uint64_t oldest = window_.oldest();
    if (from < oldest) {
        std::string_view oldestId = window_.frame(oldest)->id();
        logLimited(fellBehindLines, "events: a stream fell %llu events behind the window; it resumes at %.*s",
                   static_cast<unsigned long long>(oldest - from), static_cast<int>(oldestId.size()), oldestId.data());
        counters_.deliveriesSkipped.add(oldest - from);
        from = oldest;
    }
    std::uint64_t to = std::min<std::uint64_t>(window_.newest(), from + maxRetainedPerWrite - 1);
    stream.writtenThrough_ = to;
    if (stream.framing_ == BodyFraming::none) {  // HEAD: nothing is written
        stream.writtenThrough_ = window_.newest();
        return;
    }
    auto batch = std::make_shared<FrameBatch>();
    batch->reserve(static_cast<std::size_t>(to - from + 1));
    for (std::uint64_t sequence = from; sequence <= to; ++sequence) {
        const SharedFrame& frame = window_.frame(sequence);
        if (stream.subscription_ && !takesHere(stream, *frame)) continue;
        batch->push_back(frame);
    }
    if (batch->empty()) return;
    retainedParts_.clear();
    std::size_t size = gatherBatch(*batch, stream.framing_, 0, retainedParts_);
    if (sendBatch(stream, batch, retainedParts_, size)) counters_.deliveriesWritten.add(batch->size());
}

// Whether a stream that chose topics is written `frame`, the next event at
// its position: the others' events pass it by, and so, as in passOver, do
// those of its own that the resume rules pass over, up to the first they do
// not. Its position reaches its own events only here once others' lay
// between them.
bool StreamLoop::takesHere(Stream& stream, const EventFrame& frame) {
    if (!selectsAny(stream.subscription_->selectors, frame.topic())) return false;
    if (!stream.passUpTo_) return true;
    if (broker_.resumeRules().passesOver(*stream.passUpTo_, frame)) return false;
    stream.passUpTo_.reset();
    return true;
}

// ---- Keep-alive ticks.

// Due times only grow along the queue: a stream is queued at its next
// tick, which lies at most one period ahead, so it goes at (or very near)
// the back.
void StreamLoop::queueTick(Stream& stream) {
    auto at = ticks_.end();
    while (at != ticks_.begin() && std::prev(at)->tickDue_ > stream.tickDue_) --at;
    ticks_.insert(at, stream);
}

void StreamLoop::armTicks() {
    if (ticks_.empty()) return;
    Clock::time_point due = ticks_.front().tickDue_;
    if (tickTimerArmed_ && tickTimerDue_ <= due) return;
    tickTimerArmed_ = true;
    tickTimerDue_ = due;
    tickTimer_.expires_at(clock_.wakeAt(due));
    tickTimer_.async_wait([this](error_code ec) {
        if (ec) return;  // re-armed for an earlier tick
        tickTimerArmed_ = false;
        onTicksDue();
    });
}

void StreamLoop::onTicksDue() {
    Clock::time_point now = clock_.now();
    while (!ticks_.empty() && ticks_.front().tickDue_ <= now) {
        Stream& stream = ticks_.front();
        ticks_.pop_front();
        stream.tickDue_ = nextGridPoint(stream.tickDue_, now, period_);
        queueTick(stream);
        takeTick(stream);  // may end the stream, which takes it off the queue
    }
    armTicks();
}

// Idle, the stream writes its keep-alive now; busy, it holds one tick for
// the end of its write, and counts it towards a stall.
void StreamLoop::takeTick(Stream& stream) {
    if (stream.state_ == Stream::State::writing) {
        stream.tickHeld_ = true;
        stream.quietTicks_ = clientTookBytes(stream) ? 1 : stream.quietTicks_ + 1;
        if (stream.quietTicks_ >= stallTicks_) endStalled(stream);
        return;
    }
    if (stream.state_ != Stream::State::idle) return;
    if (stream.endsAt_ != streamNeverEnds && std::chrono::system_clock::now() >= stream.endsAt_) return endStream(stream);
    if (stream.framing_ == BodyFraming::chunked) sendFixed(stream, chunkedKeepAlive);
    if (stream.framing_ == BodyFraming::closeDelimited) sendFixed(stream, keepAliveComment);
}

// ---- Stalled streams.

// The socket wakes a waiting write only once a third of its buffer is free,
// so a client that reads slowly may go on for long without a wake; and a
// send, even to a socket whose client takes nothing, may still add to the
// last packet queued. What the client took shows as fewer bytes waiting for
// its acknowledgement than at the last tick (only a wake adds to them, and
// that starts the count anew).
bool StreamLoop::clientTookBytes(Stream& stream) {
    std::uint32_t unacked = unacknowledgedBytes(stream.socket_.native_handle());
    bool took = unacked < stream.unackedAtTick_;
    stream.unackedAtTick_ = unacked;
    return took;
}

// The end of the body cannot be written (the socket is full), and a clean
// close would keep the unsent bytes until the client reads them or its
// connection times out: the close is a reset, which frees them at once.
// The stream then leaves as any other (the broker's removal, the log line).
void StreamLoop::endStalled(Stream& stream) {
    counters_.stalledEnds.add();
    error_code ignored;
    stream.socket_.set_option(Socket::linger(true, 0), ignored);
    depart(stream);
}

}  // namespace relay
