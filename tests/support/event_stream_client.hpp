#pragma once
// An /events client for tests: opens the stream, checks nothing itself, and
// returns each Server-Sent Events block as it arrives, chunk framing removed.
#include <optional>
#include <string>

#include "test_client.hpp"

namespace testing_support {

class EventStreamClient {
public:
    explicit EventStreamClient(unsigned short port, std::string request = "GET /events HTTP/1.1\r\nHost: x\r\n\r\n");

    const std::optional<Reply>& head() const { return head_; }
    // The next block ("data: ...\n\n" or ": keep-alive\n\n"), or nullopt.
    std::optional<std::string> next(std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // The JSON of the next "data:" block, skipping keep-alive comments.
    std::optional<std::string> nextData(std::chrono::milliseconds timeout = std::chrono::seconds(5));
    TestClient& connection() { return client_; }

private:
    TestClient client_;
    std::optional<Reply> head_;
    bool chunked_ = false;
};

// The value of a string member in a flat JSON object, escapes left as sent.
std::string jsonMember(const std::string& json, const std::string& key);

}  // namespace testing_support
