#pragma once
// The process's budget for the bytes its connections hold for requests in
// progress: header buffers and the bodies being read. Each event loop keeps
// the holdings of its own connections; the process keeps their sum in one
// atomic, touched only when a holding changes size (a buffer grows, or is let
// go), never per byte read. The change that takes the sum past the budget
// starts one round of shedding: every loop is handed its share of the excess,
// in proportion to what it holds, and closes its largest holders until it has
// freed that much. The round frees down to seven eighths of the budget, so
// that the next round is a whole eighth of growth away.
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
    // From any thread: what the loop's connections hold now.
    virtual std::uint64_t held() const = 0;
    // On the loop: closes its largest holders until `bytes` are freed (or
    // none is left to close).
    virtual void shed(std::uint64_t bytes) = 0;

protected:
    ~MemoryHolders() = default;
};

class RequestMemory {
public:
    explicit RequestMemory(std::uint64_t budget);
    RequestMemory(const RequestMemory&) = delete;
    RequestMemory& operator=(const RequestMemory&) = delete;

    // A loop's holders take part from now on, or no longer; each must leave
    // before it is freed, and no round may be under way as it does (the
    // loops no longer run).
    void join(MemoryHolders& holders);
    void leave(MemoryHolders& holders);

    // On a holder's loop: its connections hold `delta` bytes more (or, if
    // negative, fewer).
    void change(std::int64_t delta);

    std::uint64_t budget() const { return budget_; }
    // From any thread.
    std::uint64_t held() const;
    std::uint64_t rounds() const { return rounds_.load(std::memory_order_relaxed); }

private:
    void startRound(std::uint64_t total);

    const std::uint64_t budget_;
    const std::uint64_t lowWater_;
    std::atomic<std::int64_t> held_{0};
    std::atomic<bool> shedding_{false};
    std::atomic<std::size_t> sheddingLeft_{0};
    std::atomic<std::uint64_t> rounds_{0};
    std::mutex holdersMutex_;
    std::vector<MemoryHolders*> holders_;
};

}  // namespace relay
