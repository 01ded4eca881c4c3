#pragma once
// The file descriptors the process keeps back for what must always get one:
// webhooks, health probes and the admin port. Streams are the one thing a
// crowd of clients holds open for long, so once fewer descriptors than the
// reserve are left, a new stream is refused at once and the rest stay free
// for everything else.
//
// The count of descriptors in use is the caller's (the service sums what it
// holds: a baseline read at start and the sockets of its connections and
// streams), so that a look costs a few atomic loads, not a listing of
// /proc/self/fd.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>

namespace relay {

class DescriptorReserve {
public:
    using InUse = std::function<std::uint64_t()>;

    // The larger of 256 and 2 % of `limit`: enough for a burst of webhooks
    // and probes on a small limit, in proportion on a large one.
    static std::uint64_t reserveFor(std::uint64_t limit) { return std::max<std::uint64_t>(256, limit / 50); }

    // `limit`: the most descriptors the process may hold (its soft
    // RLIMIT_NOFILE); `inUse`: how many it holds now, callable from any
    // thread.
    DescriptorReserve(std::uint64_t limit, InUse inUse)
        : limit_(limit), reserve_(reserveFor(limit)), inUse_(std::move(inUse)) {}
    DescriptorReserve(const DescriptorReserve&) = delete;
    DescriptorReserve& operator=(const DescriptorReserve&) = delete;

    std::uint64_t limit() const { return limit_; }
    std::uint64_t reserve() const { return reserve_; }

    // From any thread, as a stream is asked for: whether fewer than the
    // reserve are left, in which case the stream is refused and counted.
    bool refuse() {
        if (inUse_() + reserve_ < limit_) return false;
        refusals_.fetch_add(1, std::memory_order_relaxed);
        return true;
    }
    std::uint64_t refusals() const { return refusals_.load(std::memory_order_relaxed); }

private:
    const std::uint64_t limit_;
    const std::uint64_t reserve_;
    InUse inUse_;
    std::atomic<std::uint64_t> refusals_{0};
};

// The process's soft RLIMIT_NOFILE, as accept(2) meets it.
std::uint64_t processDescriptorLimit();

}  // namespace relay
