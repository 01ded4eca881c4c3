#pragma once
// The one place where messages are fanned out to the open event streams,
// and where streams are counted in and out. A single broker task (a
// coroutine on the first event loop, run by that loop's one thread) takes
// one piece of work at a time: a stream registering, a stream leaving, or
// the messages queued for broadcast, which every event loop with streams
// then writes to its own.
//
// The streams themselves are kept by their loops (stream_loop.hpp); the
// broker keeps only the counts. A stream counts as registered from the
// moment the broker task takes it until it takes its removal.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include "base/change_signal.hpp"
#include "base/loop_clock.hpp"
#include "base/loop_counters.hpp"
#include "base/result.hpp"
#include "sse/event_frame.hpp"
#include "sse/replay_window.hpp"
#include "sse/resume_rules.hpp"
#include "sse/stream_limits.hpp"
#include "sse/wakeup.hpp"
#include "http/exchange.hpp"

namespace relay {

class Stream;
class StreamLoop;

inline constexpr std::size_t messageQueueCapacity = 100;

// Work that waits this long with none taken (a text queued, a caller waiting
// for room, a stream waiting to register or to leave) means the broker task
// is stuck: the process logs it and exits with status 1, to be restarted,
// rather than go on answering /health while no event moves. Only time in
// which the process ran counts, and none that the log held a thread (see
// broker_stall.hpp).
inline constexpr std::chrono::milliseconds brokerStallLimit{10'000};

// What the broker and its loops have counted so far, summed over the loops
// when asked. A delivery is one event to one stream.
struct BrokerCounts {
    std::uint64_t openStreams = 0;
    std::uint64_t connects = 0;
    std::uint64_t departures = 0;
    std::uint64_t eventsFannedOut = 0;    // events taken from the queue for the streams
    std::uint64_t deliveriesWritten = 0;  // handed to a stream's socket
    std::uint64_t deliveriesSkipped = 0;  // passed a stream still busy writing
    std::uint64_t queueWaits = 0;         // broadcast() callers that waited for room
    std::uint64_t streamsStalled = 0;     // ended: their client took no byte of a waiting write for the limit
    // With replay on: streams opened with a Last-Event-ID, and of those the
    // ones whose id the window did not hold (everything retained replayed).
    std::uint64_t resumes = 0;
    std::uint64_t resumesUnretained = 0;
};

// An event's id from outside (the backplane's, the same on every instance).
struct GivenId {
    std::string id;
};

class SseBroker {
public:
    using Clock = std::chrono::steady_clock;

    ~SseBroker();
    SseBroker(const SseBroker&) = delete;
    SseBroker& operator=(const SseBroker&) = delete;

    // Queues `text` for every stream; suspends while the queue is full, and
    // returns once the text is queued. With no stream registered and the
    // broker task between two pieces of work, the text would be taken and
    // reach no stream: it is dropped at once, with whatever is queued before
    // it.
    //
    // With replay on, an event takes the next id of this process, unless
    // `given` names the id the backplane gave it (the same on every
    // instance; given ids must grow in the order they are broadcast).
    boost::asio::awaitable<void> broadcast(std::string text, std::optional<GivenId> given = std::nullopt);

    // On the connection's loop: the connection becomes a stream of that loop
    // and is handed to the broker to register. Fails (and the connection
    // closes) for a loop the broker was not made over. With replay on, a
    // stream that names the last event id it had (`lastEventId`, empty for
    // none) is first written every retained event after it, as the resume
    // rules place it. The stream ends cleanly at its first keep-alive tick
    // past `endsAt`.
    //
    // With topics on, a stream with `selectors` is written only the events
    // of the topics they take; one without reads every topic.
    Result<void> openStream(DetachedStream detached, std::string_view lastEventId = {},
                            std::vector<TopicSelector> selectors = {}, StreamEnd endsAt = streamNeverEnds);

    // With topics on, each event's topic is the "topic" member of its text
    // (http/topic.hpp's eventTopic; defaultTopic without one), whichever
    // instance built it, and each loop keeps its streams by topic. Set
    // before the loops run.
    void setTopics();
    bool topics() const { return topics_; }

    bool replaying() const { return window_ != nullptr; }
    // With replay on, where resuming streams start (the window's own rules
    // unless set). Set before the loops run; they outlive the broker. Read
    // from any loop.
    void setResumeRules(const ResumeRules& rules) { rules_ = &rules; }
    const ResumeRules& resumeRules() const { return *rules_; }

    // The hand-offs without buffer, called on a stream's loop. The stream
    // waits (it neither writes nor takes events) until the broker task takes
    // it; the broker then adds or removes it, logs the count and hands it
    // back to its loop.
    void registerStream(Stream& stream);
    void removeStream(Stream& stream);

    // When the service stops, from any thread: once the messages queued so
    // far have been fanned out, every stream ends its body cleanly (see
    // StreamLoop::endStreams) and leaves as its client closes; streams
    // opened later end as they start. cutStreams() removes the streams left
    // at once.
    void endStreams();
    void cutStreams();

    // Streams opened and not yet freed, on all loops; read from any thread.
    std::size_t openStreams() const;
    // Notified each time a loop's streams fall to zero, so whenever
    // openStreams() may have. Set before the loops run; it outlives the broker.
    void setIdleSignal(ChangeSignal* signal);

    // From any thread; each figure is read whole, the set is not one instant.
    BrokerCounts counts() const;

    // With replay on, what the window retains (as of its last change), from
    // any thread; none with replay off.
    std::optional<ReplayWindow::Retained> replayRetained() const;

private:
    friend std::unique_ptr<SseBroker> newSseBroker(const std::vector<boost::asio::io_context*>& loops,
                                                   Clock::duration keepAlivePeriod, Clock::duration stallLimit,
                                                   std::size_t retainedEvents, ReplayBounds replayBounds,
                                                   const StreamLimits& streamLimits,
                                                   const LoopClock& keepAliveClock);
    SseBroker(const std::vector<boost::asio::io_context*>& loops, Clock::duration keepAlivePeriod,
              Clock::duration stallLimit, std::size_t retainedEvents, ReplayBounds replayBounds,
              const StreamLimits& streamLimits, const LoopClock& keepAliveClock);
    void start();

    struct WaitingSender;
    struct LoopEntry {
        std::unique_ptr<StreamLoop> loop;
        std::size_t registered = 0;  // changed by the broker task only
    };
    struct Work {
        enum class Source { arrival, departure, messages, ending } source;
        Stream* stream = nullptr;
        std::shared_ptr<const FrameBatch> batch;
    };

    boost::asio::awaitable<void> run();
    std::optional<Work> takeWork();
    void admitWaitingSenders();  // with exchangeMutex_ held
    bool nothingToReach() const;  // with exchangeMutex_ held
    void dropUnreachable();       // with exchangeMutex_ held
    void noteWorkArriving();     // with exchangeMutex_ held, before it is queued
    void queueMessage(std::shared_ptr<EventFrame> frame);  // with exchangeMutex_ held
    bool workWaiting() const;    // with exchangeMutex_ held
    struct StallProbes;
    void watchForStall(std::stop_token stop);
    void postProbes(const std::shared_ptr<StallProbes>& probes);
    void handOff(std::deque<Stream*>& point, Stream& stream);
    void addStream(Stream& stream);
    void dropStream(Stream& stream);
    boost::asio::awaitable<void> fanOut(std::shared_ptr<const FrameBatch> batch);
    template <class Step>
    void onEveryLoop(Step step);

    std::vector<LoopEntry> loops_;
    boost::asio::io_context& home_;  // the loop the broker task runs on
    // Registered streams: changed by the broker task alone, and only while
    // it handles a piece of work.
    std::size_t registered_ = 0;
    // With replay on: the retained events, the broker task's own; loops
    // read them through the views handed to them.
    std::unique_ptr<ReplayWindow> window_;
    const ResumeRules* rules_ = &windowOrder;
    bool topics_ = false;

    // The three points of exchange, and what goes with them, under
    // exchangeMutex_.
    std::mutex exchangeMutex_;
    std::deque<Stream*> arrivals_;
    std::deque<Stream*> departures_;
    std::deque<SharedFrame> messages_;
    std::deque<WaitingSender*> waitingSenders_;
    bool endRequested_ = false;  // endStreams() was called, not yet taken
    bool brokerWaiting_ = false;   // the broker task waits for a ring
    bool brokerHandling_ = false;  // from taking a piece of work until the next take
    std::uint64_t lastSequence_ = 0;  // of the last event queued, with replay on
    Clock::time_point waitingSince_;  // work has waited since then, none taken
    Wakeup wakeup_;

    LoopCounter eventsFannedOut_;  // the broker task's own
    LoopCounter queueWaits_;       // written with exchangeMutex_ held
    LoopCounter resumes_;          // the broker task's own, as the two below
    LoopCounter resumesUnretained_;

    std::atomic<std::size_t> fanOutTasksLeft_{0};
    Wakeup fanOutDone_;

    Clock::duration stallLimit_;
    std::jthread stallWatch_;  // last: stopped and joined before the rest goes
};

// The one way to have a broker: made over `loops` with its task started.
// Streams may open on any of the loops (each run by one thread of its own);
// the broker task runs on the first. The task never ends by itself: should
// it fail all the same, the failure is logged and the process exits with
// status 1, and so does a broker task that takes no waiting work for
// `stallLimit`. The broker must outlive the running of every loop.
// `retainedEvents` (0..maxRetainedEvents) above 0 turns replay on: every
// event gets an id and the last `retainedEvents` (within `replayBounds`)
// are kept for resumes and for streams that fell behind. `streamLimits`
// bound what a stream whose client stops reading may hold (see StreamLimits).
// The streams' keep-alive grid runs on `keepAliveClock`, which outlives the
// broker: the steady clock, or a test's manual one.
std::unique_ptr<SseBroker> newSseBroker(const std::vector<boost::asio::io_context*>& loops,
                                        SseBroker::Clock::duration keepAlivePeriod,
                                        SseBroker::Clock::duration stallLimit = brokerStallLimit,
                                        std::size_t retainedEvents = 0, ReplayBounds replayBounds = {},
                                        const StreamLimits& streamLimits = {},
                                        const LoopClock& keepAliveClock = LoopClock::steady());

}  // namespace relay
