#pragma once
// A real redis-server for tests, on 127.0.0.1 and a free port picked at
// start, with persistence off; stopped (SIGKILL) and restarted on the same
// port by its PID, or frozen (SIGSTOP) and thawed (SIGCONT): a frozen Redis
// keeps its connections open and answers nothing, as a stalled host does. Commands go over a raw socket written by hand, so that
// nothing is shared with the service's Redis client.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace testing_support {

class RedisServer {
public:
    // `extraArguments` are added to the redis-server command line.
    explicit RedisServer(std::vector<std::string> extraArguments = {});
    ~RedisServer();
    RedisServer(const RedisServer&) = delete;
    RedisServer& operator=(const RedisServer&) = delete;

    bool running() const { return pid_ > 0; }
    unsigned short port() const { return port_; }
    std::string url() const { return "redis://127.0.0.1:" + std::to_string(port_); }

    void stop();
    void freeze();
    void thaw();
    // Starts again on the same port; true once it answers.
    bool restart();

    // One command on a fresh connection; the raw reply, or nullopt.
    std::optional<std::string> command(const std::vector<std::string>& args) const;
    // PUBLISH: the number of subscriptions that took the message, or -1.
    long publish(std::string_view channel, std::string_view text) const;

private:
    bool start();

    std::vector<std::string> extraArguments_;
    pid_t pid_ = -1;
    unsigned short port_ = 0;
};

}  // namespace testing_support
