#include "sse/replay_window.hpp"

#include <algorithm>
#include <chrono>

#include <boost/assert.hpp>

namespace relay {

namespace {

// Blocks small against the window, so that what is kept past the window is
// small too, and large enough that the list is rarely rebuilt.
std::size_t blockSizeFor(std::size_t capacity) { return std::clamp<std::size_t>(capacity / 16, 1, 1024); }

}  // namespace

std::uint64_t WindowView::oldest() const {
    std::uint64_t lowest = newest_ >= capacity_ ? newest_ - capacity_ + 1 : 1;
    if (blocks_ && !blocks_->blocks.empty()) lowest = std::max(lowest, blocks_->blocks.front()->first);
    return lowest;
}

const SharedFrame& WindowView::frame(std::uint64_t sequence) const {
    BOOST_ASSERT(sequence >= oldest() && sequence <= newest_);
    const WindowBlocks& list = *blocks_;
    std::uint64_t offset = sequence - list.blocks.front()->first;
    const WindowBlock& block = *list.blocks[offset / list.blockSize];
    return block.slots[offset % list.blockSize];
}

ReplayWindow::ReplayWindow(std::size_t capacity, std::string idPrefix)
    : capacity_(capacity),
      idPrefix_(std::move(idPrefix)),
      blockSize_(blockSizeFor(capacity)),
      blocks_(std::make_shared<const WindowBlocks>(WindowBlocks{blockSize_, {}})) {}

void ReplayWindow::append(const FrameBatch& batch) {
    for (const SharedFrame& frame : batch) {
        BOOST_ASSERT(frame->sequence() == newest_ + 1);
        std::uint64_t offset = newest_ % blockSize_;  // sequences start at 1: slot 0 of a block is a multiple + 1
        if (offset == 0) addBlock();
        // The slot is written once, before any view naming it is handed out.
        blocks_->blocks.back()->slots[offset] = frame;
        ++newest_;
    }
}

// A new list: the old one may still be read by loops through their views.
// Blocks wholly older than the window are left out of it.
void ReplayWindow::addBlock() {
    auto next = std::make_shared<WindowBlocks>(WindowBlocks{blockSize_, {}});
    std::uint64_t first = newest_ + 1;
    std::uint64_t oldestKept = first + 1 > capacity_ ? first + 1 - capacity_ : 1;
    for (const auto& block : blocks_->blocks)
        if (block->first + blockSize_ > oldestKept) next->blocks.push_back(block);
    next->blocks.push_back(std::make_shared<WindowBlock>(first, blockSize_));
    blocks_ = std::move(next);
}

namespace {

// Every retained frame carries an id of that shape.
EventId idOf(const SharedFrame& frame) { return eventIdOrZero(frame->id()); }

}  // namespace

std::optional<std::uint64_t> ReplayWindow::find(const WindowView& view, EventId id) const {
    std::uint64_t low = view.oldest(), high = view.newest() + 1;  // the first id >= `id` lies in [low, high]
    while (low < high) {
        std::uint64_t middle = low + (high - low) / 2;
        if (idOf(view.frame(middle)) < id) low = middle + 1;
        else high = middle;
    }
    if (low <= view.newest() && idOf(view.frame(low)) == id) return low;
    return std::nullopt;
}

ResumePoint ReplayWindow::resumePoint(std::string_view lastEventId) const {
    if (lastEventId.empty()) return {newest_, true};
    WindowView now = view();
    ResumePoint everything{now.oldest() - 1, false};
    Result<EventId> id = parseEventId(lastEventId);
    if (!id) return everything;
    if (now.oldest() > now.newest()) return {newest_, false, *id};
    if (std::optional<std::uint64_t> found = find(now, *id)) return {*found, true};
    // The event just before the oldest retained one: nothing was lost.
    // Both kinds of id count up by one within a millisecond.
    EventId oldest = idOf(now.frame(now.oldest()));
    if (id->ms == oldest.ms && id->n + 1 == oldest.n) return {now.oldest() - 1, true};
    const SharedFrame& newest = now.frame(now.newest());
    if (newest->history() && *id > idOf(newest)) return {newest_, false, *id};
    return everything;
}

std::string processIdPrefix() {
    auto started = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    return std::to_string(started.count()) + "-";
}

}  // namespace relay
