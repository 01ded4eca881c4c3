#include "coordinator.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <memory>
#include <sstream>
#include <vector>

#include <csignal>
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "histogram.hpp"
#include "response_parser.hpp"
#include "support.hpp"
#include "worker.hpp"

namespace loadclient {
namespace {

// Used when options_.procs is zero, rounding up: 9,000 streams take one worker, 9,001 take two.
constexpr std::uint32_t streamsPerWorker = 9'000;
constexpr std::uint64_t msNs = 1'000'000;

struct WorkerReport {
    std::uint64_t greeted = 0, failed = 0, closedLater = 0, deliveries = 0, outOfOrder = 0, duplicates = 0,
                  unstamped = 0, gaps = 0, complete = 0, readers = 0;
    // Zero means that nothing was received. The figures subtract this process's own nowNs()
    // readings from these times, so both sides must read the same clock.
    std::uint64_t firstReceiptNs = 0, lastReceiptNs = 0;
    double cpuSeconds = 0;
    std::uint64_t wallNs = 0;
    std::vector<std::uint64_t> greetedPerTarget;
};

// The coordinator's ends of one worker's two pipes, with what that worker has said so far.
struct WorkerHandle {
    int pid = -1;
    int commandFd = -1;
    std::unique_ptr<LineReader> reports;
    bool ready = false;
    bool reported = false;
    // The report pipe has ended. Each wait on the workers counts such a worker as finished, so
    // that a dead one cannot hold up the run.
    bool gone = false;
    std::uint64_t greeted = 0, failed = 0;
    std::uint32_t doneSeq = 0;
    WorkerReport report;
};

// One keep-alive connection with at most one request under way, so sentNs belongs to the reply
// being parsed. A connection that fails is left busy, which keeps it from being chosen again.
struct Poster {
    int fd = -1;
    std::string hostHeader;
    ResponseParser parser{false};
    bool busy = false;
    std::uint64_t sentNs = 0;
};

// For replies to posts, where the parser's own status and completion are enough.
struct NoSink {
    void onHead(int) {}
    void onEvent(std::string_view) {}
    void onComment(std::string_view) {}
    void onComplete() {}
};

// The stream a resume run takes its id from: open while the events are
// posted, it keeps the id of the one event the resuming streams name.
struct Probe {
    int fd = -1;
    ResponseParser parser{true, true};
    bool greeted = false;
    bool ended = false;
    std::uint32_t lastSeq = 0;
    // Set before the probe connects, since events are compared with it as they arrive. wantedId
    // stays empty if that event carries no id.
    std::uint32_t wantedSeq = 0;
    std::string wantedId;
};

// epoll tags: which worker, poster or probe an event belongs to.
constexpr std::uint64_t posterTag = 1ull << 32;
// Worker tags are plain indexes without either bit; a poster's tag keeps its index in the low 32
// bits.
constexpr std::uint64_t probeTag = 1ull << 33;

// Good for one run: the counters, histograms and totals are added to and never cleared.
class Coordinator {
public:
    explicit Coordinator(const Options& options) : options_(options) {}
    int run();

private:
    bool spawnWorkers();
    bool connectPosters(std::uint32_t count);
    void pump(std::uint64_t untilNs);
    void onWorkerLine(WorkerHandle& worker, const std::string& line);
    void onPosterReadable(Poster& poster);
    bool openProbe();
    void onProbeReadable();
    void closeProbeAndPosters();
    void post(Poster& poster, std::uint32_t seq);
    void sendAll(const std::string& line);
    template <class Done>
    bool waitFor(std::uint64_t timeoutNs, Done done);
    bool allReady() const;
    bool allDone(std::uint32_t seq) const;
    bool postersIdle() const;
    void collectReports();
    void stopWorkers();

    double serverCpu() const;
    void writeGreetedPerTarget(std::ostringstream& out) const;
    void runIdle(std::ostringstream& out);
    void runFanout(std::ostringstream& out);
    void runBurst(std::ostringstream& out);
    void runResume(std::ostringstream& out);
    bool fillWindow(std::ostringstream& out);
    void writeDeliveryFigures(std::ostringstream& out, double windowSeconds);

    Options options_;
    std::vector<sockaddr_in> targets_;
    sockaddr_in firstSource_{};
    int epoll_ = -1;
    std::vector<WorkerHandle> workers_;
    std::vector<Poster> posters_;
    Probe probe_;
    Histogram latency_;
    Histogram clientDelay_;
    Histogram postRoundTrip_;
    WorkerReport totals_;
    // posts_ counts attempts, including those whose send failed; postsAccepted_ counts 2xx replies
    // and is the base for the expected deliveries.
    std::uint64_t posts_ = 0, postErrors_ = 0, postsAccepted_ = 0, eventTimeouts_ = 0;
    std::uint64_t firstPostNs_ = 0;
    // This process's CPU time when measuring began, subtracted at the end so that the setup before
    // it is not charged to the client.
    double markCpu_ = 0;
    double serverCpuBefore_ = 0;
    double serverCpuAfter_ = 0;
};

bool Coordinator::spawnWorkers() {
    std::uint32_t procs = options_.procs ? options_.procs
                                         : std::max<std::uint32_t>(1, (options_.streams + streamsPerWorker - 1) / streamsPerWorker);
    std::uint32_t sources = options_.sources ? options_.sources : std::max<std::uint32_t>(2, options_.streams / 10'000 + 1);
    std::uint32_t first = 0;
    for (std::uint32_t index = 0; index < procs; ++index) {
        std::uint32_t share = options_.streams / procs + (index < options_.streams % procs ? 1 : 0);
        int commands[2], reports[2];
        if (pipe2(commands, O_CLOEXEC) != 0 || pipe2(reports, O_CLOEXEC) != 0) return false;
        pid_t pid = fork();
        if (pid < 0) return false;
        if (pid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            alarm(options_.maxSeconds);
            ::close(commands[1]);
            ::close(reports[0]);
            for (auto& earlier : workers_) {
                ::close(earlier.commandFd);
                ::close(earlier.reports->fd());
            }
            WorkerConfig config;
            config.targets = targets_;
            config.firstStream = first;
            config.streams = share;
            config.firstSource = firstSource_;
            config.sources = sources;
            config.maxSeq = options_.mode == Mode::burst
                                ? static_cast<std::uint32_t>(std::ceil(options_.rate * options_.seconds)) + 1
                                : options_.mode == Mode::resume ? options_.fill + 1 : options_.events + 1;
            if (options_.mode == Mode::resume) {
                config.lastEventId = probe_.wantedId;
                config.resumeInQuery = options_.resumeInQuery;
                config.resumeFromSeq = probe_.wantedSeq;
                config.lastPostedSeq = options_.fill;
            }
            config.connectBatch = options_.connectBatch;
            config.topics = options_.topics;
            config.greetTimeoutNs = std::uint64_t{options_.greetTimeoutMs} * msNs;
            config.commandFd = commands[0];
            config.reportFd = reports[1];
            _exit(runWorker(config));
        }
        ::close(commands[0]);
        ::close(reports[1]);
        WorkerHandle handle;
        handle.pid = pid;
        handle.commandFd = commands[1];
        handle.reports = std::make_unique<LineReader>(reports[0]);
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.u64 = workers_.size();
        epoll_ctl(epoll_, EPOLL_CTL_ADD, reports[0], &event);
        workers_.push_back(std::move(handle));
        first += share;
    }
    return true;
}

bool Coordinator::connectPosters(std::uint32_t count) {
    for (std::uint32_t i = 0; i < count; ++i) {
        // Poster i posts to target i (mod their number).
        Poster poster;
        const sockaddr_in& target = targets_[i % targets_.size()];
        poster.fd = connectBlocking(target);
        poster.hostHeader = hostHeader(target);
        if (poster.fd < 0) return false;
        posters_.push_back(std::move(poster));
    }
    // Registers from index 0, so this is to be called with posters_ empty. It runs after the
    // vector is complete, and the tags hold indexes into it.
    for (std::size_t i = 0; i < posters_.size(); ++i) {
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.u64 = posterTag | i;
        epoll_ctl(epoll_, EPOLL_CTL_ADD, posters_[i].fd, &event);
    }
    return true;
}

// Handles what arrives from workers and posters until `untilNs`.
void Coordinator::pump(std::uint64_t untilNs) {
    // Makes a single epoll_wait and returns after that batch, even if `untilNs` is still ahead;
    // waitFor calls it again until its condition holds.
    epoll_event events[64];
    std::uint64_t now = nowNs();
    // Rounded up to whole milliseconds, so that 0.2 ms left waits 1 ms instead of spinning on zero
    // timeouts. Past the deadline it still polls once without waiting.
    int timeoutMs = now >= untilNs ? 0 : static_cast<int>((untilNs - now + msNs - 1) / msNs);
    // An interrupted wait gives -1; the loop then does nothing and the caller decides whether to
    // go on.
    int count = epoll_wait(epoll_, events, 64, timeoutMs);
    for (int i = 0; i < count; ++i) {
        std::uint64_t tag = events[i].data.u64;
        if (tag & posterTag) {
            onPosterReadable(posters_[tag & 0xffffffffu]);
            continue;
        }
        if (tag == probeTag) {
            onProbeReadable();
            continue;
        }
        WorkerHandle& worker = workers_[tag];
        std::vector<std::string> lines;
        bool open = worker.reports->readLines(lines);
        // Lines that came together with the end of the pipe are handled before the worker is
        // marked gone, so a last report still counts.
        for (const auto& line : lines) onWorkerLine(worker, line);
        if (!open) {
            worker.gone = true;
            // An ended pipe stays readable, so leaving it registered would make each later
            // epoll_wait return at once.
            epoll_ctl(epoll_, EPOLL_CTL_DEL, worker.reports->fd(), nullptr);
        }
    }
}

void Coordinator::onWorkerLine(WorkerHandle& worker, const std::string& line) {
    std::istringstream in(line);
    std::string kind;
    in >> kind;
    if (kind == "ready") {
        in >> worker.greeted >> worker.failed;
        worker.ready = true;
    } else if (kind == "done") {
        std::uint32_t seq = 0;
        in >> seq;
        worker.doneSeq = std::max(worker.doneSeq, seq);
    } else if (kind == "report") {
        std::size_t bar = line.find('|');
        std::istringstream fields(line.substr(7, bar - 7));
        WorkerReport& r = worker.report;
        fields >> r.greeted >> r.failed >> r.closedLater >> r.deliveries >> r.outOfOrder >> r.duplicates >> r.unstamped >>
            r.firstReceiptNs >> r.lastReceiptNs >> r.cpuSeconds >> r.wallNs >> r.gaps >> r.complete >> r.readers;
        std::size_t second = line.find('|', bar + 1);
        if (bar != std::string::npos) Histogram::parse(line.substr(bar + 1, second - bar - 1), latency_);
        std::size_t third = second == std::string::npos ? second : line.find('|', second + 1);
        if (second != std::string::npos) Histogram::parse(line.substr(second + 1, third - second - 1), clientDelay_);
        if (third != std::string::npos) {
            std::istringstream counts(line.substr(third + 1));
            for (std::uint64_t count; counts >> count;) r.greetedPerTarget.push_back(count);
        }
        worker.reported = true;
    }
}

void Coordinator::onPosterReadable(Poster& poster) {
    char buffer[8192];
    ssize_t n = ::recv(poster.fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    NoSink sink;
    if (n <= 0) {
        // A connection that ends while idle has lost no post, so only one with a reply outstanding
        // counts as an error.
        if (poster.busy) ++postErrors_;
        poster.busy = true;  // never used again
        epoll_ctl(epoll_, EPOLL_CTL_DEL, poster.fd, nullptr);
        return;
    }
    std::string_view bytes(buffer, static_cast<std::size_t>(n));
    while (!bytes.empty()) {
        // feed() returns how many bytes it used, so whatever follows a finished reply goes round
        // the loop again.
        bytes.remove_prefix(poster.parser.feed(bytes, sink));
        // Leaves the poster busy, which takes it out of the run, since the start of the next reply
        // can no longer be found.
        if (poster.parser.failed()) {
            ++postErrors_;
            return;
        }
        if (!poster.parser.complete()) return;
        // Measured from just before the send to the end of the reply, whatever its status.
        postRoundTrip_.add(nowNs() - poster.sentNs);
        if (poster.parser.status() >= 200 && poster.parser.status() < 300) {
            ++postsAccepted_;
        } else {
            ++postErrors_;
        }
        poster.busy = false;
        poster.parser.reset();
    }
}

// Opens the stream on the first target, which is also where fillWindow's single poster sends its
// events.
bool Coordinator::openProbe() {
    probe_.fd = connectBlocking(targets_.front());
    if (probe_.fd < 0) return false;
    std::string request = "GET /events HTTP/1.1\r\nHost: " + hostHeader(targets_.front()) +
                          "\r\nAccept: text/event-stream\r\n\r\n";
    if (::send(probe_.fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
        return false;
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = probeTag;
    return epoll_ctl(epoll_, EPOLL_CTL_ADD, probe_.fd, &event) == 0;
}

void Coordinator::onProbeReadable() {
    // Gets each event while the parser is still inside feed(), and writes what it learns straight
    // into the probe.
    struct Sink {
        Probe& probe;
        bool refused = false;
        void onHead(int status) { refused = status != 200; }
        void onEvent(std::string_view data) {
            if (refused) return;
            // The first event on a stream is the greeting. It carries no number of interest and
            // only tells fillWindow that posting may begin.
            if (!probe.greeted) {
                probe.greeted = true;
                return;
            }
            auto stamp = findEventStamp(data);
            if (!stamp) return;
            probe.lastSeq = std::max(probe.lastSeq, stamp->seq);
            // The id has to be copied now: the parser goes on to later events in the same buffer,
            // and their ids would replace this one.
            if (stamp->seq == probe.wantedSeq) probe.wantedId = probe.parser.lastEventId();
        }
        void onComment(std::string_view) {}
        void onComplete() {}
    } sink{probe_};
    static char buffer[1 << 16];
    ssize_t n = ::recv(probe_.fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    if (n > 0) probe_.parser.feed(std::string_view(buffer, static_cast<std::size_t>(n)), sink);
    // A refusal, a parse failure or a finished response ends the probe just as a closed connection
    // does, so that fillWindow's waits stop early.
    if (n <= 0 || sink.refused || probe_.parser.failed() || probe_.parser.complete()) {
        probe_.ended = true;
        epoll_ctl(epoll_, EPOLL_CTL_DEL, probe_.fd, nullptr);
    }
}

// The workers are forked after this, so that they hold none of these sockets.
void Coordinator::closeProbeAndPosters() {
    // A descriptor copied by fork keeps its connection open even after this process closes it, so
    // the server would still be serving the probe during the resume.
    if (probe_.fd >= 0) {
        epoll_ctl(epoll_, EPOLL_CTL_DEL, probe_.fd, nullptr);
        ::close(probe_.fd);
        probe_.fd = -1;
    }
    for (auto& poster : posters_) {
        epoll_ctl(epoll_, EPOLL_CTL_DEL, poster.fd, nullptr);
        ::close(poster.fd);
    }
    posters_.clear();
}

// The send time is taken just before the request is written, and travels in
// the event's content.
void Coordinator::post(Poster& poster, std::uint32_t seq) {
    std::uint64_t now = nowNs();
    std::string request = webhookRequest(poster.hostHeader, seq, now, options_.topics != 0 ? "/webhook?topic=t0" : "/webhook");
    poster.busy = true;
    poster.sentNs = now;
    if (firstPostNs_ == 0) firstPostNs_ = now;
    ++posts_;
    std::string_view rest = request;
    while (!rest.empty()) {
        ssize_t n = ::send(poster.fd, rest.data(), rest.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ++postErrors_;
            return;  // stays busy: this poster is out of the run
        }
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
}

void Coordinator::sendAll(const std::string& line) {
    for (auto& worker : workers_)
        if (!worker.gone) writeLine(worker.commandFd, line);
}

// Tests the condition before the clock, so one that already holds succeeds even with a timeout of
// zero. The handlers run inside pump, and it is they that make the condition come true.
template <class Done>
bool Coordinator::waitFor(std::uint64_t timeoutNs, Done done) {
    std::uint64_t deadline = nowNs() + timeoutNs;
    while (!done()) {
        if (nowNs() >= deadline) return false;
        pump(deadline);
    }
    return true;
}

bool Coordinator::allReady() const {
    return std::all_of(workers_.begin(), workers_.end(), [](const auto& w) { return w.ready || w.gone; });
}

bool Coordinator::allDone(std::uint32_t seq) const {
    return std::all_of(workers_.begin(), workers_.end(), [seq](const auto& w) { return w.doneSeq >= seq || w.gone; });
}

// A poster that has dropped out stays busy, so from then on this is false and a wait on it ends by
// its timeout.
bool Coordinator::postersIdle() const {
    return std::none_of(posters_.begin(), posters_.end(), [](const auto& p) { return p.busy; });
}

void Coordinator::collectReports() {
    sendAll("report");
    waitFor(10'000 * msNs, [this] {
        return std::all_of(workers_.begin(), workers_.end(), [](const auto& w) { return w.reported || w.gone; });
    });
    for (const auto& worker : workers_) {
        const WorkerReport& r = worker.report;
        totals_.greeted += r.greeted;
        totals_.failed += r.failed;
        totals_.closedLater += r.closedLater;
        totals_.deliveries += r.deliveries;
        totals_.outOfOrder += r.outOfOrder;
        totals_.duplicates += r.duplicates;
        totals_.unstamped += r.unstamped;
        totals_.gaps += r.gaps;
        totals_.complete += r.complete;
        totals_.readers += r.readers;
        if (r.firstReceiptNs && (!totals_.firstReceiptNs || r.firstReceiptNs < totals_.firstReceiptNs))
            totals_.firstReceiptNs = r.firstReceiptNs;
        totals_.lastReceiptNs = std::max(totals_.lastReceiptNs, r.lastReceiptNs);
        totals_.greetedPerTarget.resize(std::max(totals_.greetedPerTarget.size(), r.greetedPerTarget.size()));
        for (std::size_t i = 0; i < r.greetedPerTarget.size(); ++i) totals_.greetedPerTarget[i] += r.greetedPerTarget[i];
    }
}

// Sums the CPU time of the server processes named in the options, or gives 0 if none are. Callers
// use the difference between two readings.
double Coordinator::serverCpu() const {
    double total = 0;
    for (int pid : options_.serverPids) total += readProcessUsage(pid).cpuSeconds;
    return total;
}

void Coordinator::writeGreetedPerTarget(std::ostringstream& out) const {
    out << ",\"greeted_per_target\":[";
    for (std::size_t i = 0; i < totals_.greetedPerTarget.size(); ++i) out << (i ? "," : "") << totals_.greetedPerTarget[i];
    out << "]";
}

// Closes each worker's command pipe and gives it 5 seconds to exit before killing it. Either way
// the worker is reaped, so no zombie remains.
void Coordinator::stopWorkers() {
    for (auto& worker : workers_) {
        ::close(worker.commandFd);
        int status = 0;
        std::uint64_t deadline = nowNs() + 5'000 * msNs;
        // With WNOHANG, zero means the child is still running; its pid or an error ends the loop.
        while (waitpid(worker.pid, &status, WNOHANG) == 0) {
            if (nowNs() > deadline) {
                kill(worker.pid, SIGKILL);
                waitpid(worker.pid, &status, 0);
                break;
            }
            usleep(10'000);
        }
    }
}

// Client CPU: all workers and this process since the mark; the busiest
// worker's share of one core says whether the client could have been the
// limit.
void writeClientFigures(std::ostringstream& out, const std::vector<WorkerHandle>& workers, double ownCpu) {
    double cpu = ownCpu, busiest = 0;
    for (const auto& worker : workers) {
        cpu += worker.report.cpuSeconds;
        // CPU seconds over wall seconds: 4.5 in 5 gives 0.9 of a core. A worker without a report
        // has wallNs at zero and is left out, which also avoids dividing by it.
        if (worker.report.wallNs) busiest = std::max(busiest, worker.report.cpuSeconds / (worker.report.wallNs / 1e9));
    }
    out << ",\"client_procs\":" << workers.size() << ",\"client_cpu_s\":" << cpu << ",\"client_busiest_core\":" << busiest;
}

void Coordinator::runIdle(std::ostringstream& out) {
    int serverPid = options_.serverPids.empty() ? 0 : options_.serverPids.front();  // RSS: one server
    // Read before the fork, so that the streams' memory falls between this reading and the one
    // after they are open.
    ProcessUsage before = readProcessUsage(serverPid);
    spawnWorkers();
    sendAll("mark");
    markCpu_ = processCpuSeconds();
    // Five seconds beyond the workers' own greeting timeout, so that they can give up on slow
    // streams and report them as failed before this wait ends.
    waitFor(std::uint64_t{options_.greetTimeoutMs + 5'000} * msNs, [this] { return allReady(); });
    pump(nowNs() + options_.settleMs * msNs);
    ProcessUsage after = readProcessUsage(serverPid);
    collectReports();
    std::uint64_t live = totals_.greeted - totals_.closedLater;
    // Subtracted as doubles because resident memory can also shrink, which would wrap in unsigned
    // arithmetic. A growth of 40,000,000 bytes over 10,000 live streams gives 4,000 each.
    double perStream = live ? (static_cast<double>(after.rssBytes) - static_cast<double>(before.rssBytes)) / live : 0;
    out << ",\"greeted\":" << totals_.greeted << ",\"failed\":" << totals_.failed << ",\"live\":" << live
        << ",\"server_processes\":" << after.processes << ",\"rss_before_bytes\":" << before.rssBytes
        << ",\"rss_after_bytes\":" << after.rssBytes << ",\"rss_per_stream_bytes\":" << perStream;
    writeGreetedPerTarget(out);
    writeClientFigures(out, workers_, processCpuSeconds() - markCpu_);
}

// Posts one event at a time and waits for it to reach the streams before sending the next, so that
// the latencies are not those of a queue of earlier events.
void Coordinator::runFanout(std::ostringstream& out) {
    spawnWorkers();
    waitFor(std::uint64_t{options_.greetTimeoutMs + 5'000} * msNs, [this] { return allReady(); });
    // One poster per target; the events go to the targets in turn.
    if (!connectPosters(static_cast<std::uint32_t>(targets_.size()))) {
        out << ",\"error\":\"cannot connect the poster\"";
        return;
    }
    pump(nowNs() + options_.settleMs * msNs);
    // Sent once the streams and posters are connected, so that the cost of connecting stays out of
    // the CPU figures.
    sendAll("mark");
    markCpu_ = processCpuSeconds();
    serverCpuBefore_ = serverCpu();
    std::uint64_t start = nowNs();
    for (std::uint32_t seq = 1; seq <= options_.events; ++seq) {
        // Numbers start at 1: with three posters, events 1, 2, 3 and 4 go to posters 0, 1, 2 and
        // 0.
        post(posters_[(seq - 1) % posters_.size()], seq);
        sendAll("expect " + std::to_string(seq));
        bool reached = waitFor(std::uint64_t{options_.eventTimeoutMs} * msNs,
                               [this, seq] { return allDone(seq) && postersIdle(); });
        // A missed deadline is counted and the run goes on, so one slow event does not cost the
        // remaining figures.
        if (!reached) ++eventTimeouts_;
        pump(nowNs() + options_.pauseMs * msNs);
    }
    double window = (nowNs() - start) / 1e9;
    serverCpuAfter_ = serverCpu();
    collectReports();
    writeDeliveryFigures(out, window);
}

// Posts at a fixed rate without waiting for deliveries, then allows drainMs for the rest to
// arrive.
void Coordinator::runBurst(std::ostringstream& out) {
    spawnWorkers();
    waitFor(std::uint64_t{options_.greetTimeoutMs + 5'000} * msNs, [this] { return allReady(); });
    if (!connectPosters(options_.posters)) {
        out << ",\"error\":\"cannot connect the posters\"";
        return;
    }
    pump(nowNs() + options_.settleMs * msNs);
    sendAll("mark");
    markCpu_ = processCpuSeconds();
    serverCpuBefore_ = serverCpu();

    auto total = static_cast<std::uint32_t>(std::ceil(options_.rate * options_.seconds));
    std::uint64_t start = nowNs();
    std::uint64_t end = start + static_cast<std::uint64_t>(options_.seconds * 1e9);
    std::uint64_t late = 0;
    std::uint32_t issued = 0;
    std::size_t next = 0;
    // Each post is due at start + seq / rate. A post goes out on any idle
    // connection; when all are busy the loop waits for a reply, and a post
    // sent more than 5 ms after it was due counts as late.
    while (issued < total && nowNs() < end + 1'000 * msNs) {
        std::uint64_t now = nowNs();
        // The number of posts that should have gone out by now. At 1,000 a second, 2.5 ms in, it
        // is 3: those due at 0, 1 and 2 ms.
        auto due = std::min<std::uint64_t>(total, (now - start) * options_.rate / 1'000'000'000u + 1);
        bool allBusy = false;
        while (issued < due && !allBusy) {
            // Looks for an idle poster from where the last search stopped, going round once at
            // most; a full round means all are busy.
            std::size_t tries = 0;
            while (tries < posters_.size() && posters_[next].busy) {
                next = (next + 1) % posters_.size();
                ++tries;
            }
            allBusy = tries == posters_.size();
            if (allBusy) break;
            // Uses the count before it is raised, so the first post is due at `start` itself.
            std::uint64_t scheduled = start + issued * 1'000'000'000ull / options_.rate;
            if (nowNs() > scheduled + 5 * msNs) ++late;
            post(posters_[next], ++issued);
            next = (next + 1) % posters_.size();
        }
        // With all posters busy it looks again within 1 ms; otherwise it sleeps until the next
        // post is due, or less if something arrives.
        pump(allBusy ? nowNs() + msNs : start + issued * 1'000'000'000ull / options_.rate);
    }
    double postingSeconds = (nowNs() - start) / 1e9;
    waitFor(2'000 * msNs, [this] { return postersIdle(); });
    // Names the last post issued, not `total`: the loop gives up one second after the planned end,
    // and posts never sent cannot arrive.
    sendAll("expect " + std::to_string(issued));
    waitFor(std::uint64_t{options_.drainMs} * msNs, [this, issued] { return allDone(issued); });
    serverCpuAfter_ = serverCpu();
    collectReports();
    out << ",\"posting_s\":" << postingSeconds << ",\"posts_late\":" << late;
    // Runs from the first post to the last receipt, so idle time spent draining does not lower the
    // delivery rate. Without any receipt it is 0.
    double window = totals_.lastReceiptNs > firstPostNs_ ? (totals_.lastReceiptNs - firstPostNs_) / 1e9 : 0;
    writeDeliveryFigures(out, window);
}

// Posts `fill` events one at a time on one connection, so that the service
// orders them as numbered, with the probe reading them all; the server's
// resident memory before and after says what the retained events hold.
bool Coordinator::fillWindow(std::ostringstream& out) {
    // Zero would leave nothing to resume, and `back` equal to `fill` would name event 0, which is
    // never posted. A fill of 1,000 with 100 back names event 900.
    if (options_.back == 0 || options_.back >= options_.fill) {
        out << ",\"error\":\"--back must be at least 1 and below --fill\"";
        return false;
    }
    probe_.wantedSeq = options_.fill - options_.back;
    if (!openProbe() || !connectPosters(1)) {
        out << ",\"error\":\"cannot connect the probe stream or the poster\"";
        return false;
    }
    std::uint64_t greetTimeout = std::uint64_t{options_.greetTimeoutMs} * msNs;
    // The wait also succeeds when the probe ends, so the greeting itself is tested again.
    if (!waitFor(greetTimeout, [this] { return probe_.greeted || probe_.ended; }) || !probe_.greeted) {
        out << ",\"error\":\"the probe stream got no greeting\"";
        return false;
    }
    pump(nowNs() + options_.settleMs * msNs);
    int serverPid = options_.serverPids.empty() ? 0 : options_.serverPids.front();
    // Taken with the probe and the poster already connected, so that their own memory is not
    // counted as growth from the events.
    ProcessUsage empty = readProcessUsage(serverPid);
    std::uint64_t start = nowNs();
    for (std::uint32_t seq = 1; seq <= options_.fill; ++seq) {
        post(posters_.front(), seq);
        if (!waitFor(std::uint64_t{options_.eventTimeoutMs} * msNs, [this] { return postersIdle(); })) {
            ++eventTimeouts_;
            break;  // the poster is still busy: no later post could go out
        }
    }
    double fillSeconds = (nowNs() - start) / 1e9;
    // The last reply may come before the probe has read the last event, so the probe is given time
    // to catch up before its id is used.
    waitFor(std::uint64_t{options_.eventTimeoutMs} * msNs,
            [this] { return probe_.lastSeq >= options_.fill || probe_.ended; });
    pump(nowNs() + options_.settleMs * msNs);
    ProcessUsage full = readProcessUsage(serverPid);
    double growth = (static_cast<double>(full.rssBytes) - static_cast<double>(empty.rssBytes)) / options_.fill;
    out << ",\"fill\":" << options_.fill << ",\"fill_posts_accepted\":" << postsAccepted_ << ",\"fill_post_errors\":"
        << postErrors_ << ",\"fill_s\":" << fillSeconds << ",\"probe_last_seq\":" << probe_.lastSeq
        << ",\"rss_empty_bytes\":" << empty.rssBytes << ",\"rss_full_bytes\":" << full.rssBytes
        << ",\"rss_growth_per_event_bytes\":" << growth << ",\"resume_id\":\"" << probe_.wantedId << "\"";
    return true;
}

// `streams` streams open at once, each naming the id of the event `back`
// before the last one posted: the time until every one of them has every one
// of those events (in order, each once), and the server's CPU for it. With
// replay off no event has an id: only the fill's figures are given.
void Coordinator::runResume(std::ostringstream& out) {
    if (!fillWindow(out)) return;
    closeProbeAndPosters();
    if (probe_.wantedId.empty()) {
        out << ",\"resumed\":false";
        return;
    }
    serverCpuBefore_ = serverCpu();
    markCpu_ = processCpuSeconds();
    // The clock starts before the fork, as the streams name their last event when they connect.
    // The time therefore includes starting the workers and connecting.
    std::uint64_t start = nowNs();
    spawnWorkers();
    sendAll("mark");
    waitFor(std::uint64_t{options_.greetTimeoutMs + 5'000} * msNs, [this] { return allReady(); });
    sendAll("expect " + std::to_string(options_.fill));
    bool done = waitFor(std::uint64_t{options_.resumeTimeoutMs} * msNs, [this] { return allDone(options_.fill); });
    serverCpuAfter_ = serverCpu();
    collectReports();
    double cpu = serverCpuAfter_ - serverCpuBefore_;
    std::uint64_t live = totals_.greeted - totals_.closedLater;
    // Each greeted stream is owed `back` events: 1,000 streams with 100 back expect 100,000
    // deliveries.
    double expected = static_cast<double>(totals_.greeted) * options_.back;
    // The time until every stream had every event exists only if they all did.
    bool allComplete = done && totals_.failed == 0 && totals_.complete == options_.streams;
    out << ",\"resumed\":true,\"back\":" << options_.back << ",\"resume_in\":\""
        << (options_.resumeInQuery ? "query" : "header") << "\",\"greeted\":" << totals_.greeted
        << ",\"failed\":" << totals_.failed << ",\"lost_streams\":" << totals_.closedLater << ",\"live\":" << live
        << ",\"complete_streams\":" << totals_.complete << ",\"all_complete\":" << (allComplete ? "true" : "false")
        << ",\"deliveries\":" << totals_.deliveries << ",\"delivered_fraction\":"
        << (expected > 0 ? totals_.deliveries / expected : 0) << ",\"gaps\":" << totals_.gaps
        << ",\"duplicates\":" << totals_.duplicates << ",\"out_of_order\":" << totals_.outOfOrder
        << ",\"unstamped\":" << totals_.unstamped << ",\"resume_s\":";
    if (allComplete) out << (totals_.lastReceiptNs - start) / 1e9;
    else out << "null";
    out << ",\"server_cpu_s\":" << cpu;
    writeGreetedPerTarget(out);
    writeClientFigures(out, workers_, processCpuSeconds() - markCpu_);
}

void Coordinator::writeDeliveryFigures(std::ostringstream& out, double windowSeconds) {
    std::uint64_t live = totals_.greeted - totals_.closedLater;
    // With topics, only the readers of the posted topic are to be reached.
    double reached = static_cast<double>(options_.topics != 0 ? totals_.readers : totals_.greeted);
    double expected = static_cast<double>(postsAccepted_) * reached;
    double cpu = serverCpuAfter_ - serverCpuBefore_;
    auto us = [](std::uint64_t ns) { return ns / 1000.0; };
    out << ",\"greeted\":" << totals_.greeted << ",\"failed\":" << totals_.failed << ",\"lost_streams\":"
        << totals_.closedLater << ",\"live\":" << live << ",\"posts\":" << posts_ << ",\"posts_accepted\":"
        << postsAccepted_ << ",\"post_errors\":" << postErrors_ << ",\"event_timeouts\":" << eventTimeouts_
        << ",\"deliveries\":" << totals_.deliveries << ",\"out_of_order\":" << totals_.outOfOrder
        << ",\"duplicates\":" << totals_.duplicates << ",\"unstamped\":" << totals_.unstamped << ",\"delivered_fraction\":"
        << (expected > 0 ? totals_.deliveries / expected : 0) << ",\"window_s\":" << windowSeconds
        << ",\"deliveries_per_s\":" << (windowSeconds > 0 ? totals_.deliveries / windowSeconds : 0)
        << ",\"p50_us\":" << us(latency_.quantile(0.5)) << ",\"p99_us\":" << us(latency_.quantile(0.99))
        << ",\"max_us\":" << us(latency_.max()) << ",\"client_delay_p50_us\":" << us(clientDelay_.quantile(0.5))
        << ",\"client_delay_p99_us\":" << us(clientDelay_.quantile(0.99)) << ",\"post_rtt_p50_us\":" << us(postRoundTrip_.quantile(0.5))
        << ",\"post_rtt_p99_us\":" << us(postRoundTrip_.quantile(0.99)) << ",\"server_cpu_s\":" << cpu
        << ",\"server_cpu_s_per_million\":" << (totals_.deliveries ? cpu * 1e6 / totals_.deliveries : 0);
    writeGreetedPerTarget(out);
    writeClientFigures(out, workers_, processCpuSeconds() - markCpu_);
}

// Returns 2 for an address that does not parse, before anything is started. Otherwise it returns
// 0, even when a mode gave up early and the JSON carries an "error" member.
int Coordinator::run() {
    auto targets = parseAddressList(options_.host, options_.port);
    auto source = parseAddress(options_.source, 0);
    if (!targets || !source) {
        std::fprintf(stderr, "loadclient: bad --host %s or --source %s\n", options_.host.c_str(), options_.source.c_str());
        return 2;
    }
    targets_ = *targets;
    firstSource_ = *source;
    epoll_ = epoll_create1(EPOLL_CLOEXEC);
    // Unless handled, SIGALRM ends this process at the time limit, and the workers' parent-death
    // signal then takes them down too.
    alarm(options_.maxSeconds);

    // Indexed by the value of Mode, so the names must keep the enum's order.
    static const char* modeNames[] = {"idle", "fanout", "burst", "resume"};
    std::ostringstream out;
    // Leaves the object open: what each mode appends begins with a comma, so these members have to
    // come first.
    out << "{\"mode\":\"" << modeNames[static_cast<int>(options_.mode)] << "\",\"streams\":" << options_.streams;
    switch (options_.mode) {
        case Mode::idle: runIdle(out); break;
        case Mode::fanout: runFanout(out); break;
        case Mode::burst: runBurst(out); break;
        case Mode::resume: runResume(out); break;
    }
    out << "}";
    // Done after every mode, including one that stopped with an error, since its workers may
    // already be running.
    stopWorkers();
    std::printf("%s\n", out.str().c_str());
    return 0;
}

}  // namespace

int runCoordinator(const Options& options) { return Coordinator(options).run(); }

}  // namespace loadclient
