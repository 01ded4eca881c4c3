#pragma once
// A message text framed once for every stream that gets it: the chunked
// form "<size in hex>\r\n" "data: " text "\n\n" "\r\n", whose middle is the
// close-delimited form of an HTTP/1.0 stream. Built by the broadcast caller,
// shared by every stream's write and never copied per stream.
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace relay {

class EventFrame {
public:
    explicit EventFrame(std::string_view text);

    std::string_view chunked() const { return bytes_; }
    std::string_view plain() const { return chunked().substr(headLength_, bytes_.size() - headLength_ - 2); }

private:
    std::string bytes_;
    std::size_t headLength_;  // of "<size in hex>\r\n"
};

using SharedFrame = std::shared_ptr<const EventFrame>;

// The frames the broker took from its queue at once, in queue order; a
// stream that can take them all writes them in one go.
using FrameBatch = std::vector<SharedFrame>;

}  // namespace relay
