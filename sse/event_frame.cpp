#include "sse/event_frame.hpp"

#include <algorithm>
#include <charconv>

namespace relay {

namespace {

constexpr std::string_view idPrefix = "id: ";
constexpr std::string_view idEnd = "\n";
constexpr std::string_view dataPrefix = "data: ";
constexpr std::string_view eventEnd = "\n\n";
constexpr std::string_view chunkEnd = "\r\n";

// The room for "<size in hex>\r\n" "id: " <prefix> <sequence>.
constexpr std::size_t maxHeadLength = 2 * sizeof(std::size_t) + 2;
// The largest 64-bit value, 18446744073709551615, has 20 digits.
constexpr std::size_t maxSequenceLength = 20;
constexpr std::size_t idRoom = maxHeadLength + idPrefix.size() + EventFrame::maxIdPrefixLength + maxSequenceLength;

// Writes the chunk head "<size in hex>\r\n" at `head` (maxHeadLength bytes
// of room); returns its length.
std::size_t writeChunkHead(char* head, std::size_t size) {
    char* end = std::to_chars(head, head + maxHeadLength, size, 16).ptr;
    *end++ = '\r';
    *end++ = '\n';
    return static_cast<std::size_t>(end - head);
}

}  // namespace

EventFrame::EventFrame(std::string_view text) {
    char head[maxHeadLength];
    // The size counts neither the head nor the closing line end: for "hi" it is 6 + 2 + 2 = 10, so
    // the head is "a\r\n".
    headLength_ = writeChunkHead(head, dataPrefix.size() + text.size() + eventEnd.size());
    bytes_.reserve(headLength_ + dataPrefix.size() + text.size() + eventEnd.size() + chunkEnd.size());
    bytes_.append(head, headLength_).append(dataPrefix).append(text).append(eventEnd).append(chunkEnd);
}

EventFrame::EventFrame(std::string_view text, IdRoom) {
    bytes_.reserve(idRoom + idEnd.size() + dataPrefix.size() + text.size() + eventEnd.size() + chunkEnd.size());
    bytes_.append(idRoom, ' ').append(idEnd).append(dataPrefix).append(text).append(eventEnd).append(chunkEnd);
    start_ = idRoom;
}

void EventFrame::stamp(std::string_view prefix, std::uint64_t sequence) {
    char number[maxSequenceLength];
    const char* numberEnd = std::to_chars(number, number + sizeof number, sequence).ptr;
    if (prefix.size() > maxIdPrefixLength) prefix = prefix.substr(0, maxIdPrefixLength);
    writeId(prefix, std::string_view(number, static_cast<std::size_t>(numberEnd - number)));
    sequence_ = sequence;
}

void EventFrame::stampId(std::string_view id) {
    // A longer id would run past the front of the room, which is sized for this maximum.
    if (id.size() > maxIdLength) id = id.substr(0, maxIdLength);
    writeId(id, {});
    idStamped_ = true;
}

// The id and the chunk head are written right-aligned against the line
// end that follows the room, so the frame is contiguous from start_ on.
void EventFrame::writeId(std::string_view first, std::string_view second) {
    std::size_t idLength = idPrefix.size() + first.size() + second.size();
    // The bytes after the room already include the id's line end; only the chunk's own end is left
    // out of the size. With text "hi" and id "7-1" this is 7 + 11 = 18, so the head reads
    // "12\r\n".
    std::size_t payload = idLength + (bytes_.size() - idRoom - chunkEnd.size());
    char head[maxHeadLength];
    headLength_ = writeChunkHead(head, payload);

    char* at = bytes_.data() + idRoom;
    auto putBefore = [&at](std::string_view bytes) { at = std::copy_backward(bytes.begin(), bytes.end(), at); };
    putBefore(second);
    putBefore(first);
    putBefore(idPrefix);
    putBefore(std::string_view(head, headLength_));
    start_ = static_cast<std::size_t>(at - bytes_.data());
}

std::string_view EventFrame::id() const {
    // An id written by stampId() stays hidden here until place() sets a sequence above 0.
    if (sequence_ == 0) return {};
    std::string_view line = plain().substr(idPrefix.size());
    return line.substr(0, line.find('\n'));
}

// The text ends the frame but for the event's and the chunk's ends, in
// either form; stamps write only into the room before it.
void EventFrame::setTopic(std::string_view text, std::string_view topic) {
    static_assert(maxTopicBytes <= 255);
    if (topic.empty()) return;
    const std::size_t textAt = bytes_.size() - chunkEnd.size() - eventEnd.size() - text.size();
    topicAt_ = static_cast<std::uint32_t>(textAt + static_cast<std::size_t>(topic.data() - text.data()));
    topicLength_ = static_cast<std::uint8_t>(topic.size());
}

std::string_view EventFrame::topic() const {
    if (topicLength_ == 0) return defaultTopic;
    return std::string_view(bytes_).substr(topicAt_, topicLength_);
}

}  // namespace relay
