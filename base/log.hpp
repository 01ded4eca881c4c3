#pragma once
// The process-wide log on standard error: "YYYY/MM/DD HH:MM:SS message\n",
// local time, each line handed to the kernel in one write(2) so that lines
// from different threads never interleave.
#include <chrono>
#include <string>
#include <string_view>

#include <boost/system/error_code.hpp>

namespace relay {

// Writes one line; a line feed is added when the message does not end in one.
void logLine(std::string_view message);

// printf-style convenience over logLine.
void logPrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Outside text made safe for one log line: control characters become \n, \r,
// \t or \xHH, everything else (spaces, non-ASCII letters) stays verbatim.
std::string escapeForLog(std::string_view text);

// A failure's description in the log's style, "address already in use":
// the system's message with its first letter in lower case (unless it opens
// an acronym).
std::string reasonForLog(const boost::system::error_code& ec);

// "5ms", "640ms", "1s": how pauses appear in the log.
std::string formatPause(std::chrono::milliseconds pause);

// Redirects the log to another descriptor; for tests that read what is logged.
void setLogDescriptor(int fd);

}  // namespace relay
