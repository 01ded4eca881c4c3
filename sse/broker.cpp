#include "sse/broker.hpp"

#include <array>
#include <condition_variable>
#include <cstdlib>
#include <random>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/assert.hpp>

#include "base/loop_pool.hpp"
#include "sse/broker_stall.hpp"
#include "sse/stream_loop.hpp"
#include "base/failure_text.hpp"
#include "base/log.hpp"

namespace relay {

namespace asio = boost::asio;

namespace {

// Any client can send an id that is not retained, on every request.
LogLimiter unretainedResumeLines("events: Last-Event-ID not retained");

}  // namespace

// A broadcast() caller suspended while the queue is full; the broker task
// moves its frame into the queue as soon as there is room, in the callers'
// order.
struct SseBroker::WaitingSender {
    WaitingSender(std::shared_ptr<EventFrame> message, const asio::any_io_executor& executor)
        : frame(std::move(message)), wakeup(executor) {}
    std::shared_ptr<EventFrame> frame;  // stamped once queued, with replay on
    bool queued = false;
    Wakeup wakeup;
};

SseBroker::SseBroker(const std::vector<asio::io_context*>& loops, Clock::duration keepAlivePeriod,
                     Clock::duration stallLimit, std::size_t retainedEvents, ReplayBounds replayBounds,
                     const StreamLimits& streamLimits, const LoopClock& keepAliveClock)
    : home_(*loops.front()), wakeup_(home_.get_executor()), fanOutDone_(home_.get_executor()), stallLimit_(stallLimit) {
    BOOST_ASSERT(retainedEvents <= maxRetainedEvents);
    if (retainedEvents != 0) window_ = std::make_unique<ReplayWindow>(retainedEvents, processIdPrefix(), replayBounds);
    for (asio::io_context* context : loops)
        loops_.push_back({std::make_unique<StreamLoop>(*context, *this, loops_.size(), keepAliveClock, keepAlivePeriod,
                                                       window_ != nullptr, streamLimits)});
}

SseBroker::~SseBroker() = default;

std::unique_ptr<SseBroker> newSseBroker(const std::vector<asio::io_context*>& loops,
                                        SseBroker::Clock::duration keepAlivePeriod,
                                        SseBroker::Clock::duration stallLimit, std::size_t retainedEvents,
                                        ReplayBounds replayBounds, const StreamLimits& streamLimits,
                                        const LoopClock& keepAliveClock) {
    std::unique_ptr<SseBroker> broker(
        new SseBroker(loops, keepAlivePeriod, stallLimit, retainedEvents, replayBounds, streamLimits, keepAliveClock));
    broker->start();
    return broker;
}

// Without its task every stream and webhook would hang while /health still
// answers; a process that ends can at least be restarted.
void SseBroker::start() {
    asio::co_spawn(home_, run(), [](std::exception_ptr failure) {
        logLine(LogLevel::error, failure ? "broker: " + describeFailure(failure) : std::string("broker: task ended"));
        exitAfterLog(1);
    });
    stallWatch_ = std::jthread([this](std::stop_token stop) { watchForStall(stop); });
}

// Evidence that the process runs: every loop that has run the probe posted
// to it before is posted another at each look, and the probes run are
// counted. At most one probe waits on a loop, however long it is held.
// Shared with the probes, which a loop may run (or drop) after the broker.
struct SseBroker::StallProbes {
    explicit StallProbes(std::size_t loops) : posted(std::make_unique<std::atomic<bool>[]>(loops)) {}
    std::atomic<std::uint64_t> ran{0};
    std::unique_ptr<std::atomic<bool>[]> posted;
};

void SseBroker::postProbes(const std::shared_ptr<StallProbes>& probes) {
    for (std::size_t i = 0; i < loops_.size(); ++i) {
        if (probes->posted[i].exchange(true)) continue;
        asio::post(loops_[i].loop->context(), [probes, i] {
            probes->posted[i].store(false);
            probes->ran.fetch_add(1);
        });
    }
}

// On a thread of its own, since a stuck broker task may hold its loop's
// thread: looks four times per limit how long work has waited, counting
// only what broker_stall.hpp counts.
void SseBroker::watchForStall(std::stop_token stop) {
    const Clock::duration interval = stallLimit_ / 4;
    auto probes = std::make_shared<StallProbes>(loops_.size());
    postProbes(probes);
    std::uint64_t ranBefore = 0;
    LogWriteTime logBefore = logWriteTime();
    Clock::time_point previous = Clock::now();
    Clock::duration stall{0};
    std::mutex idle;
    std::condition_variable_any nap;
    std::unique_lock napping(idle);
    while (!nap.wait_for(napping, stop, interval, [&] { return stop.stop_requested(); })) {
        // Read before the clock: what moved after it belongs to the next look.
        std::uint64_t ran = probes->ran.load();
        LogWriteTime log = logWriteTime();
        std::unique_lock lock(exchangeMutex_);
        Clock::time_point now = Clock::now();
        StallLook look{.sincePrevious = now - previous,
                       .waited = workWaiting() ? std::optional(now - waitingSince_) : std::nullopt,
                       .processRan = loops_.size() == 1 || ran != ranBefore,
                       .logHeld = log.ended - logBefore.ended,
                       .logWriteUnderWay = log.underWay != 0};
        stall = nextStall(stall, look, interval);
        if (stall > stallLimit_) {
            logPrintf(LogLevel::error, "broker: work waiting for over %lld ms and none taken; exiting",
                      static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(stallLimit_).count()));
            exitAfterLog(1);
        }
        lock.unlock();
        previous = now;
        ranBefore = ran;
        logBefore = log;
        postProbes(probes);
    }
}

bool SseBroker::workWaiting() const {
    return !arrivals_.empty() || !departures_.empty() || !messages_.empty() || !waitingSenders_.empty() ||
           endRequested_;
}

// The wait is counted from the first piece of work queued while none waited,
// and from each take after that.
void SseBroker::noteWorkArriving() {
    if (!workWaiting()) waitingSince_ = Clock::now();
}

std::size_t SseBroker::openStreams() const {
    std::size_t open = 0;
    for (const LoopEntry& entry : loops_) open += entry.loop->openStreams();
    return open;
}

void SseBroker::setIdleSignal(ChangeSignal* signal) {
    for (const LoopEntry& entry : loops_) entry.loop->setIdleSignal(signal);
}

BrokerCounts SseBroker::counts() const {
    BrokerCounts counts;
    for (const LoopEntry& entry : loops_) {
        const StreamCounters& loop = entry.loop->counters();
        counts.openStreams += entry.loop->openStreams();
        counts.connects += loop.connects.read();
        counts.departures += loop.departures.read();
        counts.deliveriesWritten += loop.deliveriesWritten.read();
        counts.deliveriesSkipped += loop.deliveriesSkipped.read();
        counts.streamsStalled += loop.stalledEnds.read();
    }
    counts.eventsFannedOut = eventsFannedOut_.read();
    counts.queueWaits = queueWaits_.read();
    counts.resumes = resumes_.read();
    counts.resumesUnretained = resumesUnretained_.read();
    return counts;
}

std::optional<ReplayWindow::Retained> SseBroker::replayRetained() const {
    if (!window_) return std::nullopt;
    return window_->retained();
}

// With replay on, the frame takes its sequence (and its id, unless given)
// where it takes its place in the queue, whose order is the order every
// stream sees.
void SseBroker::queueMessage(std::shared_ptr<EventFrame> frame) {
    if (window_) {
        if (frame->idStamped()) frame->place(++lastSequence_);
        else frame->stamp(window_->idPrefix(), ++lastSequence_);
    }
    messages_.push_back(std::move(frame));
}

asio::awaitable<void> SseBroker::broadcast(std::string text, std::optional<GivenId> given) {
    auto frame = window_ ? std::make_shared<EventFrame>(text, EventFrame::IdRoom{}) : std::make_shared<EventFrame>(text);
    if (window_ && given) frame->stampId(given->id);
    if (topics_) frame->setTopic(text, eventTopic(text));
    // Fetched up front: co_await inside the sender's initializer below is
    // where g++ 12 destroys a temporary twice.
    asio::any_io_executor executor = co_await asio::this_coro::executor;
    std::unique_lock lock(exchangeMutex_);
    // The broker task would take this text and hand it to no stream. Done
    // here rather than on its turn, a caller does not wait behind the other
    // work of the broker's loop for a queue that only fills because the
    // broker task has not run yet.
    if (nothingToReach()) {
        dropUnreachable();
        co_return;
    }
    noteWorkArriving();
    if (waitingSenders_.empty() && messages_.size() < messageQueueCapacity) {
        queueMessage(std::move(frame));
        bool wake = std::exchange(brokerWaiting_, false);
        lock.unlock();
        if (wake) wakeup_.ring();
        co_return;
    }
    WaitingSender sender(std::move(frame), executor);
    waitingSenders_.push_back(&sender);
    queueWaits_.add();
    lock.unlock();
    for (;;) {
        co_await sender.wakeup.wait();
        std::lock_guard relock(exchangeMutex_);
        if (sender.queued) co_return;
    }
}

void SseBroker::endStreams() {
    bool wake;
    {
        std::lock_guard lock(exchangeMutex_);
        noteWorkArriving();
        endRequested_ = true;
        wake = std::exchange(brokerWaiting_, false);
    }
    if (wake) wakeup_.ring();
}

void SseBroker::cutStreams() {
    onEveryLoop([](StreamLoop& loop) { loop.cutStreams(); });
}

template <class Step>
void SseBroker::onEveryLoop(Step step) {
    for (LoopEntry& entry : loops_) asio::post(entry.loop->context(), [loop = entry.loop.get(), step] { step(*loop); });
}

void SseBroker::setTopics() {
    topics_ = true;
    for (LoopEntry& entry : loops_) entry.loop->setTopics();
}

Result<void> SseBroker::openStream(DetachedStream detached, std::string_view lastEventId,
                                   std::vector<TopicSelector> selectors, StreamEnd endsAt) {
    asio::io_context& home = detached.socket.get_executor().context();
    LoopEntry* entry = entryForLoop(loops_, home, [](const LoopEntry& entry) { return &entry.loop->context(); });
    // A connection on a loop the broker was not given: nothing can serve it.
    if (!entry) return fail("stream on an unknown event loop");
    entry->loop->open(std::move(detached), window_ ? lastEventId : std::string_view(),
                      topics_ ? std::move(selectors) : std::vector<TopicSelector>(), endsAt);
    return {};
}

void SseBroker::registerStream(Stream& stream) {
    assertOnLoop(stream.loop().context());
    handOff(arrivals_, stream);
}

void SseBroker::removeStream(Stream& stream) {
    assertOnLoop(stream.loop().context());
    handOff(departures_, stream);
}

void SseBroker::handOff(std::deque<Stream*>& point, Stream& stream) {
    bool wake;
    {
        std::lock_guard lock(exchangeMutex_);
        noteWorkArriving();
        point.push_back(&stream);
        wake = std::exchange(brokerWaiting_, false);
    }
    if (wake) wakeup_.ring();
}

asio::awaitable<void> SseBroker::run() {
    for (;;) {
        std::optional<Work> work = takeWork();
        if (!work) {
            co_await wakeup_.wait();
            continue;
        }
        switch (work->source) {
            case Work::Source::arrival: addStream(*work->stream); break;
            case Work::Source::departure: dropStream(*work->stream); break;
            case Work::Source::messages: co_await fanOut(std::move(work->batch)); break;
            // Posted behind every fan-out and every start already posted to each loop.
            case Work::Source::ending: onEveryLoop([](StreamLoop& loop) { loop.endStreams(); }); break;
        }
    }
}

// Takes the next piece of work from one of the three points of exchange;
// with none ready, marks the broker task as about to wait. No source has priority: the
// choice among the ready ones is random. Messages are taken all at once, in
// queue order, as one batch: one lock for the lot keeps the broker task off
// a lock that every webhook caller takes. Their slots come free at once.
std::optional<SseBroker::Work> SseBroker::takeWork() {
    thread_local std::minstd_rand pick(std::random_device{}());
    std::lock_guard lock(exchangeMutex_);
    // The end comes after every message queued before it.
    if (endRequested_ && messages_.empty() && waitingSenders_.empty()) {
        endRequested_ = false;
        waitingSince_ = Clock::now();
        return Work{Work::Source::ending, nullptr, nullptr};
    }
    std::array<Work::Source, 3> ready;
    std::size_t readyCount = 0;
    if (!arrivals_.empty()) ready[readyCount++] = Work::Source::arrival;
    if (!departures_.empty()) ready[readyCount++] = Work::Source::departure;
    if (!messages_.empty()) ready[readyCount++] = Work::Source::messages;
    // The previous piece of work was handled before this call.
    brokerHandling_ = readyCount != 0;
    if (readyCount == 0) {
        brokerWaiting_ = true;
        return std::nullopt;
    }

    waitingSince_ = Clock::now();
    Work work{ready[readyCount == 1 ? 0 : pick() % readyCount], nullptr, nullptr};
    switch (work.source) {
        case Work::Source::arrival:
            work.stream = arrivals_.front();
            arrivals_.pop_front();
            break;
        case Work::Source::departure:
            work.stream = departures_.front();
            departures_.pop_front();
            break;
        case Work::Source::ending:
            break;
        case Work::Source::messages:
            work.batch = std::make_shared<const FrameBatch>(std::make_move_iterator(messages_.begin()),
                                                             std::make_move_iterator(messages_.end()));
            messages_.clear();
            admitWaitingSenders();
            break;
    }
    return work;
}

// The longest-waiting broadcast() callers get the free slots. Each admitted
// caller re-takes exchangeMutex_ before it looks at `queued`, so it outlives
// its ring.
void SseBroker::admitWaitingSenders() {
    while (!waitingSenders_.empty() && messages_.size() < messageQueueCapacity) {
        WaitingSender* sender = waitingSenders_.front();
        waitingSenders_.pop_front();
        queueMessage(std::move(sender->frame));
        sender->queued = true;
        sender->wakeup.ring();
    }
}

// Between two pieces of work the broker task touches neither the count nor
// the queue, and what it last wrote is published by its release of the lock.
// With replay on every text reaches the window, streams or none.
bool SseBroker::nothingToReach() const { return !window_ && !brokerHandling_ && registered_ == 0; }

// What the broker task does with texts taken while no stream is registered,
// waiting callers' texts included: they reach no one.
void SseBroker::dropUnreachable() {
    messages_.clear();
    while (!waitingSenders_.empty()) {
        WaitingSender* sender = waitingSenders_.front();
        waitingSenders_.pop_front();
        sender->queued = true;
        sender->wakeup.ring();
    }
}

void SseBroker::addStream(Stream& stream) {
    assertOnLoop(home_);
    StreamLoop& loop = stream.loop();
    ++loops_[loop.index()].registered;
    ++registered_;
    logPrintf("New SSE client connected. Total: %zu", registered_);
    if (!window_) {
        asio::post(loop.context(), [&loop, &stream] { loop.start(stream); });
        return;
    }
    // Here, in the broker's one order: every batch fanned out before has
    // reached the window, every later one reaches the stream's loop after
    // its start.
    // Events past the age bound go first: a resume never brings them.
    window_->dropExpired(Clock::now());
    StartPoint resume = rules_->startPoint(*window_, stream.lastEventIdSent());
    WindowView view = window_->view();
    if (!stream.lastEventIdSent().empty()) resumes_.add();
    if (!resume.known) {
        resumesUnretained_.add();
        logLimited(unretainedResumeLines, "events: Last-Event-ID \"%s\" is not retained; replaying all %llu retained events",
                   escapeForLog(stream.lastEventIdSent()).c_str(),
                   static_cast<unsigned long long>(view.newest() - view.oldest() + 1));
    }
    asio::post(loop.context(), [&loop, &stream, resume, view = std::move(view)] { loop.start(stream, resume, view); });
}

void SseBroker::dropStream(Stream& stream) {
    assertOnLoop(home_);
    StreamLoop& loop = stream.loop();
    --loops_[loop.index()].registered;
    --registered_;
    logPrintf("SSE client disconnected. Total: %zu", registered_);
    asio::post(loop.context(), [&loop, &stream] { loop.release(stream); });
}

// Every event loop with registered streams writes the batch to its own, in
// parallel, while the broker task waits for all of them. Nothing is
// registered or removed meanwhile, so the batch reaches exactly the streams
// registered when it was taken, and the next piece of work is taken only after
// this one. A loop runs the start of a stream the broker registered before
// this batch ahead of the batch: posts to one loop run in order.
asio::awaitable<void> SseBroker::fanOut(std::shared_ptr<const FrameBatch> batch) {
    assertOnLoop(home_);
    eventsFannedOut_.add(batch->size());
    WindowView view;
    if (window_) {
        window_->append(*batch);
        view = window_->view();
    }
    std::size_t tasks = 0;
    for (const LoopEntry& entry : loops_) tasks += entry.registered != 0;
    if (tasks == 0) co_return;
    fanOutTasksLeft_.store(tasks);
    for (const LoopEntry& entry : loops_) {
        if (entry.registered == 0) continue;
        asio::post(entry.loop->context(), [this, loop = entry.loop.get(), batch, view] {
            loop->deliver(batch, view);
            if (fanOutTasksLeft_.fetch_sub(1) == 1) fanOutDone_.ring();
        });
    }
    while (fanOutTasksLeft_.load() != 0) co_await fanOutDone_.wait();
}

}  // namespace relay
