#pragma once
// The process-wide log on standard error: "YYYY/MM/DD HH:MM:SS message\n",
// local time, or for the journal "<6>message\n" (journald stamps each line
// itself and reads its priority from the prefix). Lines reach the kernel whole, so that lines from different
// threads never interleave: each write(2) holds whole lines only, at most
// PIPE_BUF bytes of them, or a single longer line alone.
//
// Once the service starts its log writer (LogWriter), no thread that logs
// ever waits for standard error: lines go into one bounded buffer that the
// writer's own thread empties, and when standard error is not read and the
// buffer is full, lines are dropped whole and counted, and one line says how
// many once there is room again. Without a writer (unit tests, tools), each
// line or gathered turn is written at once by the thread that logs it.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/io_context.hpp>
#include <boost/system/error_code.hpp>

namespace relay {

// How grave a line is, as syslog numbers it: what the journal format puts
// in front, so that `journalctl -p err` finds the failures of the service
// among the lines of every post and stream. Lines are info unless they say
// otherwise.
enum class LogLevel : unsigned char { error = 3, warning = 4, info = 6 };

enum class LogFormat : unsigned char {
    plain,    // "YYYY/MM/DD HH:MM:SS message"
    journal,  // "<priority>message", for journald (no time: it adds its own)
};
// Set once, before a LogWriter starts and before any other thread logs.
void setLogFormat(LogFormat format);

// Writes one line; a line feed is added when the message does not end in one.
void logLine(std::string_view message);
void logLine(LogLevel level, std::string_view message);

// printf-style convenience over logLine.
void logPrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));
void logPrintf(LogLevel level, const char* format, ...) __attribute__((format(printf, 2, 3)));

// The most of one outside value a line holds: its escaped text is cut on a
// character's boundary before it passes this many bytes, and its full length
// in bytes follows, "…(1048576 bytes)".
inline constexpr std::size_t maxLoggedValueBytes = 4096;

// Outside text made safe for one log line: C0 controls and DEL become \n, \r,
// \t or \xHH; C1 controls and the bidirectional overrides and isolates
// (U+202A-U+202E, U+2066-U+2069) \uHHHH; bytes that are not UTF-8 \xHH;
// everything else (spaces, non-ASCII letters) stays verbatim. Cut at
// maxLoggedValueBytes.
std::string escapeForLog(std::string_view text);
// The same, appended to `out`: for a line built in a buffer that is reused.
void appendEscapedForLog(std::string& out, std::string_view text);

// A failure's description in the log's style, "address already in use":
// the system's message with its first letter in lower case (unless it opens
// an acronym).
std::string reasonForLog(const boost::system::error_code& ec);

// "5ms", "640ms", "1s": how pauses appear in the log.
std::string formatPause(std::chrono::milliseconds pause);

// "1,234,567": how counts appear in the log.
std::string formatCount(std::uint64_t count);

// Redirects the log to another descriptor; for tests that read what is logged.
// Set it before a LogWriter starts.
void setLogDescriptor(int fd);

// The buffer between the threads that log and the log writer.
inline constexpr std::size_t logBufferBytes = 4 << 20;
// How long an exit waits for the writer to write what is buffered.
inline constexpr std::chrono::milliseconds logFlushBound{1500};

// Lines dropped because the buffer was full, since the process started.
std::uint64_t logLinesDropped();

// While it lives, the log writer runs on a thread of its own and every line
// goes through the buffer. It ends by writing what is buffered (for at most
// `flushBound`: a standard error that is not read does not hold the process)
// and stopping its thread. One at a time.
class LogWriter {
public:
    explicit LogWriter(std::chrono::milliseconds flushBound = logFlushBound);
    ~LogWriter();
    LogWriter(const LogWriter&) = delete;
    LogWriter& operator=(const LogWriter&) = delete;
};

// While it lives, the lines this thread logs are gathered and handed on
// together once `loop` (run by this thread) has run the handlers that were
// ready when the first of them was logged: one hand-over per turn of the
// loop instead of one per line. A hand-over holds whole lines only and at most
// `PIPE_BUF` bytes (more only for a single longer line). What is still
// gathered is handed on when it ends, and by exitAfterLog() from any thread.
class LogGathering {
public:
    explicit LogGathering(boost::asio::io_context& loop);
    ~LogGathering();
    LogGathering(const LogGathering&) = delete;
    LogGathering& operator=(const LogGathering&) = delete;

    struct Lines;

private:
    std::shared_ptr<Lines> lines_;
};

// How long the threads of this process that write their own lines (no log
// writer runs) have been held in write(2) on the log: the sum over the
// writes that have ended, and the writes under way now. A log that nobody
// reads fast enough holds every such thread; the broker's stall watchdog
// leaves that time out, since it is the reader that is slow, not the broker.
// The log writer's own writes are not counted: they hold no other thread.
struct LogWriteTime {
    std::chrono::nanoseconds ended{0};
    int underWay = 0;
};
LogWriteTime logWriteTime();

// Writes every line gathered on any thread and, with a writer, what is
// buffered (for at most the writer's flush bound), then ends the process at
// once with `status` (std::_Exit: no destructor runs).
[[noreturn]] void exitAfterLog(int status);

// Lines of one reason that strangers can cause as often as they like, at most
// one a second: the others of that second are counted, and the next line of
// the reason says how many, "… and 1,234 more in the last second". If none
// comes, the log writer says it alone within about a second:
// "<reason> … and 1,234 more in the last second". Cheap and thread-safe: two
// atomics. Each limiter is listed for the writer while it lives (a static
// object, as a rule).
class LogLimiter {
public:
    explicit LogLimiter(const char* reason, LogLevel level = LogLevel::info);
    ~LogLimiter();
    LogLimiter(const LogLimiter&) = delete;
    LogLimiter& operator=(const LogLimiter&) = delete;

    // Whether a line of second `second` may be logged; if so, how many were
    // held back before it (those are then counted as said).
    std::optional<std::uint64_t> admit(std::int64_t second);
    // The line that says alone what was held back in a second before
    // `second`, if any was (the count is then taken).
    std::optional<std::string> heldBackLine(std::int64_t second);

    const char* reason() const { return reason_; }
    LogLevel level() const { return level_; }

private:
    const char* reason_;
    LogLevel level_;
    std::atomic<std::int64_t> second_;
    std::atomic<std::uint64_t> heldBack_{0};
};

// The line `message` admitted in `second` ends with: "" or
// " … and 1,234 more in the last second".
std::string heldBackSuffix(std::uint64_t heldBack);

// logPrintf through `limiter`: the line is formatted only when admitted.
void logLimited(LogLimiter& limiter, const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace relay
