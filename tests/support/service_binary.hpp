#pragma once
// The built service binary, started as a user would start it (port 8081),
// with its standard output and standard error captured; killed by its PID
// when done.
#include <chrono>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

#include "log_file.hpp"

namespace testing_support {

inline constexpr unsigned short servicePort = 8081;

class ServiceBinary {
public:
    // `environment` ("NAME=value") is set on top of this process's own;
    // `arguments` follow the program name.
    explicit ServiceBinary(const std::vector<std::string>& environment = {},
                           const std::vector<std::string>& arguments = {});
    ~ServiceBinary();
    ServiceBinary(const ServiceBinary&) = delete;
    ServiceBinary& operator=(const ServiceBinary&) = delete;

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    // Waits until port 8081 accepts connections at `address`.
    bool waitUntilServing(std::chrono::milliseconds timeout = std::chrono::seconds(10),
                          const char* address = "127.0.0.1") const;
    // Waits for the process to end by itself; its exit status, if it did.
    std::optional<int> waitForExit(std::chrono::milliseconds timeout);
    std::string log() const { return log_.text(); }
    std::string output() const { return output_.text(); }
    bool waitForLog(const std::string& needle, int count = 1, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const {
        return log_.waitFor(needle, count, timeout);
    }

private:
    LogFile log_;
    LogFile output_;
    pid_t pid_ = -1;
};

}  // namespace testing_support
