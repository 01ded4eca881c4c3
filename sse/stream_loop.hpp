#pragma once
// The open event streams of one event loop, served by the loop itself.
//
// Once its request has been handled, a stream is a small object owned by
// the loop its connection runs on: no coroutine, no timer and no buffer of
// its own. The loop writes each fanned-out batch of events to each of its
// idle streams with one non-blocking gather write; a stream whose write did
// not go out whole is busy until the rest has gone, and events fanned out
// meanwhile pass it by (at most once, never torn, never interleaved). With
// replay on, a stream keeps its position in the window (the last event it
// was written) instead: once a busy stream's write has drained it is written
// every retained event past it before it is idle again, and one that fell
// behind the whole window jumps to the oldest retained event. One
// timer per loop drives every stream's keep-alive grid, since all streams
// share one period: a queue ordered by due time gives the next tick. One
// readiness wait per stream notices the client's close.
//
// A client that stops reading costs only its own stream: the stream's send
// buffer is bounded (StreamLimits::sendBuffer), and a stream whose waiting
// write has had no byte taken for the stall limit is cut off with a reset,
// which frees its buffer at once. The keep-alive grid measures that limit:
// each tick of a busy stream counts as quiet unless its client took a byte
// since the last one, so the limit is rounded up to whole periods and a
// stream is ended within one period past it.
//
// Registration and removal go through the broker's hand-offs; the broker
// then calls start() or release() on the stream's loop. Everything else here
// runs on the loop's one thread only.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <sys/uio.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/intrusive/list.hpp>

#include "base/change_signal.hpp"
#include "base/loop_clock.hpp"
#include "base/loop_counters.hpp"
#include "sse/event_frame.hpp"
#include "sse/replay_window.hpp"
#include "sse/resume_rules.hpp"
#include "sse/stream_limits.hpp"
#include "sse/topic_index.hpp"
#include "http/exchange.hpp"

namespace relay {

class SseBroker;
class StreamLoop;

// What one loop counts of its streams, written by the loop's thread alone.
// A delivery is one event to one stream.
struct alignas(counterBlockAlignment) StreamCounters {
    LoopCounter connects;    // streams opened
    LoopCounter departures;  // streams freed
    LoopCounter deliveriesWritten;
    LoopCounter deliveriesSkipped;  // passed by: the stream was still writing
    LoopCounter stalledEnds;        // ended: the client took no byte of a waiting write for the stall limit
};

class Stream {
public:
    // `selectors`: the topics it reads, with topics on; none for all.
    Stream(StreamLoop& loop, DetachedStream detached, std::string_view lastEventId,
           std::vector<TopicSelector> selectors = {}, StreamEnd endsAt = streamNeverEnds);
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;

    StreamLoop& loop() const { return loop_; }
    // The last event id the client said it had; empty for none.
    std::string_view lastEventIdSent() const {
        return lastEventIdSent_ ? std::string_view(*lastEventIdSent_) : std::string_view();
    }

private:
    friend class StreamLoop;
    using Hook = boost::intrusive::list_member_hook<>;
    using Clock = LoopClock;
    // registering: handed to the broker, not yet taken; idle: waiting for
    // the next event; writing: a write is still going out; ended: the end
    // of the body has gone out and the sending side is shut, waiting for
    // the client to close; gone: the client left (or a write failed),
    // removal handed to the broker.
    enum class State : unsigned char { registering, idle, writing, ended, gone };

    Hook loopHook_;  // in the loop's streams, from open to free
    Hook tickHook_;  // in the loop's keep-alive queue while started and not gone
    StreamLoop& loop_;
    Socket socket_;
    Clock::time_point tickDue_;
    StreamEnd endsAt_;
    // The head of the reply and the greeting, until they have gone out.
    std::unique_ptr<std::string> opening_;
    // What is left of a write that did not go out whole: a batch of frames
    // shared with every other stream, or fixed bytes; `pendingSent_` of them
    // are gone.
    std::shared_ptr<const FrameBatch> pendingBatch_;
    std::string_view pendingFixed_;
    std::size_t pendingSent_ = 0;
    // With replay on: the sequence of the last event written (or going
    // out), its position in the window.
    std::uint64_t writtenThrough_ = 0;
    // With replay on, the limit its start gave it (StartPoint::passUpTo):
    // the events that reach its position go by unwritten while the resume
    // rules pass them over, up to the first they do not (see passOver).
    // Held apart: only a stream that started while its source still
    // brought events from before it has one.
    std::unique_ptr<const EventId> passUpTo_;
    std::unique_ptr<std::string> lastEventIdSent_;  // until the broker has taken it
    // With topics on, for a stream that chose topics: its place in the
    // loop's index, from open to free. None for a stream that reads all.
    std::unique_ptr<TopicIndex<Stream>::Subscription> subscription_;
    BodyFraming framing_;
    State state_ = State::registering;
    // One byte of flags, so that the stall's two counts fit beside them.
    bool tickHeld_ : 1 = false;     // a tick fell due while writing
    bool readWaiting_ : 1 = false;  // a wait for the client's close is pending
    bool writeWaiting_ : 1 = false; // a wait for room to write is pending
    bool removed_ : 1 = false;      // the broker took it off; the socket is closed
    bool lastChunkSent_ : 1 = false; // the end of the chunked body is written or going out
    // While a write waits: the keep-alive ticks since its client last took
    // a byte (the tick that saw it counts), and the bytes its socket held
    // unacknowledged at the last tick.
    std::uint8_t quietTicks_ = 0;
    std::uint32_t unackedAtTick_ = 0;
};

class StreamLoop {
public:
    using Clock = LoopClock;

    // `replaying`: events carry ids, and streams keep cursors. The keep-alive
    // grid runs on `clock`, which outlives the loop.
    StreamLoop(boost::asio::io_context& context, SseBroker& broker, std::size_t index, const Clock& clock,
               Clock::duration keepAlivePeriod, bool replaying = false, const StreamLimits& limits = {});
    // Frees the streams still open; only once the loop no longer runs.
    ~StreamLoop();
    StreamLoop(const StreamLoop&) = delete;
    StreamLoop& operator=(const StreamLoop&) = delete;

    boost::asio::io_context& context() const { return context_; }
    std::size_t index() const { return index_; }
    // Streams not yet freed, registered or not; read from any thread.
    std::size_t openStreams() const { return openStreams_.load(std::memory_order_relaxed); }
    // Notified each time openStreams() falls to zero. Set before the loop
    // runs; it outlives the loop.
    void setIdleSignal(ChangeSignal* signal) { idle_ = signal; }
    const StreamCounters& counters() const { return counters_; }

    // On this loop: takes the connection over as a stream and hands it to
    // the broker to register. The first keep-alive tick at or past `endsAt`
    // ends it cleanly, as endStreams() does.
    void open(DetachedStream detached, std::string_view lastEventId = {}, std::vector<TopicSelector> selectors = {},
              StreamEnd endsAt = streamNeverEnds);
    // With topics on: events go only to the streams that read their topic.
    // Set before the loop runs.
    void setTopics() { topics_ = true; }

    // Called on this loop by the broker task once it has taken the stream:
    // registered, it sends its head and greeting and starts its ticks;
    // removed, its connection closes and it is freed. With replay on, the
    // stream starts after event `point.after` of the window, as `view`
    // holds it.
    void start(Stream& stream);
    void start(Stream& stream, const StartPoint& point, const WindowView& view);
    void release(Stream& stream);

    // One fan-out on this loop: the batch to every idle stream; with replay
    // on, `view` is the window with the batch in it.
    void deliver(const std::shared_ptr<const FrameBatch>& batch, const WindowView& view = {});

    // Called on this loop by the broker task when the service stops: every
    // stream, and every one started later, ends its body cleanly once its
    // write in progress is out (the last chunk under chunked framing, the
    // close under HTTP/1.0) and waits for its client to close.
    void endStreams();
    // On this loop: streams not gone yet leave now (an idle one after its
    // end), whatever they are doing.
    void cutStreams();

private:

    using Streams = boost::intrusive::list<Stream, boost::intrusive::member_hook<Stream, Stream::Hook, &Stream::loopHook_>>;
    using TickQueue = boost::intrusive::list<Stream, boost::intrusive::member_hook<Stream, Stream::Hook, &Stream::tickHook_>>;

    // A batch, or a run of one topic's events in it, as this loop writes it
    // to its streams: the gather lists are built for the first stream of
    // each framing and shared by the others.
    struct Delivery {
        const std::shared_ptr<const FrameBatch>& batch;
        std::uint64_t first = 0, last = 0;  // sequences, with replay on
        std::size_t chunkedSize = 0, plainSize = 0;
        std::uint64_t written = 0, skipped = 0;  // streams
    };
    Delivery beginDelivery(const std::shared_ptr<const FrameBatch>& batch);
    void offer(Stream& stream, Delivery& delivery);
    void endDelivery(const Delivery& delivery);
    void deliverByTopic(const std::shared_ptr<const FrameBatch>& batch);
    bool sendBatch(Stream& stream, const std::shared_ptr<const FrameBatch>& batch, const std::vector<iovec>& parts,
                   std::size_t size);
    void sendFixed(Stream& stream, std::string_view bytes);
    void keepPending(Stream& stream, std::size_t sent);
    void onWritable(Stream& stream, boost::system::error_code ec);
    void finishWrite(Stream& stream);
    void passOver(Stream& stream, const FrameBatch& batch);
    void catchUp(Stream& stream);
    void writeRetained(Stream& stream);
    bool takesHere(Stream& stream, const EventFrame& frame);

    void endStream(Stream& stream);
    void shutSending(Stream& stream);
    bool clientTookBytes(Stream& stream);
    void endStalled(Stream& stream);

    void watchForClose(Stream& stream);
    void onReadable(Stream& stream, boost::system::error_code ec);
    void depart(Stream& stream);
    void freeIfDone(Stream& stream);

    void queueTick(Stream& stream);
    void armTicks();
    void onTicksDue();
    void takeTick(Stream& stream);

    boost::asio::io_context& context_;
    SseBroker& broker_;
    std::size_t index_;
    const Clock& clock_;
    Clock::duration period_;
    std::size_t sendBuffer_;
    // Quiet ticks that make a stall: enough that the write has waited for
    // the whole limit however soon after a tick it began.
    unsigned stallTicks_;
    // With topics on, the streams that read every topic come first, the
    // ones in topicIndex_ after them.
    Streams streams_;
    TopicIndex<Stream> topicIndex_;
    bool topics_ = false;
    TickQueue ticks_;
    boost::asio::steady_timer tickTimer_;  // set by clock_.wakeAt()
    bool tickTimerArmed_ = false;
    Clock::time_point tickTimerDue_;
    std::atomic<std::size_t> openStreams_{0};
    ChangeSignal* idle_ = nullptr;
    StreamCounters counters_;
    bool replaying_;
    WindowView window_;  // the newest this loop was handed, with replay on
    bool ending_ = false;  // endStreams() was called
    // Gather lists, reused from one write to the next.
    std::vector<iovec> chunkedParts_;
    std::vector<iovec> plainParts_;
    std::vector<iovec> pendingParts_;
    std::vector<iovec> retainedParts_;
};

}  // namespace relay
