#include "worker.hpp"

#include <algorithm>
#include <cerrno>
#include <memory>
#include <sstream>
#include <vector>

#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "histogram.hpp"
#include "response_parser.hpp"
#include "support.hpp"

namespace loadclient {
namespace {

struct Stream {
    enum class State : std::uint8_t { waiting, connecting, open, closed };
    int fd = -1;
    State state = State::waiting;
    bool greeted = false;
    bool failed = false;
    bool broken = false;      // resuming: an event came that was not the next one
    // Highest sequence number received so far; 0 stands for none yet, which makes the resume check
    // start from the configured resume point.
    std::uint32_t lastSeq = 0;
    std::vector<std::uint64_t> seen;  // bit per sequence number, once events come
    ResponseParser parser{true};
};

struct Totals {
    std::uint64_t greeted = 0;
    std::uint64_t failed = 0;          // never got a greeting
    std::uint64_t closedLater = 0;     // greeted, then lost
    std::uint64_t deliveries = 0;
    std::uint64_t outOfOrder = 0;      // new, but older than one already received
    std::uint64_t duplicates = 0;      // received twice on one stream
    std::uint64_t unstamped = 0;       // events after the greeting without a stamp
    std::uint64_t gaps = 0;            // resuming: events that were not the next one
    std::uint64_t firstReceiptNs = 0;
    std::uint64_t lastReceiptNs = 0;
};

class Worker {
public:
    explicit Worker(const WorkerConfig& config)
        : config_(config),
          streams_(config.streams),
          perSeq_(config.maxSeq + 1, 0),
          greetedPerTarget_(config.targets.size(), 0),
          commands_(config.commandFd) {
        for (const auto& target : config.targets) hostHeaders_.push_back(hostHeader(target));
    }

    int run();

private:
    // Lives for one read. The refused flag need not last longer, since onReadable closes a refused
    // stream as soon as the parser returns.
    struct Sink {
        Worker& worker;
        Stream& stream;
        std::uint64_t now;
        bool refused = false;
        void onHead(int status) { refused = status != 200; }
        void onEvent(std::string_view data) {
            if (!refused) worker.onEvent(stream, data, now);
        }
        void onComment(std::string_view) {
            if (!refused) worker.markGreeted(stream);
        }
        void onComplete() {}
    };

    std::size_t targetOf(const Stream& stream) const {
        return (config_.firstStream + static_cast<std::size_t>(&stream - streams_.data())) % config_.targets.size();
    }
    void openMore();
    void onConnected(Stream& stream);
    void onReadable(Stream& stream);
    void onEvent(Stream& stream, std::string_view data, std::uint64_t now);
    void markGreeted(Stream& stream);
    void giveUp(Stream& stream);
    bool handleCommands();
    void reportReadyOnce();
    void checkExpected();
    std::uint32_t globalOf(const Stream& stream) const {
        return config_.firstStream + static_cast<std::uint32_t>(&stream - streams_.data());
    }
    std::uint64_t liveReaders() const;
    void checkResumeOrder(Stream& stream, std::uint32_t seq);
    std::uint64_t completeStreams() const;
    std::string request(const Stream& stream) const;
    std::string reportLine() const;

    std::size_t live() const { return totals_.greeted - totals_.closedLater; }
    // A greeted stream that is lost later stays in the greeted count, so this sum never falls and
    // can be compared with the number of streams.
    std::size_t settled() const { return totals_.greeted + totals_.failed; }

    WorkerConfig config_;
    // Sized once in the constructor and never resized: epoll holds pointers to the elements, and
    // targetOf does arithmetic on their addresses.
    std::vector<Stream> streams_;
    // Distinct streams that received each sequence number, indexed by the number itself; a maxSeq
    // of 1000 therefore needs 1001 entries.
    std::vector<std::uint32_t> perSeq_;
    std::vector<std::uint64_t> greetedPerTarget_;
    std::vector<std::string> hostHeaders_;
    Histogram latency_;
    Histogram clientDelay_;  // from epoll_wait's return to the read of the event
    Totals totals_;
    LineReader commands_;
    int epoll_ = -1;
    std::size_t nextToOpen_ = 0;
    std::size_t pending_ = 0;  // opened, not yet greeted or failed
    bool readySent_ = false;
    bool reportAsked_ = false;
    std::uint32_t expected_ = 0;
    // Starts true so that nothing is reported for sequence 0 before the first expect command.
    bool expectedDone_ = true;
    std::uint64_t startNs_ = 0;
    double markCpu_ = 0;
    std::uint64_t markNs_ = 0;
    std::uint64_t batchStartNs_ = 0;
};

// Tops up the connections in progress. With a connectBatch of 256 and 250 pending, up to 6 more
// start now; the rest wait for a later pass, after greetings or failures have freed places.
void Worker::openMore() {
    while (pending_ < config_.connectBatch && nextToOpen_ < streams_.size()) {
        Stream& stream = streams_[nextToOpen_];
        std::uint32_t global = config_.firstStream + static_cast<std::uint32_t>(nextToOpen_);
        ++nextToOpen_;
        sockaddr_in source = offsetAddress(config_.firstSource, global % config_.sources);
        stream.fd = startConnect(source, config_.targets[global % config_.targets.size()]);
        // An immediate failure never becomes pending, so it is counted here and not through
        // giveUp, which would lower pending_ for it.
        if (stream.fd < 0) {
            stream.state = Stream::State::closed;
            stream.failed = true;
            ++totals_.failed;
            continue;
        }
        stream.state = Stream::State::connecting;
        epoll_event event{};
        // A socket turns writable when its connect has finished, whether it succeeded or not.
        event.events = EPOLLOUT;
        event.data.ptr = &stream;
        epoll_ctl(epoll_, EPOLL_CTL_ADD, stream.fd, &event);
        ++pending_;
    }
}

void Worker::onConnected(Stream& stream) {
    int error = 0;
    socklen_t length = sizeof error;
    // Writability alone does not tell success from failure; SO_ERROR holds the outcome of the
    // connect.
    getsockopt(stream.fd, SOL_SOCKET, SO_ERROR, &error, &length);
    std::string text = request(stream);
    // No unsent remainder is kept, so a short write counts as a failure just like an error.
    if (error != 0 || ::write(stream.fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
        giveUp(stream);
        return;
    }
    stream.state = Stream::State::open;
    epoll_event event{};
    // Dropping EPOLLOUT matters: epoll is level-triggered here, and an idle writable socket would
    // wake the loop on each pass.
    event.events = EPOLLIN | EPOLLRDHUP;
    event.data.ptr = &stream;
    epoll_ctl(epoll_, EPOLL_CTL_MOD, stream.fd, &event);
}

std::string Worker::request(const Stream& stream) const {
    bool resuming = !config_.lastEventId.empty();
    std::string target = resuming && config_.resumeInQuery ? "/events?lastEventId=" + config_.lastEventId : "/events";
    if (config_.topics != 0) target = "/events?topic=t" + std::to_string(globalOf(stream) % config_.topics);
    std::string field = resuming && !config_.resumeInQuery ? "Last-Event-ID: " + config_.lastEventId + "\r\n" : "";
    return "GET " + target + " HTTP/1.1\r\nHost: " + hostHeaders_[targetOf(stream)] +
           "\r\nAccept: text/event-stream\r\nCache-Control: no-cache\r\n" + field + "\r\n";
}

void Worker::onReadable(Stream& stream) {
    // Shared by all streams, which works because one thread reads them in turn; the next read
    // overwrites it, so nothing may point into it for longer.
    static char buffer[1 << 16];
    ssize_t n = ::read(stream.fd, buffer, sizeof buffer);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    // Events that arrive in one read share this receipt time. Data beyond the buffer's 64 KiB
    // stays in the socket and raises another event.
    Sink sink{*this, stream, nowNs()};
    if (n > 0) {
        stream.parser.feed(std::string_view(buffer, static_cast<std::size_t>(n)), sink);
        if (!sink.refused && !stream.parser.failed() && !stream.parser.complete()) return;
    } else {
        // End of stream and hard read errors both land here. The parser is told before giveUp
        // discards it.
        stream.parser.feedEof(sink);
    }
    giveUp(stream);
}

void Worker::markGreeted(Stream& stream) {
    // Later comments call this again, so the check keeps the totals and pending_ from changing
    // twice for one stream.
    if (stream.greeted || stream.state == Stream::State::closed) return;
    stream.greeted = true;
    ++totals_.greeted;
    ++greetedPerTarget_[targetOf(stream)];
    --pending_;
}

void Worker::onEvent(Stream& stream, std::string_view data, std::uint64_t now) {
    // The first event on an ungreeted stream is taken as the greeting without looking for a stamp.
    // If a comment greeted the stream already, its first event is counted normally.
    if (!stream.greeted) {
        markGreeted(stream);
        return;
    }
    auto stamp = findEventStamp(data);
    if (!stamp) {
        ++totals_.unstamped;
        return;
    }
    // Posts from several connections may enter the server's queue in another
    // order than they were sent, so order is only counted, and each sequence
    // number is delivered at most once per stream.
    std::uint32_t seq = stamp->seq;
    // Guards both perSeq_ and the seen bits against an index past their end.
    if (seq >= perSeq_.size()) {
        ++totals_.unstamped;
        return;
    }
    // With 1001 sequence numbers this makes 1001 / 64 + 1 = 16 words; number 130 is then bit 2 of
    // word 2.
    if (stream.seen.empty()) stream.seen.resize(perSeq_.size() / 64 + 1);
    std::uint64_t bit = std::uint64_t{1} << (seq % 64);
    // Returning before the counts below keeps perSeq_ a count of distinct streams and repeats out
    // of the latency figures.
    if (stream.seen[seq / 64] & bit) {
        ++totals_.duplicates;
        stream.broken = true;
        return;
    }
    stream.seen[seq / 64] |= bit;
    // Must run before lastSeq moves, as it compares against the previous event.
    if (!config_.lastEventId.empty()) checkResumeOrder(stream, seq);
    if (seq < stream.lastSeq) ++totals_.outOfOrder;
    stream.lastSeq = std::max(stream.lastSeq, seq);
    ++totals_.deliveries;
    ++perSeq_[seq];
    // The subtraction is unsigned, so a stamp later than the local time would wrap to a huge
    // latency; it is recorded as 0.
    latency_.add(now > stamp->sentNs ? now - stamp->sentNs : 0);
    // Includes the time spent on streams handled earlier in the same batch.
    clientDelay_.add(now - batchStartNs_);
    if (totals_.firstReceiptNs == 0) totals_.firstReceiptNs = now;
    totals_.lastReceiptNs = now;
    if (seq == expected_) checkExpected();
}

// A resuming stream's events must run from just after the resume point up,
// one by one; once broken, the stream can no longer count as complete.
void Worker::checkResumeOrder(Stream& stream, std::uint32_t seq) {
    // With a resume point of 40 the first event must be 41. If 44 follows 42, that is one gap; 45
    // after it adds none, but the stream stays broken.
    std::uint32_t previous = stream.lastSeq ? stream.lastSeq : config_.resumeFromSeq;
    if (seq == previous + 1) return;
    ++totals_.gaps;
    stream.broken = true;
}

// Streams (still open) that got every event after the resume point up to the
// last one posted, in order, each once.
std::uint64_t Worker::completeStreams() const {
    if (config_.lastEventId.empty()) return 0;
    return static_cast<std::uint64_t>(std::count_if(streams_.begin(), streams_.end(), [this](const Stream& s) {
        return s.greeted && s.state != Stream::State::closed && !s.broken && s.lastSeq == config_.lastPostedSeq;
    }));
}

// Closes a stream for good: a failure before the greeting, or a loss after.
void Worker::giveUp(Stream& stream) {
    if (stream.state == Stream::State::closed) return;
    bool wasPending = !stream.greeted;
    stream.state = Stream::State::closed;
    if (stream.fd >= 0) {
        // A closed stream must leave the epoll set, and its state makes run() skip it from then
        // on.
        epoll_ctl(epoll_, EPOLL_CTL_DEL, stream.fd, nullptr);
        ::close(stream.fd);
        stream.fd = -1;
    }
    stream.parser = ResponseParser(true);  // gives its buffers back
    if (wasPending) {
        stream.failed = true;
        ++totals_.failed;
        --pending_;
    } else {
        ++totals_.closedLater;
        // Losing a stream lowers live(), which can settle the expected event: if 99 of 100 streams
        // had it and the last one closes, 99 now suffices. The loss must be counted first.
        checkExpected();
    }
}

// With topics, the live streams that read t0: the only ones events reach.
std::uint64_t Worker::liveReaders() const {
    if (config_.topics == 0) return live();
    return static_cast<std::uint64_t>(std::count_if(streams_.begin(), streams_.end(), [this](const Stream& s) {
        return s.greeted && s.state != Stream::State::closed && globalOf(s) % config_.topics == 0;
    }));
}

void Worker::checkExpected() {
    if (expectedDone_ || perSeq_[expected_] < liveReaders()) return;
    expectedDone_ = true;
    writeLine(config_.reportFd, "done " + std::to_string(expected_));
}

// Sends the line once, when all streams are settled or the greeting timeout has passed. In the
// late case the two numbers add up to less than the stream count, and opening continues.
void Worker::reportReadyOnce() {
    if (readySent_) return;
    bool allSettled = settled() == streams_.size();
    bool late = nowNs() - startNs_ > config_.greetTimeoutNs;
    if (!allSettled && !late) return;
    readySent_ = true;
    writeLine(config_.reportFd, "ready " + std::to_string(totals_.greeted) + " " + std::to_string(totals_.failed));
}

// False once the coordinator is gone or asked for the report.
bool Worker::handleCommands() {
    std::vector<std::string> lines;
    bool open = commands_.readLines(lines);
    for (const std::string& line : lines) {
        if (line == "mark") {
            markCpu_ = processCpuSeconds();
            markNs_ = nowNs();
        } else if (line.rfind("expect ", 0) == 0) {
            std::uint32_t seq = static_cast<std::uint32_t>(std::stoul(line.substr(7)));
            // An expect beyond maxSeq is dropped and gets no done line.
            if (seq >= perSeq_.size()) continue;
            expected_ = seq;
            expectedDone_ = false;
            // The event may have arrived before the command did, and then no later receipt would
            // trigger the check.
            checkExpected();
        } else if (line == "report") {
            reportAsked_ = true;
        }
    }
    return open && !reportAsked_;
}

std::string Worker::reportLine() const {
    std::ostringstream out;
    double cpu = processCpuSeconds() - markCpu_;
    std::uint64_t wall = markNs_ ? nowNs() - markNs_ : 0;
    out << "report " << totals_.greeted << ' ' << totals_.failed << ' ' << totals_.closedLater << ' '
        << totals_.deliveries << ' ' << totals_.outOfOrder << ' ' << totals_.duplicates << ' ' << totals_.unstamped << ' '
        << totals_.firstReceiptNs << ' ' << totals_.lastReceiptNs << ' ' << cpu << ' ' << wall << ' ' << totals_.gaps
        << ' ' << completeStreams() << ' ' << liveReaders() << '|'
        << latency_.serialize() << '|' << clientDelay_.serialize() << '|';
    for (std::uint64_t count : greetedPerTarget_) out << count << ' ';
    return out.str();
}

int Worker::run() {
    epoll_ = epoll_create1(EPOLL_CLOEXEC);
    epoll_event commandEvent{};
    commandEvent.events = EPOLLIN;
    // The null pointer tells the command pipe apart from streams in the event loop.
    commandEvent.data.ptr = nullptr;
    epoll_ctl(epoll_, EPOLL_CTL_ADD, config_.commandFd, &commandEvent);
    startNs_ = nowNs();

    std::vector<epoll_event> events(1024);
    for (;;) {
        openMore();
        reportReadyOnce();
        // Until the ready line is sent, waking each 100 ms lets the greeting timeout be noticed
        // even when no socket has an event; afterwards the wait has no limit.
        int count = epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), readySent_ ? -1 : 100);
        // An interrupted wait leaves count at -1, so the loop below does nothing and the next pass
        // begins.
        if (count < 0 && errno != EINTR) return 1;
        batchStartNs_ = nowNs();
        for (int i = 0; i < count; ++i) {
            auto* stream = static_cast<Stream*>(events[i].data.ptr);
            if (!stream) {
                if (handleCommands()) continue;
                // The report covers what was handled up to here; later events of this batch are
                // left out. If the coordinator went away without asking, the worker exits with 0
                // and writes no report.
                if (reportAsked_) writeLine(config_.reportFd, reportLine());
                return 0;
            }
            if (stream->state == Stream::State::connecting) {
                onConnected(*stream);
            } else if (stream->state == Stream::State::open) {
                onReadable(*stream);
            }
        }
    }
}

}  // namespace

int runWorker(const WorkerConfig& config) {
    // The worker's state is large with many streams: keep it off the stack.
    auto worker = std::make_unique<Worker>(config);
    return worker->run();
}

}  // namespace loadclient
