#pragma once
// An unlinked temporary file that a service under test logs into, read back
// whole at any moment.
#include <chrono>
#include <string>
#include <string_view>

namespace testing_support {

class LogFile {
public:
    LogFile();
    ~LogFile();
    LogFile(const LogFile&) = delete;
    LogFile& operator=(const LogFile&) = delete;

    int descriptor() const { return fd_; }
    std::string text() const;
    // Waits until `needle` occurs at least `count` times.
    bool waitFor(std::string_view needle, int count, std::chrono::milliseconds timeout) const;

private:
    int fd_ = -1;
};

int countOccurrences(std::string_view text, std::string_view needle);

// Lines of a reason the service logs at most once a second, counted in the
// log `text`: each line whose message starts with `prefix` is one, plus the
// lines it says were held back (" … and N more in the last second"); a line
// of `reason` alone, which the log writer adds when no later line came,
// adds only those.
int countLimited(std::string_view text, std::string_view prefix, std::string_view reason);
// Waits until countLimited() reaches `count`; whether it did.
bool waitForLimited(const LogFile& log, std::string_view prefix, std::string_view reason, int count,
                    std::chrono::milliseconds timeout = std::chrono::seconds(5));

}  // namespace testing_support
