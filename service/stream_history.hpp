#pragma once
// The resume rules of the Redis stream's history. At its start an instance
// reads the last N entries of the stream (backplane/stream_reader) and
// broadcasts them in order, ahead of every entry appended since, while
// streams may already be open. Those entries are retained for resumes, and
// are no news:
//
// - a stream that asked for live events only is not written them;
// - one that named an id the history has yet to bring (the window held
//   none of it, or only history older than the id) passes over the history
//   up to that id, and is written what follows;
// - any other (it named an id the window places, or one it cannot: dropped,
//   malformed) is written them as it is any retained event.
//
// An entry is of the history until the first one appended since reaches
// note(); from then on, those up to the last entry of the history.
#include <atomic>
#include <string_view>

#include "backplane/redis_backplane.hpp"
#include "base/event_id.hpp"
#include "sse/resume_rules.hpp"

namespace relay {

class StreamHistory final : public ResumeRules {
public:
    // On the backplane's loop, for each entry before it is broadcast, in
    // the stream's order.
    void note(const StreamEntry& entry);

    StartPoint startPoint(const ReplayWindow& window, std::string_view lastEventId) const override;
    bool passesOver(const EventId& upTo, const EventFrame& frame) const override;

private:
    bool ofHistory(const EventId& id) const;
    // Whether an entry of the history may reach `window` after its newest.
    bool historyToCome(const WindowView& window) const;

    EventId lastOfHistory_;  // the backplane loop's own, until the end is published
    // Written once, before `ended_` is set; read only after.
    EventId end_;
    std::atomic<bool> ended_{false};
};

}  // namespace relay
