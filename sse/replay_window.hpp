#pragma once
// The retained window of replay: the last N events in the broker's one
// order, shared by every event loop.
//
// Only the broker task writes it. Events are kept in blocks of fixed size,
// each slot written once and never again; the list of blocks is an
// immutable object replaced only when a block is added or the oldest is
// dropped. A loop reads through a WindowView handed to it with each fan-out
// (or a stream's start): it reads only slots up to the newest sequence the
// view names, all written before the hand-off, so the delivery path takes
// no lock, and a view keeps the blocks it names (and their frames) alive.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/event_id.hpp"
#include "sse/event_frame.hpp"

namespace relay {

inline constexpr std::size_t maxRetainedEvents = 1'000'000;

struct WindowBlock {
    explicit WindowBlock(std::uint64_t firstSequence, std::size_t size)
        : first(firstSequence), slots(std::make_unique<SharedFrame[]>(size)) {}
    std::uint64_t first;
    std::unique_ptr<SharedFrame[]> slots;
};

struct WindowBlocks {
    std::size_t blockSize = 1;
    std::vector<std::shared_ptr<WindowBlock>> blocks;  // oldest first, consecutive
};

// What one loop knows of the window: events `oldest()`..`newest` in order.
class WindowView {
public:
    WindowView() = default;
    WindowView(std::shared_ptr<const WindowBlocks> blocks, std::uint64_t newest, std::size_t capacity)
        : blocks_(std::move(blocks)), newest_(newest), capacity_(capacity) {}

    std::uint64_t newest() const { return newest_; }
    // The oldest sequence still retained; newest() + 1 when none is.
    std::uint64_t oldest() const;
    // The frame at `sequence`, for oldest() <= sequence <= newest().
    const SharedFrame& frame(std::uint64_t sequence) const;

private:
    std::shared_ptr<const WindowBlocks> blocks_;
    std::uint64_t newest_ = 0;
    std::size_t capacity_ = 0;
};

// Where a resuming stream starts: the last sequence it has had, and whether
// the id it sent was one the window still holds (or no id at all). While the
// window holds nothing but the history being read at start, an id past it
// may still come: `ahead` is that id, and the stream passes the history up
// to it (see StreamLoop::passHistory).
struct ResumePoint {
    std::uint64_t cursor;
    bool known;
    std::optional<EventId> ahead = std::nullopt;
};

class ReplayWindow {
public:
    // `capacity` events retained, 1..maxRetainedEvents; the ids it is not
    // given are "<idPrefix><sequence>".
    ReplayWindow(std::size_t capacity, std::string idPrefix);

    const std::string& idPrefix() const { return idPrefix_; }
    std::size_t capacity() const { return capacity_; }

    // The broker task's own: appends frames stamped with the next
    // sequences, in order.
    void append(const FrameBatch& batch);
    WindowView view() const { return WindowView(blocks_, newest_, capacity_); }

    // For a stream that sent `lastEventId` (empty: none, live events only).
    // Ids are looked up as "<ms>-<n>" pairs, whoever gave them.
    ResumePoint resumePoint(std::string_view lastEventId) const;

private:
    void addBlock();
    // The retained sequence whose id is `id`, if any (ids grow with the sequence).
    std::optional<std::uint64_t> find(const WindowView& view, EventId id) const;

    std::size_t capacity_;
    std::string idPrefix_;
    std::size_t blockSize_;
    std::shared_ptr<const WindowBlocks> blocks_;
    std::uint64_t newest_ = 0;
};

// "<process start in ms>-": the prefix of every id a process gives, so that
// a restarted process never gives an id a browser still holds.
std::string processIdPrefix();

}  // namespace relay
