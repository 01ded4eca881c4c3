#include "base/log.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <vector>
#include <unistd.h>

#include <boost/asio/post.hpp>

namespace relay {
namespace {

std::atomic<int> logFd{STDERR_FILENO};

// "YYYY/MM/DD HH:MM:SS " in local time: 20 characters.
constexpr std::size_t prefixLength = 20;

// The prefix changes once a second: each thread formats it then and reuses
// it for every line of that second (localtime_r takes a process-wide lock).
void appendPrefix(std::string& line) {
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
    line.append(cache.text, prefixLength);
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

// One write(2) for the whole line; the loop only finishes a write that the
// kernel cut short, which a regular file, pipe or terminal does not do for
// lines of this size.
void writeWhole(std::string_view line) {
    int fd = logFd.load(std::memory_order_relaxed);
    TimedWrite timed;
    while (!line.empty()) {
        ssize_t n = ::write(fd, line.data(), line.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        line.remove_prefix(static_cast<std::size_t>(n));
    }
}

}  // namespace

// One loop thread's gathered lines. The mutex is its owner's but for an exit
// from another thread, which writes them out in passing.
struct LogGathering::Lines : std::enable_shared_from_this<LogGathering::Lines> {
    explicit Lines(boost::asio::io_context& home) : loop(home) { text.reserve(PIPE_BUF); }

    // With `mutex` held.
    void writeOut() {
        writeWhole(text);
        text.clear();
    }

    boost::asio::io_context& loop;
    std::mutex mutex;
    std::string text;
    bool writePosted = false;
};

namespace {

thread_local LogGathering::Lines* gathered = nullptr;

// Every thread's gathered lines, for an exit that writes them all.
std::mutex everyGatheringMutex;
std::vector<LogGathering::Lines*> everyGathering;

// Adds `message` as one line to this thread's gathered lines; the first line
// since the last write posts the write behind the handlers ready now.
void gather(LogGathering::Lines& lines, std::string_view message) {
    bool feed = message.empty() || message.back() != '\n';
    std::size_t size = prefixLength + message.size() + (feed ? 1 : 0);
    std::lock_guard lock(lines.mutex);
    if (!lines.text.empty() && lines.text.size() + size > PIPE_BUF) lines.writeOut();
    appendPrefix(lines.text);
    lines.text.append(message);
    if (feed) lines.text.push_back('\n');
    if (lines.text.size() >= PIPE_BUF) {
        lines.writeOut();
        return;
    }
    if (std::exchange(lines.writePosted, true)) return;
    boost::asio::post(lines.loop, [kept = lines.shared_from_this()] {
        std::lock_guard later(kept->mutex);
        kept->writePosted = false;
        if (!kept->text.empty()) kept->writeOut();
    });
}

}  // namespace

LogGathering::LogGathering(boost::asio::io_context& loop) : lines_(std::make_shared<Lines>(loop)) {
    gathered = lines_.get();
    std::lock_guard lock(everyGatheringMutex);
    everyGathering.push_back(lines_.get());
}

// A write still posted finds nothing left; the lines outlive it (the posted
// handler keeps them) should the loop run again later.
LogGathering::~LogGathering() {
    {
        std::lock_guard lock(everyGatheringMutex);
        everyGathering.erase(std::find(everyGathering.begin(), everyGathering.end(), lines_.get()));
    }
    gathered = nullptr;
    std::lock_guard lock(lines_->mutex);
    if (!lines_->text.empty()) lines_->writeOut();
}

void exitAfterLog(int status) {
    {
        std::lock_guard lock(everyGatheringMutex);
        for (LogGathering::Lines* lines : everyGathering) {
            std::lock_guard linesLock(lines->mutex);
            if (!lines->text.empty()) lines->writeOut();
        }
    }
    std::_Exit(status);
}

void logLine(std::string_view message) {
    if (gathered) return gather(*gathered, message);
    std::string line;
    line.reserve(prefixLength + message.size() + 1);
    appendPrefix(line);
    line.append(message);
    if (message.empty() || message.back() != '\n') line.push_back('\n');
    writeWhole(line);
}

void logPrintf(const char* format, ...) {
    char small[512];
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    int needed = std::vsnprintf(small, sizeof small, format, args);
    va_end(args);
    if (needed < 0) {
        va_end(again);
        return;
    }
    if (static_cast<std::size_t>(needed) < sizeof small) {
        va_end(again);
        logLine(std::string_view(small, static_cast<std::size_t>(needed)));
        return;
    }
    std::string large(static_cast<std::size_t>(needed) + 1, '\0');
    std::vsnprintf(large.data(), large.size(), format, again);
    va_end(again);
    large.pop_back();
    logLine(large);
}

void appendEscapedForLog(std::string& out, std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    for (char c : text) {
        auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte != 0x7f) {
            out.push_back(c);
            continue;
        }
        out.push_back('\\');
        switch (c) {
            case '\n': out.push_back('n'); break;
            case '\r': out.push_back('r'); break;
            case '\t': out.push_back('t'); break;
            default:
                out.push_back('x');
                out.push_back(hex[byte >> 4]);
                out.push_back(hex[byte & 0xf]);
        }
    }
}

std::string escapeForLog(std::string_view text) {
    std::string out;
    out.reserve(text.size());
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

LogWriteTime logWriteTime() {
    // Under way first: a write that ends between the two reads is then
    // counted twice rather than not at all.
    int underWay = writesUnderWay.load(std::memory_order_relaxed);
    return {std::chrono::nanoseconds(writeNanosEnded.load(std::memory_order_relaxed)), underWay};
}

void setLogDescriptor(int fd) { logFd.store(fd, std::memory_order_relaxed); }

}  // namespace relay
