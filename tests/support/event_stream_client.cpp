/*
 * Sends the request on construction and reads the reply's head, whose transfer coding then decides
 * how each block of the body is delimited and unwrapped.
 */
#include "event_stream_client.hpp"

namespace testing_support {

EventStreamClient::EventStreamClient(unsigned short port, std::string request) : client_(port) {
    client_.send(request);
    head_ = client_.readHead();
    chunked_ = head_ && head_->header("transfer-encoding") == "chunked";
}

std::optional<std::string> EventStreamClient::next(std::chrono::milliseconds timeout) {
    if (!chunked_) return client_.readUntil("\n\n", timeout);
    auto raw = client_.readUntil("\n\n\r\n", timeout);
    if (!raw) return std::nullopt;
    // The text read is a whole chunk, size line included; the zero-size chunk added here completes
    // a chunked body for dechunk.
    auto body = dechunk(*raw + "0\r\n\r\n");
    return body;
}

std::optional<std::string> EventStreamClient::nextData(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // One deadline spans all the blocks passed over, so keep-alives cannot stretch the wait.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        auto block = next(left);
        if (!block) return std::nullopt;
        // Drops 6 characters of "data: " and the 2 closing newlines: "data: {}\n\n", 10 long,
        // gives "{}".
        if (block->rfind("data: ", 0) == 0) return block->substr(6, block->size() - 8);
    }
}

std::string jsonMember(const std::string& json, const std::string& key) {
    std::string marker = "\"" + key + "\":\"";
    std::size_t start = json.find(marker);
    if (start == std::string::npos) return "<missing>";
    start += marker.size();
    std::size_t end = start;
    while (end < json.size() && json[end] != '"') end += json[end] == '\\' ? 2 : 1;
    return json.substr(start, end - start);
}

}  // namespace testing_support
