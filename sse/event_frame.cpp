#include "sse/event_frame.hpp"

#include <cstdio>

namespace relay {

namespace {

constexpr std::string_view dataPrefix = "data: ";
constexpr std::string_view eventEnd = "\n\n";
constexpr std::string_view chunkEnd = "\r\n";

}  // namespace

EventFrame::EventFrame(std::string_view text) {
    char head[2 * sizeof(std::size_t) + 3];
    int length = std::snprintf(head, sizeof head, "%zx\r\n", dataPrefix.size() + text.size() + eventEnd.size());
    headLength_ = static_cast<std::size_t>(length);
    bytes_.reserve(headLength_ + dataPrefix.size() + text.size() + eventEnd.size() + chunkEnd.size());
    bytes_.append(head, headLength_).append(dataPrefix).append(text).append(eventEnd).append(chunkEnd);
}

}  // namespace relay
