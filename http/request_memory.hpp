#pragma once
// The process's budget for the bytes its connections hold for requests in
// progress: header buffers and the bodies being read. Each event loop keeps
// the holdings of its own connections; the process keeps their sum in one
// atomic, touched only when a holding changes size (a buffer grows, or is
// let go), never per byte read.
//
// The change that takes the sum past the budget starts one round of
// shedding, which frees down to seven eighths of the budget (so that the
// next round is a whole eighth of growth away) by closing the largest
// holders of the whole process, wherever they are. The loops are separate
// threads, so a round takes two hops, each posted to every loop: first each
// loop reports the sizes of its largest holders (no more of them than could
// be needed); the last to report picks the largest of all until the excess
// is covered and hands each loop the count of its own that were picked;
// then each loop closes that many of its largest. Nothing of this runs on
// the clean path.
//
// A round takes a few turns of every loop, and busy loops go on reading
// meanwhile: growth that would take the sum past an eighth above the budget
// is refused on the spot, and the connection that asked for it is shed at
// once, so that the sum never runs further ahead of the rounds.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include <boost/asio/io_context.hpp>

namespace relay {

inline constexpr std::uint64_t defaultRequestMemory = std::uint64_t{256} << 20;

// One loop's side of the budget: what its connections hold, and how it
// lets some of them go.
class MemoryHolders {
public:
    virtual boost::asio::io_context& loop() const = 0;
    // On the loop: the holdings of the connections it may shed, largest
    // first, as many as it takes for their sum to reach `enough` (all of
    // them if it does not).
    virtual std::vector<std::uint64_t> largest(std::uint64_t enough) = 0;
    // On the loop: closes its `count` largest holders.
    virtual void shed(std::size_t count) = 0;

protected:
    ~MemoryHolders() = default;
};

class RequestMemory {
public:
    explicit RequestMemory(std::uint64_t budget);
    RequestMemory(const RequestMemory&) = delete;
    RequestMemory& operator=(const RequestMemory&) = delete;

    // A loop's holders take part from now on, or no longer. Both before the
    // loops run or once they have stopped: a round under way holds them.
    void join(MemoryHolders& holders);
    void leave(MemoryHolders& holders);

    // On a holder's loop: its connections hold `delta` bytes more (or, if
    // negative, fewer). False when growth took the sum past the ceiling: the
    // caller sheds the connection that grew.
    bool change(std::int64_t delta);

    std::uint64_t budget() const { return budget_; }
    // From any thread.
    std::uint64_t held() const;
    std::uint64_t rounds() const { return rounds_.load(std::memory_order_relaxed); }

    // Which of the reported holdings to shed: the largest of all, until they
    // reach `excess`. `reports[i]` is holder i's, largest first; the result
    // is how many of each holder's are picked.
    static std::vector<std::size_t> pick(const std::vector<std::vector<std::uint64_t>>& reports, std::uint64_t excess);

private:
    void startRound(std::uint64_t total);
    void report(std::size_t index);
    void finishRound();

    const std::uint64_t budget_;
    const std::uint64_t lowWater_;
    const std::uint64_t ceiling_;
    std::atomic<std::int64_t> held_{0};
    std::atomic<std::uint64_t> rounds_{0};
    std::mutex holdersMutex_;
    std::vector<MemoryHolders*> holders_;

    // The round under way: set by the loop that starts it, each slot of
    // `reports_` written by its own loop, read by the last to report.
    std::atomic<bool> shedding_{false};
    std::vector<MemoryHolders*> roundHolders_;
    std::vector<std::vector<std::uint64_t>> reports_;
    std::uint64_t excess_ = 0;
    std::atomic<std::size_t> left_{0};
};

}  // namespace relay
