#pragma once
// A message text framed once for every stream that gets it: the chunked
// form "<size in hex>\r\n" "data: " text "\n\n" "\r\n", whose middle is the
// close-delimited form of an HTTP/1.0 stream. Built by the broadcast caller,
// shared by every stream's write and never copied per stream.
//
// With replay on, an event also carries "id: <id>\n" before its data line.
// The id is only known once the event takes its place in the broker's one
// order, under the broker's lock, so such a frame is built with room before
// the text and stamped there: the lock then covers a few bytes of id, never
// a copy of the text. An id given from outside (the backplane's, the same
// on every instance) is written before the lock; the lock then only sets
// the event's place.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "http/topic.hpp"

namespace relay {

class EventFrame {
public:
    // A frame without id, complete.
    explicit EventFrame(std::string_view text);

    // A frame with room for an id, to be stamped once before it is shared.
    struct IdRoom {};
    EventFrame(std::string_view text, IdRoom);
    // Writes "id: <prefix><sequence>" into the room (at most
    // maxIdPrefixLength bytes of prefix) and records the sequence.
    void stamp(std::string_view prefix, std::uint64_t sequence);
    // Writes "id: <id>" (at most maxIdLength bytes) into the room, before
    // the frame takes its place with place().
    void stampId(std::string_view id);
    bool idStamped() const { return idStamped_; }
    // Records the place of a frame whose id is stamped.
    void place(std::uint64_t sequence) { sequence_ = sequence; }

    std::string_view chunked() const { return std::string_view(bytes_).substr(start_); }
    std::string_view plain() const { return chunked().substr(headLength_, chunked().size() - headLength_ - 2); }
    // The place in the broker's order, from 1, and the id; 0 and empty
    // when not stamped.
    std::uint64_t sequence() const { return sequence_; }
    std::string_view id() const;

    // With topics on, before the frame is shared: `topic` is the topic
    // member's value within `text` (the frame's own text), or empty when it
    // has none and the event is of defaultTopic.
    void setTopic(std::string_view text, std::string_view topic);
    std::string_view topic() const;

    static constexpr std::size_t maxIdPrefixLength = 24;
    static constexpr std::size_t maxIdLength = maxIdPrefixLength + 20;

private:
    // "id: " first second, into the room.
    void writeId(std::string_view first, std::string_view second);

    std::string bytes_;
    std::size_t start_ = 0;       // where the frame begins in bytes_ (after unused room)
    std::size_t headLength_ = 0;  // of "<size in hex>\r\n"
    std::uint64_t sequence_ = 0;
    std::uint32_t topicAt_ = 0;  // in bytes_; topicLength_ 0: defaultTopic
    std::uint8_t topicLength_ = 0;
    bool idStamped_ = false;
};

using SharedFrame = std::shared_ptr<const EventFrame>;

// The frames the broker took from its queue at once, in queue order; a
// stream that can take them all writes them in one go.
using FrameBatch = std::vector<SharedFrame>;

}  // namespace relay
