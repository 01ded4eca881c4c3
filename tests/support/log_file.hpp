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

}  // namespace testing_support
