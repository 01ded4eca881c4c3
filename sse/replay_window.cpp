#include "sse/replay_window.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>

#include <boost/assert.hpp>

namespace relay {

namespace {

// Blocks small against the window, so that what is kept past the window is
// small too, and large enough that the list is rarely rebuilt.
std::size_t blockSizeFor(std::size_t capacity) { return std::clamp<std::size_t>(capacity / 16, 1, 1024); }
std::size_t blockBytesFor(std::size_t bytes) { return std::max<std::size_t>(bytes / 16, 1); }

// Kept in 32 bits beside each slot: a frame's text is bounded far below
// 4 GiB (a webhook body at 1 MiB), and one past it would count as 4 GiB.
std::uint32_t frameBytes(const SharedFrame& frame) {
    return static_cast<std::uint32_t>(std::min<std::size_t>(frame->chunked().size(), UINT32_MAX));
}

// Every retained frame carries an id of that shape.
EventId idOf(const SharedFrame& frame) { return eventIdOrZero(frame->id()); }

}  // namespace

namespace {

// The block that holds `sequence`. Without uniform blocks, most reads are
// of the newest events, or (when the window drops) of the oldest: both
// blocks are looked at before the search.
std::size_t blockOf(const WindowBlocks& list, std::uint64_t sequence) {
    const std::vector<std::uint64_t>& firsts = list.firsts;
    if (list.uniformSize != 0) return static_cast<std::size_t>((sequence - firsts.front()) / list.uniformSize);
    if (sequence >= firsts.back()) return firsts.size() - 1;
    if (firsts.size() < 2 || sequence < firsts[1]) return 0;
    return static_cast<std::size_t>(std::upper_bound(firsts.begin(), firsts.end(), sequence) - firsts.begin()) - 1;
}

}  // namespace

const SharedFrame& WindowView::frame(std::uint64_t sequence) const {
    BOOST_ASSERT(sequence >= oldest_ && sequence <= newest_);
    const WindowBlock& block = *blocks_->blocks[blockOf(*blocks_, sequence)];
    return block.slots[sequence - block.first];
}

ReplayWindow::ReplayWindow(std::size_t capacity, std::string idPrefix, ReplayBounds bounds)
    : capacity_(capacity),
      idPrefix_(std::move(idPrefix)),
      bounds_(bounds),
      ownMs_(eventIdOrZero(idPrefix_ + "0").ms),
      blockSize_(blockSizeFor(capacity)),
      blockBytes_(blockBytesFor(bounds.bytes)),
      blocks_(std::make_shared<const WindowBlocks>(WindowBlocks{{}, {}, blockSize_})) {}

void ReplayWindow::append(const FrameBatch& batch, Clock::time_point now) {
    for (const SharedFrame& frame : batch) {
        BOOST_ASSERT(frame->sequence() == newest_ + 1);
        std::uint32_t bytes = frameBytes(frame);
        if (blocks_->blocks.empty() || lastBlockCount_ == blockSize_ || lastBlockBytes_ >= blockBytes_) addBlock();
        // The slot is written once, before any view naming it is handed out.
        WindowBlock& last = *blocks_->blocks.back();
        last.slots[lastBlockCount_] = frame;
        last.bytes[lastBlockCount_++] = bytes;
        lastBlockBytes_ += bytes;
        bytes_ += bytes;
        if (bounds_.age) appendedAt_.push_back(now);
        ++newest_;
    }
    dropOldest(now);
}

// Blocks passed by the drops of an append leave with the next block added;
// here no append may follow for long.
void ReplayWindow::dropExpired(Clock::time_point now) {
    if (!bounds_.age) return;
    dropOldest(now);
    dropPassedBlocks();
}

bool ReplayWindow::pastBounds(Clock::time_point now) const {
    std::uint64_t retained = newest_ + 1 - oldest_;
    if (retained <= 1) return false;  // the newest stays
    return retained > capacity_ || bytes_ > bounds_.bytes || (bounds_.age && now - appendedAt_.front() > *bounds_.age);
}

void ReplayWindow::dropOldest(Clock::time_point now) {
    if (pastBounds(now)) {
        do {
            const WindowBlock& block = *blocks_->blocks[blockOf(*blocks_, oldest_)];
            bytes_ -= block.bytes[oldest_ - block.first];
            if (bounds_.age) appendedAt_.pop_front();
            ++oldest_;
        } while (pastBounds(now));
    }
    retainedEvents_.store(newest_ + 1 - oldest_, std::memory_order_relaxed);
    retainedBytes_.store(bytes_, std::memory_order_relaxed);
}

// How many of the oldest blocks hold only events older than the window.
std::size_t ReplayWindow::passedBlocks() const {
    const std::vector<std::uint64_t>& firsts = blocks_->firsts;
    std::size_t passed = 0;
    while (passed + 1 < firsts.size() && firsts[passed + 1] <= oldest_) ++passed;
    return passed;
}

// A new list of the blocks past the first `skipped`: the old one may still
// be read by loops through their views.
std::shared_ptr<WindowBlocks> ReplayWindow::listWithout(std::size_t skipped) const {
    auto next = std::make_shared<WindowBlocks>();
    auto from = static_cast<std::ptrdiff_t>(skipped);
    next->blocks.assign(blocks_->blocks.begin() + from, blocks_->blocks.end());
    next->firsts.assign(blocks_->firsts.begin() + from, blocks_->firsts.end());
    next->uniformSize = blocks_->uniformSize;
    return next;
}

void ReplayWindow::addBlock() {
    std::shared_ptr<WindowBlocks> next = listWithout(passedBlocks());
    // The block that ends now ended by bytes: the rest are no longer uniform.
    if (!next->blocks.empty() && lastBlockCount_ != blockSize_) next->uniformSize = 0;
    next->blocks.push_back(std::make_shared<WindowBlock>(newest_ + 1, blockSize_));
    next->firsts.push_back(newest_ + 1);
    blocks_ = std::move(next);
    lastBlockCount_ = 0;
    lastBlockBytes_ = 0;
}

// The last block always stays, as the newest event does.
void ReplayWindow::dropPassedBlocks() {
    if (std::size_t passed = passedBlocks()) blocks_ = listWithout(passed);
}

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
    if (now.oldest() > now.newest()) return everything;
    if (std::optional<std::uint64_t> found = find(now, *id)) return {*found, true};
    // The event just before the oldest retained one: nothing was lost.
    // Both kinds of id count up by one within a millisecond.
    EventId oldest = idOf(now.frame(now.oldest()));
    if (id->ms == oldest.ms && id->n + 1 == oldest.n) return {now.oldest() - 1, true};
    // One of this process's own ids past its newest event (a client that
    // made one up, or kept it across a clock that went back): there is
    // nothing newer to give it, and everything would repeat.
    EventId newestId = idOf(now.frame(now.newest()));
    if (*id > newestId && id->ms == ownMs_ && newestId.ms == ownMs_) return {newest_, true};
    return everything;
}

std::string processIdPrefix() {
    auto started = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    return std::to_string(started.count()) + "-";
}

}  // namespace relay
