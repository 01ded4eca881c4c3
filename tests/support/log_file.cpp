/*
 * Holds a log in a temporary file whose name is removed at once, so only open descriptors keep it;
 * waiting is polling the whole text.
 */
#include "log_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

namespace testing_support {

LogFile::LogFile() {
    char path[] = "/tmp/relay-test-log-XXXXXX";
    fd_ = ::mkstemp(path);
    ::unlink(path);
    ::fcntl(fd_, F_SETFL, O_APPEND);
}

LogFile::~LogFile() {
    if (fd_ >= 0) ::close(fd_);
}

std::string LogFile::text() const {
    std::string text;
    char chunk[65536];
    off_t offset = 0;
    // pread takes its own offset and leaves the descriptor's position alone. A read error ends the
    // loop like the end of file.
    for (ssize_t n; (n = ::pread(fd_, chunk, sizeof chunk, offset)) > 0; offset += n)
        text.append(chunk, static_cast<std::size_t>(n));
    return text;
}

bool LogFile::waitFor(std::string_view needle, int count, std::chrono::milliseconds timeout) const {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // Text logged before the call counts too, and even a zero timeout gets one look.
    while (countOccurrences(text(), needle) < count) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

int countOccurrences(std::string_view text, std::string_view needle) {
    int count = 0;
    // Matches do not overlap: "aa" occurs twice in "aaaa".
    for (std::size_t at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + needle.size()))
        ++count;
    return count;
}

}  // namespace testing_support
