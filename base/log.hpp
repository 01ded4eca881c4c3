#pragma once
// The process-wide log on standard error: "YYYY/MM/DD HH:MM:SS message\n",
// local time. Lines reach the kernel whole, so that lines from different
// threads never interleave: one write(2) per line, or, on an event loop that
// gathers its lines (LogGathering), one write for several whole lines of one
// turn of the loop, in the order they were logged.
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/io_context.hpp>
#include <boost/system/error_code.hpp>

namespace relay {

// Writes one line; a line feed is added when the message does not end in one.
void logLine(std::string_view message);

// printf-style convenience over logLine.
void logPrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Outside text made safe for one log line: control characters become \n, \r,
// \t or \xHH, everything else (spaces, non-ASCII letters) stays verbatim.
std::string escapeForLog(std::string_view text);
// The same, appended to `out`: for a line built in a buffer that is reused.
void appendEscapedForLog(std::string& out, std::string_view text);

// A failure's description in the log's style, "address already in use":
// the system's message with its first letter in lower case (unless it opens
// an acronym).
std::string reasonForLog(const boost::system::error_code& ec);

// "5ms", "640ms", "1s": how pauses appear in the log.
std::string formatPause(std::chrono::milliseconds pause);

// Redirects the log to another descriptor; for tests that read what is logged.
void setLogDescriptor(int fd);

// While it lives, the lines this thread logs are gathered and written
// together once `loop` (run by this thread) has run the handlers that were
// ready when the first of them was logged: a few writes per turn of the loop
// instead of one per line. A write holds whole lines only and at most
// `PIPE_BUF` bytes (more only for a single longer line), so that a pipe
// takes it without mixing in another writer's bytes. What is still gathered
// is written when it ends, and by exitAfterLog() from any thread.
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

// How long the threads of this process have been held in write(2) on the
// log: the sum over the writes that have ended, and the writes under way
// now. A log that nobody reads fast enough holds every thread that writes to
// it; the broker's stall watchdog leaves that time out, since it is the
// reader that is slow, not the broker.
struct LogWriteTime {
    std::chrono::nanoseconds ended{0};
    int underWay = 0;
};
LogWriteTime logWriteTime();

// Writes every line gathered on any thread, then ends the process at once
// with `status` (std::_Exit: no destructor runs).
[[noreturn]] void exitAfterLog(int status);

}  // namespace relay
