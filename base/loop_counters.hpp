#pragma once
// Counters that an event loop keeps for itself and anyone may read: each is
// written by one thread only (the loop's), so an increment is a plain load
// and store with no locked instruction and no cache line shared with
// another loop; a reader (a scrape, on another thread) sums the loops'
// blocks when it asks, and sees each value whole, perhaps a moment old.
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace relay {

// A block of counters laid out on a cache line of its own.
inline constexpr std::size_t counterBlockAlignment = 64;

class LoopCounter {
public:
    // Only ever from the one thread that owns the counter.
    void add(std::uint64_t amount = 1) {
        value_.store(value_.load(std::memory_order_relaxed) + amount, std::memory_order_relaxed);
    }
    // From any thread.
    std::uint64_t read() const { return value_.load(std::memory_order_relaxed); }

private:
    std::atomic<std::uint64_t> value_{0};
};

// Durations sorted into buckets by their upper bounds, for one writer: the
// count in each bucket (not cumulative), the count of all and their sum in
// microseconds.
template <std::size_t BucketCount>
class LoopHistogram {
public:
    using Bounds = std::array<std::chrono::microseconds, BucketCount>;

    // The bounds are copied: a histogram never refers to what made it.
    explicit constexpr LoopHistogram(const Bounds& bounds) : bounds_(bounds) {}

    // A duration goes into the first bucket whose bound it does not exceed,
    // or past the last one.
    void observe(std::chrono::microseconds duration) {
        std::size_t bucket = 0;
        while (bucket < BucketCount && duration > bounds_[bucket]) ++bucket;
        buckets_[bucket].add();
        sumMicroseconds_.add(static_cast<std::uint64_t>(duration.count() < 0 ? 0 : duration.count()));
    }

    const Bounds& bounds() const { return bounds_; }
    // Bucket BucketCount holds what exceeded every bound.
    std::uint64_t bucket(std::size_t index) const { return buckets_[index].read(); }
    std::uint64_t sumMicroseconds() const { return sumMicroseconds_.read(); }

private:
    Bounds bounds_;
    std::array<LoopCounter, BucketCount + 1> buckets_;
    LoopCounter sumMicroseconds_;
};

}  // namespace relay
