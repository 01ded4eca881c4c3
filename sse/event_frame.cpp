#include "sse/event_frame.hpp"

#include <cstdio>
#include <cstring>

namespace relay {

namespace {

constexpr std::string_view idPrefix = "id: ";
constexpr std::string_view idEnd = "\n";
constexpr std::string_view dataPrefix = "data: ";
constexpr std::string_view eventEnd = "\n\n";
constexpr std::string_view chunkEnd = "\r\n";

// The room for "<size in hex>\r\n" "id: " <prefix> <sequence>.
constexpr std::size_t maxHeadLength = 2 * sizeof(std::size_t) + 2;
constexpr std::size_t maxSequenceLength = 20;
constexpr std::size_t idRoom = maxHeadLength + idPrefix.size() + EventFrame::maxIdPrefixLength + maxSequenceLength;

}  // namespace

EventFrame::EventFrame(std::string_view text) {
    char head[maxHeadLength + 1];
    int length = std::snprintf(head, sizeof head, "%zx\r\n", dataPrefix.size() + text.size() + eventEnd.size());
    headLength_ = static_cast<std::size_t>(length);
    bytes_.reserve(headLength_ + dataPrefix.size() + text.size() + eventEnd.size() + chunkEnd.size());
    bytes_.append(head, headLength_).append(dataPrefix).append(text).append(eventEnd).append(chunkEnd);
}

EventFrame::EventFrame(std::string_view text, IdRoom) {
    bytes_.reserve(idRoom + idEnd.size() + dataPrefix.size() + text.size() + eventEnd.size() + chunkEnd.size());
    bytes_.append(idRoom, ' ').append(idEnd).append(dataPrefix).append(text).append(eventEnd).append(chunkEnd);
    start_ = idRoom;
}

// The id and the chunk head are written right-aligned against the line
// end that follows the room, so the frame is contiguous from start_ on.
void EventFrame::stamp(std::string_view prefix, std::uint64_t sequence) {
    char number[maxSequenceLength + 1];
    int numberLength = std::snprintf(number, sizeof number, "%llu", static_cast<unsigned long long>(sequence));
    if (prefix.size() > maxIdPrefixLength) prefix = prefix.substr(0, maxIdPrefixLength);
    std::size_t idLength = idPrefix.size() + prefix.size() + static_cast<std::size_t>(numberLength);
    std::size_t payload = idLength + (bytes_.size() - idRoom - chunkEnd.size());
    char head[maxHeadLength + 1];
    headLength_ = static_cast<std::size_t>(std::snprintf(head, sizeof head, "%zx\r\n", payload));

    char* at = bytes_.data() + idRoom;
    at -= numberLength;
    std::memcpy(at, number, static_cast<std::size_t>(numberLength));
    at -= prefix.size();
    std::memcpy(at, prefix.data(), prefix.size());
    at -= idPrefix.size();
    std::memcpy(at, idPrefix.data(), idPrefix.size());
    at -= headLength_;
    std::memcpy(at, head, headLength_);
    start_ = static_cast<std::size_t>(at - bytes_.data());
    sequence_ = sequence;
}

std::string_view EventFrame::id() const {
    if (sequence_ == 0) return {};
    std::string_view line = plain().substr(idPrefix.size());
    return line.substr(0, line.find('\n'));
}

}  // namespace relay
