#pragma once
// Where a stream's delivery starts in the retained window, for the id its
// client sent, and which of the events that reach its position it passes
// over instead of being written them.
//
// The plain rules are the window's own (ReplayWindow::resumePoint): every
// event reaches the window in the order it happened, so a stream is written
// every event after its start. A source that also brings, after streams
// opened, events that happened before they did (a shared store read back
// at start) gives rules of its own: such events are retained for resumes,
// and a stream passes over those that lie before what its client asked
// for.
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/event_id.hpp"
#include "sse/event_frame.hpp"
#include "sse/replay_window.hpp"

namespace relay {

// Where a stream starts: it is written the window's events after sequence
// `after`. `known`: the id its client sent is one the window places (or it
// sent none). With `passUpTo`, the events that reach the stream's position
// later are passed over while the rules say so (ResumeRules::passesOver),
// up to the first that is not.
struct StartPoint {
    std::uint64_t after;
    bool known;
    std::optional<EventId> passUpTo = std::nullopt;
};

class ResumeRules {
public:
    virtual ~ResumeRules() = default;

    // On the broker task, as a stream registers (in the broker's one order
    // with the fan-outs): where a stream that sent `lastEventId` (empty:
    // none) starts, in `window` as it is now.
    virtual StartPoint startPoint(const ReplayWindow& window, std::string_view lastEventId) const {
        ResumePoint point = window.resumePoint(lastEventId);
        return {point.after, point.known};
    }

    // On a stream's loop, from any thread at once: whether a stream whose
    // start gave it `upTo` passes over `frame`, the next event at its
    // position. Once one is not passed over, no later one is: the stream
    // then drops its limit.
    virtual bool passesOver(const EventId& /*upTo*/, const EventFrame& /*frame*/) const { return false; }
};

// The window's own rules, for any source whose events come in the order
// they happened.
inline const ResumeRules windowOrder;

}  // namespace relay
