#pragma once
// The retained window of replay: the last N events in the broker's one
// order, shared by every event loop.
//
// Only the broker task writes it. Events are kept in blocks, each slot
// written once and never again; a block ends at a count of events or at a
// sixteenth of the byte bound, whichever comes first, so that the events
// kept past a bound (those of the block that holds the oldest) are few and
// small. The list of blocks is an immutable object replaced only when a
// block is added or the oldest is dropped. A loop reads through a WindowView
// handed to it with each fan-out (or a stream's start): the view names the
// oldest and newest sequence it may read, all written before the hand-off,
// so the delivery path takes no lock, and a view keeps the blocks it names
// (and their frames) alive. Events dropped for count, bytes or age go with
// their block, once no view names it.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/event_id.hpp"
#include "sse/event_frame.hpp"

namespace relay {

inline constexpr std::size_t maxRetainedEvents = 1'000'000;
inline constexpr std::size_t defaultRetainedBytes = std::size_t{64} << 20;

// What the window holds at most besides its count of events. Bytes are the
// frames' (the chunked form, which holds the other), once per event however
// many streams it reaches. The newest event is kept whatever its size or
// age, so that a client holding its id resumes with nothing replayed.
struct ReplayBounds {
    std::size_t bytes = defaultRetainedBytes;
    std::optional<std::chrono::steady_clock::duration> age = std::nullopt;  // none: no bound by age
};

// A block holds consecutive events from `first`, in slots written once each.
// Beside each slot, the bytes of its frame, for the broker task alone: a
// drop reads them there, not in a frame long out of the cache.
struct WindowBlock {
    explicit WindowBlock(std::uint64_t firstSequence, std::size_t size)
        : first(firstSequence),
          slots(std::make_unique<SharedFrame[]>(size)),
          bytes(std::make_unique_for_overwrite<std::uint32_t[]>(size)) {}
    std::uint64_t first;
    std::unique_ptr<SharedFrame[]> slots;
    std::unique_ptr<std::uint32_t[]> bytes;
};

// Blocks end by count or by bytes, so they may hold different numbers of
// events: `firsts` (each block's first sequence, in a vector of its own for
// the search) tells where each begins. While every block but the last ended
// by count, `uniformSize` is that count and a division finds the block.
struct WindowBlocks {
    std::vector<std::shared_ptr<WindowBlock>> blocks;  // oldest first, consecutive
    std::vector<std::uint64_t> firsts;
    std::size_t uniformSize = 0;  // 0: some block ended by bytes
};

// What one loop knows of the window: events `oldest()`..`newest()` in order,
// as the broker task had them when it made the view.
class WindowView {
public:
    WindowView() = default;
    WindowView(std::shared_ptr<const WindowBlocks> blocks, std::uint64_t oldest, std::uint64_t newest)
        : blocks_(std::move(blocks)), oldest_(oldest), newest_(newest) {}

    std::uint64_t newest() const { return newest_; }
    // The oldest sequence still retained; newest() + 1 when none is.
    std::uint64_t oldest() const { return oldest_; }
    // The frame at `sequence`, for oldest() <= sequence <= newest().
    const SharedFrame& frame(std::uint64_t sequence) const;

private:
    std::shared_ptr<const WindowBlocks> blocks_;
    std::uint64_t oldest_ = 1;
    std::uint64_t newest_ = 0;
};

// Where a resuming stream starts: after sequence `after` (the last it has
// had), and whether the id it sent was one the window places (or no id at
// all).
struct ResumePoint {
    std::uint64_t after;
    bool known;
};

class ReplayWindow {
public:
    using Clock = std::chrono::steady_clock;

    // `capacity` events retained, 1..maxRetainedEvents, within `bounds`; the
    // ids it is not given are "<idPrefix><sequence>".
    ReplayWindow(std::size_t capacity, std::string idPrefix, ReplayBounds bounds = {});

    const std::string& idPrefix() const { return idPrefix_; }
    std::size_t capacity() const { return capacity_; }

    // The broker task's own: appends frames stamped with the next
    // sequences, in order, at `now`, and drops the oldest past a bound.
    // Without `now`, the clock is read only with an age bound.
    void append(const FrameBatch& batch, Clock::time_point now);
    void append(const FrameBatch& batch) { append(batch, bounds_.age ? Clock::now() : Clock::time_point{}); }
    // Drops the events older than the age bound at `now`. Age is judged
    // here and at every append, with no timer of its own: the broker calls
    // this before a stream resumes.
    void dropExpired(Clock::time_point now);
    WindowView view() const { return WindowView(blocks_, oldest_, newest_); }

    // For a stream that sent `lastEventId` (empty: none, live events only).
    // Ids are looked up as "<ms>-<n>" pairs, whoever gave them.
    ResumePoint resumePoint(std::string_view lastEventId) const;

    // What is retained now, from any thread (as of the last append or drop).
    struct Retained {
        std::uint64_t events = 0;
        std::uint64_t bytes = 0;
    };
    Retained retained() const { return {retainedEvents_.load(), retainedBytes_.load()}; }

private:
    void addBlock();
    void dropOldest(Clock::time_point now);
    bool pastBounds(Clock::time_point now) const;
    std::size_t passedBlocks() const;
    std::shared_ptr<WindowBlocks> listWithout(std::size_t skipped) const;
    void dropPassedBlocks();
    // The retained sequence whose id is `id`, if any (ids grow with the sequence).
    std::optional<std::uint64_t> find(const WindowView& view, EventId id) const;

    std::size_t capacity_;
    std::string idPrefix_;
    ReplayBounds bounds_;
    std::uint64_t ownMs_;  // the "<ms>" of idPrefix_
    std::size_t blockSize_;
    std::size_t blockBytes_;
    std::shared_ptr<const WindowBlocks> blocks_;
    std::size_t lastBlockCount_ = 0;  // events in the last block
    std::size_t lastBlockBytes_ = 0;
    std::uint64_t oldest_ = 1;
    std::uint64_t newest_ = 0;
    std::uint64_t bytes_ = 0;                   // of events oldest_..newest_
    std::deque<Clock::time_point> appendedAt_;  // of events oldest_..newest_, with an age bound only
    std::atomic<std::uint64_t> retainedEvents_{0};
    std::atomic<std::uint64_t> retainedBytes_{0};
};

// "<process start in ms>-": the prefix of every id a process gives, so that
// a restarted process never gives an id a browser still holds.
std::string processIdPrefix();

}  // namespace relay
