#include "sse/replay_window.hpp"

#include <algorithm>
#include <charconv>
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

ResumePoint ReplayWindow::resumePoint(std::string_view lastEventId) const {
    if (lastEventId.empty()) return {newest_, true};
    WindowView now = view();
    ResumePoint everything{now.oldest() - 1, false};
    if (!lastEventId.starts_with(idPrefix_)) return everything;
    std::string_view number = lastEventId.substr(idPrefix_.size());
    std::uint64_t sequence = 0;
    auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), sequence);
    if (ec != std::errc() || end != number.data() + number.size() || number.empty()) return everything;
    if (sequence > newest_ || sequence + 1 < now.oldest()) return everything;
    return {sequence, true};
}

std::string processIdPrefix() {
    auto started = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    return std::to_string(started.count()) + "-";
}

}  // namespace relay
