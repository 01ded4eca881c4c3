#include "service/stream_history.hpp"

#include <limits>

namespace relay {

namespace {

// Every retained frame carries an id of that shape.
EventId idOf(const EventFrame& frame) { return eventIdOrZero(frame.id()); }

constexpr EventId pastEveryId{std::numeric_limits<std::uint64_t>::max(), std::numeric_limits<std::uint64_t>::max()};

}  // namespace

// The end is published before the first entry appended since is
// broadcast: a loop that is handed that entry sees the end.
void StreamHistory::note(const StreamEntry& entry) {
    if (ended_.load(std::memory_order_relaxed)) return;
    if (entry.history) {
        lastOfHistory_ = eventIdOrZero(entry.id);
        return;
    }
    end_ = lastOfHistory_;
    ended_.store(true, std::memory_order_release);
}

bool StreamHistory::ofHistory(const EventId& id) const {
    return !ended_.load(std::memory_order_acquire) || id <= end_;
}

// Until the end is published every event is of the history; after it, the
// last entries of the history may still wait in the broker's queue.
bool StreamHistory::historyToCome(const WindowView& window) const {
    if (!ended_.load(std::memory_order_acquire)) return true;
    EventId newest = window.oldest() > window.newest() ? EventId{} : idOf(*window.frame(window.newest()));
    return newest < end_;
}

StartPoint StreamHistory::startPoint(const ReplayWindow& window, std::string_view lastEventId) const {
    ResumePoint point = window.resumePoint(lastEventId);
    WindowView view = window.view();
    if (lastEventId.empty()) {
        if (historyToCome(view)) return {point.after, point.known, pastEveryId};
        return {point.after, point.known};
    }
    Result<EventId> id = parseEventId(lastEventId);
    if (!id) return {point.after, point.known};
    // An id past what the window holds, while that is history: the rest of
    // the history may bring it yet.
    bool empty = view.oldest() > view.newest();
    if (empty) return {view.newest(), false, *id};
    EventId newest = idOf(*view.frame(view.newest()));
    if (*id > newest && ofHistory(newest)) return {view.newest(), false, *id};
    return {point.after, point.known};
}

bool StreamHistory::passesOver(const EventId& upTo, const EventFrame& frame) const {
    EventId id = idOf(frame);
    return ofHistory(id) && id <= upTo;
}

}  // namespace relay
