/*
 * Keeps a log in a file without a name and counts what was written to it. The two waits read the
 * whole file again every 5 ms until the count is reached or the deadline passes.
 * countOccurrences() counts plain matches, while countLimited() also adds the lines that a
 * rate-limited message reports as held back.
 */
#include "log_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <thread>

namespace testing_support {

LogFile::LogFile() {
    char path[] = "/tmp/relay-test-log-XXXXXX";
    // Once unlinked, the file lives as long as some descriptor to it is open; O_APPEND puts each
    // write at the end, whichever process makes it.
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
    // pread() takes its own offset and leaves the file position alone, which processes sharing the
    // descriptor have in common.
    for (ssize_t n; (n = ::pread(fd_, chunk, sizeof chunk, offset)) > 0; offset += n)
        text.append(chunk, static_cast<std::size_t>(n));
    return text;
}

bool LogFile::waitFor(std::string_view needle, int count, std::chrono::milliseconds timeout) const {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (countOccurrences(text(), needle) < count) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

int countOccurrences(std::string_view text, std::string_view needle) {
    int count = 0;
    // The search resumes behind each match, so "aa" occurs twice in "aaaa"; `needle` must not be
    // empty, or it would never advance.
    for (std::size_t at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + needle.size()))
        ++count;
    return count;
}

int countLimited(std::string_view text, std::string_view prefix, std::string_view reason) {
    constexpr std::string_view heldHead = " \u2026 and ", heldTail = " more in the last second";
    constexpr std::size_t prefixLength = 20;  // the date and time
    int count = 0;
    for (std::size_t at = 0; at < text.size();) {
        std::size_t end = std::min(text.find('\n', at), text.size());
        std::string_view message = text.substr(at, end - at);
        at = end + 1;
        if (message.size() < prefixLength) continue;
        message.remove_prefix(prefixLength);
        int more = 0;
        std::string_view rest = message;
        if (message.ends_with(heldTail)) {
            // The last match is taken, since the message itself may contain the same words.
            std::size_t head = message.rfind(heldHead);
            if (head != std::string_view::npos) {
                std::string digits;
                for (char c : message.substr(head + heldHead.size(), message.size() - heldTail.size() - head - heldHead.size()))
                    if (c != ',') digits.push_back(c);
                more = std::atoi(digits.c_str());
                rest = message.substr(0, head);
            }
        }
        // With prefix "refused: " and reason "refused", "refused: x … and 1,204 more in the last
        // second" counts 1205, and "refused … and 3 more in the last second" counts 3.
        if (message.starts_with(prefix)) {
            count += 1 + more;
        } else if (rest == reason) {
            count += more;
        }
    }
    return count;
}

bool waitForLimited(const LogFile& log, std::string_view prefix, std::string_view reason, int count,
                    std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (countLimited(log.text(), prefix, reason) < count) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace testing_support
