#include "base/log.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/uio.h>
#include <unistd.h>

#include <boost/asio/post.hpp>

namespace relay {
namespace {

std::atomic<int> logFd{STDERR_FILENO};

std::atomic<LogFormat> logFormat{LogFormat::plain};

// "YYYY/MM/DD HH:MM:SS " in local time: 20 characters.
constexpr std::size_t timePrefixLength = 20;
// "<6>": a syslog priority, one digit.
constexpr std::size_t priorityPrefixLength = 3;

std::size_t prefixLength() {
    return logFormat.load(std::memory_order_relaxed) == LogFormat::journal ? priorityPrefixLength : timePrefixLength;
}

// The prefix changes once a second: each thread formats it then and reuses
// it for every line of that second (localtime_r takes a process-wide lock).
void appendTimePrefix(std::string& line) {
    struct Cache {
        std::time_t second = -1;
        char text[64] = {};
    };
    thread_local Cache cache;
    std::time_t now = std::time(nullptr);
    if (now != cache.second) {
        std::tm local{};
        localtime_r(&now, &local);
        std::snprintf(cache.text, sizeof cache.text, "%04d/%02d/%02d %02d:%02d:%02d ", local.tm_year + 1900,
                      local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
        cache.second = now;
    }
    line.append(cache.text, timePrefixLength);
}

void appendPrefix(std::string& line, LogLevel level) {
    if (logFormat.load(std::memory_order_relaxed) == LogFormat::plain) return appendTimePrefix(line);
    const char priority[priorityPrefixLength] = {'<', static_cast<char>('0' + static_cast<int>(level)), '>'};
    line.append(priority, priorityPrefixLength);
}

// What logWriteTime() reports; a few atomic additions per write(2).
std::atomic<std::int64_t> writeNanosEnded{0};
std::atomic<int> writesUnderWay{0};

class TimedWrite {
public:
    TimedWrite() : started_(std::chrono::steady_clock::now()) { writesUnderWay.fetch_add(1, std::memory_order_relaxed); }
    ~TimedWrite() {
        auto took = std::chrono::steady_clock::now() - started_;
        writeNanosEnded.fetch_add(std::chrono::duration_cast<std::chrono::nanoseconds>(took).count(),
                                  std::memory_order_relaxed);
        writesUnderWay.fetch_sub(1, std::memory_order_relaxed);
    }
    TimedWrite(const TimedWrite&) = delete;
    TimedWrite& operator=(const TimedWrite&) = delete;

private:
    std::chrono::steady_clock::time_point started_;
};

// `message` as one whole line of the log, appended to `out`.
void appendLine(std::string& out, LogLevel level, std::string_view message) {
    appendPrefix(out, level);
    out.append(message);
    if (message.empty() || message.back() != '\n') out.push_back('\n');
}

// Finishes a write that the kernel cut short or that a signal interrupted;
// on a descriptor someone made non-blocking, waits until it takes more.
// Gives up on any other failure (a reader gone, a full disk): there is
// nowhere to report it. Whether everything was written.
bool writeAll(int fd, iovec* parts, int count) {
    while (count > 0) {
        ssize_t n = ::writev(fd, parts, count);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                pollfd writable{.fd = fd, .events = POLLOUT, .revents = 0};
                ::poll(&writable, 1, -1);
                continue;
            }
            return false;
        }
        auto done = static_cast<std::size_t>(n);
        while (count > 0 && done >= parts->iov_len) {
            done -= parts->iov_len;
            ++parts;
            --count;
        }
        if (count > 0) {
            parts->iov_base = static_cast<char*>(parts->iov_base) + done;
            parts->iov_len -= done;
        }
    }
    return true;
}

// Without a writer: one write(2) for whole lines, from the thread that logs.
void writeWhole(std::string_view lines) {
    TimedWrite timed;
    iovec part{.iov_base = const_cast<char*>(lines.data()), .iov_len = lines.size()};
    writeAll(logFd.load(std::memory_order_relaxed), &part, 1);
}

std::int64_t currentSecond() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Every limiter that lives, for the writer to say what each held back. Made
// once and never freed: static limiters leave it as the process ends, while
// a writer may still look.
struct Limiters {
    std::mutex mutex;
    std::vector<LogLimiter*> list;
};
Limiters& everyLimiter() {
    static Limiters* limiters = new Limiters;
    return *limiters;
}

// The buffer between the threads that log and the writer: a ring of
// logBufferBytes holding whole lines only. The threads that log copy into
// the free part under the mutex; the writer writes from the used part
// without it, since nothing else touches those bytes until it gives them
// back. Made once and never freed, so that a writer still stuck in write(2)
// at the end of the process never touches freed memory.
class LogBuffer {
public:
    // Whole lines, `lines` of them: taken, or dropped and counted when the
    // buffer has no room for them (and for the line about earlier drops).
    // Written at once by the caller when no writer runs; returns whether
    // the buffer had them.
    bool take(std::string_view text, std::size_t lines) {
        std::unique_lock lock(mutex_);
        if (!running_) return false;
        putLocked(text, lines);
        return true;
    }

    // How many lines were dropped, ever.
    std::uint64_t dropped() const { return droppedTotal_.load(std::memory_order_relaxed); }

    void start(std::chrono::milliseconds flushBound) {
        std::unique_lock lock(mutex_);
        // A writer that an earlier end left stuck in write(2) must be gone.
        changed_.wait(lock, [this] { return !alive_; });
        if (!ring_) ring_.reset(new char[logBufferBytes]);
        head_ = used_ = 0;
        stopping_ = false;
        running_ = alive_ = true;
        flushBound_ = flushBound;
        thread_ = std::thread([this] {
            // A reader of standard error that is gone makes write(2) fail
            // with EPIPE here rather than end the process with SIGPIPE.
            sigset_t pipeSignal;
            sigemptyset(&pipeSignal);
            sigaddset(&pipeSignal, SIGPIPE);
            pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);
            run();
        });
    }

    // Writes what is buffered for at most the flush bound, then stops the
    // writer; one stuck in write(2) is left to the end of the process.
    void stop() {
        std::unique_lock lock(mutex_);
        stopping_ = true;
        wake_.notify_one();
        bool ended = changed_.wait_for(lock, flushBound_, [this] { return !alive_; });
        running_ = false;
        lock.unlock();
        if (ended) {
            thread_.join();
        } else {
            thread_.detach();
        }
    }

    // Waits, for at most the flush bound, until the writer has written
    // everything; for an exit.
    void flush() {
        std::unique_lock lock(mutex_);
        if (!running_) return;
        wake_.notify_one();
        changed_.wait_for(lock, flushBound_, [this] { return !alive_ || (used_ == 0 && droppedSinceNote_ == 0); });
    }

private:
    void putLocked(std::string_view text, std::size_t lines) {
        if (droppedSinceNote_ != 0) {
            // While the buffer stays full, a line costs a comparison, not a note.
            constexpr std::size_t noteRoom = 128;
            if (noteRoom + text.size() > logBufferBytes - used_) return drop(lines);
            std::string note = dropNote();
            if (note.size() + text.size() > logBufferBytes - used_) return drop(lines);
            copyIn(note);
            droppedSinceNote_ = 0;
        }
        if (text.size() > logBufferBytes - used_) return drop(lines);
        copyIn(text);
        if (writerWaiting_) wake_.notify_one();
    }

    void drop(std::size_t lines) {
        droppedSinceNote_ += lines;
        droppedTotal_.fetch_add(lines, std::memory_order_relaxed);
    }

    std::string dropNote() const {
        std::string note;
        appendLine(note, LogLevel::warning,
                   "log: " + std::to_string(droppedSinceNote_) + " lines dropped while standard error was not read");
        return note;
    }

    void copyIn(std::string_view text) {
        std::size_t tail = (head_ + used_) % logBufferBytes;
        std::size_t first = std::min(text.size(), logBufferBytes - tail);
        std::memcpy(ring_.get() + tail, text.data(), first);
        std::memcpy(ring_.get(), text.data() + first, text.size() - first);
        used_ += text.size();
    }

    // The used bytes from the head, at most `length`, in their one or two
    // pieces of the ring.
    int pieces(std::size_t length, iovec (&parts)[2]) const {
        std::size_t first = std::min(length, logBufferBytes - head_);
        parts[0] = {.iov_base = ring_.get() + head_, .iov_len = first};
        parts[1] = {.iov_base = ring_.get(), .iov_len = length - first};
        return parts[1].iov_len ? 2 : 1;
    }

    // The length of the next write: the whole lines within PIPE_BUF bytes
    // from the head, or the first line alone when it is longer.
    std::size_t nextWrite() const {
        iovec parts[2];
        int count = pieces(std::min<std::size_t>(used_, PIPE_BUF), parts);
        for (int i = count - 1; i >= 0; --i) {
            const char* base = static_cast<const char*>(parts[i].iov_base);
            if (const void* end = ::memrchr(base, '\n', parts[i].iov_len))
                return (i == 1 ? parts[0].iov_len : 0) + (static_cast<const char*>(end) - base) + 1;
        }
        count = pieces(used_, parts);
        for (int i = 0; i < count; ++i) {
            const char* base = static_cast<const char*>(parts[i].iov_base);
            if (const void* end = std::memchr(base, '\n', parts[i].iov_len))
                return (i == 1 ? parts[0].iov_len : 0) + (static_cast<const char*>(end) - base) + 1;
        }
        return used_;  // not reached: every piece put in ends a line
    }

    // The lines of the limiters whose second went by with lines held back.
    void noteHeldBack() {
        std::int64_t second = currentSecond();
        if (second == notedSecond_) return;
        notedSecond_ = second;
        Limiters& limiters = everyLimiter();
        std::lock_guard listed(limiters.mutex);
        for (LogLimiter* limiter : limiters.list) {
            std::optional<std::string> line = limiter->heldBackLine(second);
            if (!line) continue;
            std::string text;
            appendLine(text, limiter->level(), *line);
            putLocked(text, 1);
        }
    }

    void run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            noteHeldBack();
            if (used_ == 0 && droppedSinceNote_ != 0) copyInNote();
            if (used_ == 0) {
                changed_.notify_all();
                if (stopping_) break;
                waitForLines(lock);
                continue;
            }
            lastLines_ = std::chrono::steady_clock::now();
            std::size_t length = nextWrite();
            iovec parts[2];
            int count = pieces(length, parts);
            lock.unlock();
            if (!writeAll(logFd.load(std::memory_order_relaxed), parts, count)) countUnwritten(parts, count);
            lock.lock();
            used_ -= length;
            // Empty, the ring starts over at its front: only as much of it
            // is ever touched (and resident) as the longest backlog.
            head_ = used_ == 0 ? 0 : (head_ + length) % logBufferBytes;
        }
        alive_ = false;
        changed_.notify_all();
    }

    // Lines that a failed write lost are counted with the dropped ones, but
    // no line tells of them: it would fail the same way.
    void countUnwritten(const iovec* parts, int count) {
        std::uint64_t lines = 0;
        for (int i = 0; i < count; ++i) {
            const char* base = static_cast<const char*>(parts[i].iov_base);
            lines += static_cast<std::uint64_t>(std::count(base, base + parts[i].iov_len, '\n'));
        }
        droppedTotal_.fetch_add(lines, std::memory_order_relaxed);
    }

    // While lines keep coming the writer looks for more every few
    // milliseconds unwoken, so that a thread that logs makes no system call
    // for it; after a quiet second it sleeps until the next line wakes it
    // (or the second's look at the limiters).
    void waitForLines(std::unique_lock<std::mutex>& lock) {
        constexpr auto busyLook = std::chrono::milliseconds(5);
        constexpr auto quiet = std::chrono::seconds(1);
        if (std::chrono::steady_clock::now() - lastLines_ < quiet) {
            wake_.wait_for(lock, busyLook);
            return;
        }
        writerWaiting_ = true;
        wake_.wait_for(lock, quiet);
        writerWaiting_ = false;
    }

    // An empty buffer has room for the note of what was dropped, however
    // long: it comes as soon as the lines before the drops are written.
    void copyInNote() {
        copyIn(dropNote());
        droppedSinceNote_ = 0;
    }

    std::mutex mutex_;
    std::condition_variable wake_;     // the writer waits for lines or the stop
    std::condition_variable changed_;  // exits wait for the writer to empty the ring or end
    std::unique_ptr<char[]> ring_;
    std::size_t head_ = 0;
    std::size_t used_ = 0;
    std::uint64_t droppedSinceNote_ = 0;
    std::atomic<std::uint64_t> droppedTotal_{0};
    bool running_ = false;  // a writer takes lines
    bool alive_ = false;    // its thread still runs
    bool stopping_ = false;
    bool writerWaiting_ = false;  // asleep until woken: the next line wakes it
    std::chrono::steady_clock::time_point lastLines_;
    std::int64_t notedSecond_ = 0;
    std::chrono::milliseconds flushBound_ = logFlushBound;
    std::thread thread_;
};

LogBuffer& logBuffer() {
    static LogBuffer* buffer = new LogBuffer;
    return *buffer;
}

// Whole lines to the writer, or written at once when there is none.
void handOn(std::string_view text, std::size_t lines) {
    if (!logBuffer().take(text, lines)) writeWhole(text);
}

}  // namespace

// One loop thread's gathered lines. The mutex is its owner's but for an exit
// from another thread, which hands them on in passing.
struct LogGathering::Lines : std::enable_shared_from_this<LogGathering::Lines> {
    explicit Lines(boost::asio::io_context& home) : loop(home) { text.reserve(PIPE_BUF); }

    // With `mutex` held.
    void handOnAll() {
        handOn(text, count);
        text.clear();
        count = 0;
    }

    boost::asio::io_context& loop;
    std::mutex mutex;
    std::string text;
    std::size_t count = 0;  // lines in `text`
    bool writePosted = false;
};

namespace {

thread_local LogGathering::Lines* gathered = nullptr;

// Every thread's gathered lines, for an exit that hands them all on.
std::mutex everyGatheringMutex;
std::vector<LogGathering::Lines*> everyGathering;

// Adds `message` as one line to this thread's gathered lines; the first line
// since the last hand-over posts the next behind the handlers ready now.
void gather(LogGathering::Lines& lines, LogLevel level, std::string_view message) {
    bool feed = message.empty() || message.back() != '\n';
    std::size_t size = prefixLength() + message.size() + (feed ? 1 : 0);
    std::lock_guard lock(lines.mutex);
    if (!lines.text.empty() && lines.text.size() + size > PIPE_BUF) lines.handOnAll();
    appendLine(lines.text, level, message);
    ++lines.count;
    if (lines.text.size() >= PIPE_BUF) {
        lines.handOnAll();
        return;
    }
    if (std::exchange(lines.writePosted, true)) return;
    boost::asio::post(lines.loop, [kept = lines.shared_from_this()] {
        std::lock_guard later(kept->mutex);
        kept->writePosted = false;
        if (!kept->text.empty()) kept->handOnAll();
    });
}

}  // namespace

LogGathering::LogGathering(boost::asio::io_context& loop) : lines_(std::make_shared<Lines>(loop)) {
    gathered = lines_.get();
    std::lock_guard lock(everyGatheringMutex);
    everyGathering.push_back(lines_.get());
}

// A hand-over still posted finds nothing left; the lines outlive it (the
// posted handler keeps them) should the loop run again later.
LogGathering::~LogGathering() {
    {
        std::lock_guard lock(everyGatheringMutex);
        everyGathering.erase(std::find(everyGathering.begin(), everyGathering.end(), lines_.get()));
    }
    gathered = nullptr;
    std::lock_guard lock(lines_->mutex);
    if (!lines_->text.empty()) lines_->handOnAll();
}

LogWriter::LogWriter(std::chrono::milliseconds flushBound) { logBuffer().start(flushBound); }

LogWriter::~LogWriter() { logBuffer().stop(); }

std::uint64_t logLinesDropped() { return logBuffer().dropped(); }

void exitAfterLog(int status) {
    {
        std::lock_guard lock(everyGatheringMutex);
        for (LogGathering::Lines* lines : everyGathering) {
            std::lock_guard linesLock(lines->mutex);
            if (!lines->text.empty()) lines->handOnAll();
        }
    }
    logBuffer().flush();
    std::_Exit(status);
}

void setLogFormat(LogFormat format) { logFormat.store(format, std::memory_order_relaxed); }

void logLine(LogLevel level, std::string_view message) {
    if (gathered) return gather(*gathered, level, message);
    std::string line;
    line.reserve(prefixLength() + message.size() + 1);
    appendLine(line, level, message);
    handOn(line, 1);
}

void logLine(std::string_view message) { logLine(LogLevel::info, message); }

namespace {

// Hands the printf-style text of `format` to `use` as a string_view; one
// that fits 512 bytes is formatted on the stack. Nothing when it cannot be
// formatted.
template <class Use>
void withFormatted(const char* format, va_list args, Use use) {
    char small[512];
    va_list again;
    va_copy(again, args);
    int needed = std::vsnprintf(small, sizeof small, format, args);
    if (needed >= 0 && static_cast<std::size_t>(needed) < sizeof small) {
        use(std::string_view(small, static_cast<std::size_t>(needed)));
    } else if (needed >= 0) {
        std::string large(static_cast<std::size_t>(needed) + 1, '\0');
        std::vsnprintf(large.data(), large.size(), format, again);
        large.pop_back();
        use(std::string_view(large));
    }
    va_end(again);
}

}  // namespace

void logPrintf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    withFormatted(format, args, [](std::string_view text) { logLine(LogLevel::info, text); });
    va_end(args);
}

void logPrintf(LogLevel level, const char* format, ...) {
    va_list args;
    va_start(args, format);
    withFormatted(format, args, [level](std::string_view text) { logLine(level, text); });
    va_end(args);
}

namespace {

constexpr char hexDigits[] = "0123456789abcdef";

void appendHexByte(std::string& out, unsigned char byte) {
    out.push_back('\\');
    out.push_back('x');
    out.push_back(hexDigits[byte >> 4]);
    out.push_back(hexDigits[byte & 0xf]);
}

// Code points that are valid text but move or hide what a terminal or a
// viewer shows: the C1 controls (U+009B opens a terminal's control
// sequence), the bidirectional overrides and isolates, which reorder the
// rest of the line, and the line and paragraph separators.
bool escapedCodePoint(char32_t c) {
    return (c >= 0x80 && c <= 0x9f) || (c >= 0x202a && c <= 0x202e) || (c >= 0x2066 && c <= 0x2069) || c == 0x2028 ||
           c == 0x2029;
}

// The length of the UTF-8 sequence at the start of `text` and its code
// point; 0 when it is not a valid, shortest-form sequence of a scalar value.
std::size_t decodeUtf8(std::string_view text, char32_t& c) {
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    unsigned char lead = byte(0);
    std::size_t length = lead >= 0xc2 && lead <= 0xdf ? 2 : lead >= 0xe0 && lead <= 0xef ? 3 : lead >= 0xf0 && lead <= 0xf4 ? 4 : 0;
    if (length == 0 || text.size() < length) return 0;
    c = lead & (0xff >> (length + 1));
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xc0) != 0x80) return 0;
        c = (c << 6) | (byte(i) & 0x3f);
    }
    bool shortest = (length == 3 && c >= 0x800) || (length == 4 && c >= 0x10000) || length == 2;
    bool scalar = c <= 0x10ffff && !(c >= 0xd800 && c <= 0xdfff);
    return shortest && scalar ? length : 0;
}

// The escaped form of the character at the start of `text`, appended to
// `out`; returns how many bytes of `text` it took.
std::size_t appendEscapedCharacter(std::string& out, std::string_view text) {
    auto byte = static_cast<unsigned char>(text[0]);
    if (byte < 0x80) {
        if (byte >= 0x20 && byte != 0x7f) {
            out.push_back(text[0]);
            return 1;
        }
        switch (byte) {
            case '\n': out.append("\\n"); break;
            case '\r': out.append("\\r"); break;
            case '\t': out.append("\\t"); break;
            default: appendHexByte(out, byte);
        }
        return 1;
    }
    char32_t c = 0;
    std::size_t length = decodeUtf8(text, c);
    if (length == 0) {
        appendHexByte(out, byte);
        return 1;
    }
    if (!escapedCodePoint(c)) {
        out.append(text.substr(0, length));
        return length;
    }
    char escaped[12];
    std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(c));
    out.append(escaped);
    return length;
}

}  // namespace

void appendEscapedForLog(std::string& out, std::string_view text) {
    const std::size_t limit = out.size() + maxLoggedValueBytes;
    auto cut = [&] {
        out.append("\u2026(");
        out.append(std::to_string(text.size()));
        out.append(" bytes)");
    };
    for (std::size_t at = 0; at < text.size();) {
        // Most of a value is plain ASCII: taken a run at a time.
        std::size_t run = at;
        while (run < text.size() && text[run] >= 0x20 && text[run] < 0x7f) ++run;
        if (run > at) {
            std::size_t room = limit - out.size();
            out.append(text.substr(at, std::min(run - at, room)));
            if (run - at > room) return cut();
            at = run;
            continue;
        }
        std::size_t before = out.size();
        at += appendEscapedCharacter(out, text.substr(at));
        if (out.size() > limit) {
            out.resize(before);
            return cut();
        }
    }
}

std::string escapeForLog(std::string_view text) {
    std::string out;
    out.reserve(std::min(text.size(), maxLoggedValueBytes));
    appendEscapedForLog(out, text);
    return out;
}

std::string reasonForLog(const boost::system::error_code& ec) {
    std::string text = ec.message();
    if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' && !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z'))
        text[0] = static_cast<char>(text[0] - 'A' + 'a');
    return text;
}

std::string formatPause(std::chrono::milliseconds pause) {
    if (pause.count() % 1000 == 0) return std::to_string(pause.count() / 1000) + "s";
    return std::to_string(pause.count()) + "ms";
}

std::string formatCount(std::uint64_t count) {
    std::string digits = std::to_string(count);
    std::string out;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        if (i != 0 && (digits.size() - i) % 3 == 0) out.push_back(',');
        out.push_back(digits[i]);
    }
    return out;
}

LogWriteTime logWriteTime() {
    // Under way first: a write that ends between the two reads is then
    // counted twice rather than not at all.
    int underWay = writesUnderWay.load(std::memory_order_relaxed);
    return {std::chrono::nanoseconds(writeNanosEnded.load(std::memory_order_relaxed)), underWay};
}

void setLogDescriptor(int fd) { logFd.store(fd, std::memory_order_relaxed); }

LogLimiter::LogLimiter(const char* reason, LogLevel level)
    : reason_(reason), level_(level), second_(std::numeric_limits<std::int64_t>::min()) {
    Limiters& limiters = everyLimiter();
    std::lock_guard listed(limiters.mutex);
    limiters.list.push_back(this);
}

LogLimiter::~LogLimiter() {
    Limiters& limiters = everyLimiter();
    std::lock_guard listed(limiters.mutex);
    std::erase(limiters.list, this);
}

// A line held back is counted exactly once: either by the admitted line
// that takes the count or by the writer's line. Which second a line that
// races the turn of a second falls into is not exact.
std::optional<std::uint64_t> LogLimiter::admit(std::int64_t second) {
    std::int64_t last = second_.load(std::memory_order_relaxed);
    if (last >= second || !second_.compare_exchange_strong(last, second, std::memory_order_relaxed)) {
        heldBack_.fetch_add(1, std::memory_order_relaxed);
        return std::nullopt;
    }
    return heldBack_.exchange(0, std::memory_order_relaxed);
}

// The writer's line takes the second, as an admitted line would: a reason
// still gets at most one line a second.
std::optional<std::string> LogLimiter::heldBackLine(std::int64_t second) {
    if (heldBack_.load(std::memory_order_relaxed) == 0) return std::nullopt;
    std::int64_t last = second_.load(std::memory_order_relaxed);
    if (last >= second || !second_.compare_exchange_strong(last, second, std::memory_order_relaxed)) return std::nullopt;
    std::uint64_t count = heldBack_.exchange(0, std::memory_order_relaxed);
    if (count == 0) return std::nullopt;
    return reason_ + heldBackSuffix(count);
}

std::string heldBackSuffix(std::uint64_t heldBack) {
    if (heldBack == 0) return {};
    return " \u2026 and " + formatCount(heldBack) + " more in the last second";
}

void logLimited(LogLimiter& limiter, const char* format, ...) {
    std::optional<std::uint64_t> heldBack = limiter.admit(currentSecond());
    if (!heldBack) return;
    va_list args;
    va_start(args, format);
    withFormatted(format, args,
                  [&](std::string_view text) { logLine(limiter.level(), std::string(text) + heldBackSuffix(*heldBack)); });
    va_end(args);
}

}  // namespace relay
