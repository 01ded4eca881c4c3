#include "http/request_memory.hpp"

#include <algorithm>
#include <cmath>

#include <boost/asio/post.hpp>

namespace relay {

RequestMemory::RequestMemory(std::uint64_t budget) : budget_(budget), lowWater_(budget - budget / 8) {}

void RequestMemory::join(MemoryHolders& holders) {
    std::lock_guard lock(holdersMutex_);
    holders_.push_back(&holders);
}

void RequestMemory::leave(MemoryHolders& holders) {
    std::lock_guard lock(holdersMutex_);
    holders_.erase(std::remove(holders_.begin(), holders_.end(), &holders), holders_.end());
}

std::uint64_t RequestMemory::held() const {
    return static_cast<std::uint64_t>(std::max<std::int64_t>(0, held_.load(std::memory_order_relaxed)));
}

// Only growth past the budget starts a round, and only one runs at a time:
// while it does, the loops free what they were handed, and growth meanwhile
// is answered by the next round.
void RequestMemory::change(std::int64_t delta) {
    std::int64_t total = held_.fetch_add(delta, std::memory_order_relaxed) + delta;
    if (delta <= 0 || total <= static_cast<std::int64_t>(budget_)) return;
    if (shedding_.exchange(true, std::memory_order_acq_rel)) return;
    startRound(static_cast<std::uint64_t>(total));
}

// Each loop's share of the excess is in proportion to what it holds, so that
// the largest holders of the process go first wherever they are, and a loop
// that holds little closes little. Every loop sheds on its own thread; the
// round ends with the last of them.
void RequestMemory::startRound(std::uint64_t total) {
    rounds_.fetch_add(1, std::memory_order_relaxed);
    std::lock_guard lock(holdersMutex_);
    std::vector<std::pair<MemoryHolders*, std::uint64_t>> shares;
    std::uint64_t sum = 0;
    for (MemoryHolders* holders : holders_) sum += holders->held();
    const std::uint64_t excess = total - std::min(total, lowWater_);
    for (MemoryHolders* holders : holders_) {
        std::uint64_t held = holders->held();
        if (held == 0 || sum == 0) continue;
        double share = std::ceil(static_cast<double>(excess) * (static_cast<double>(held) / static_cast<double>(sum)));
        shares.emplace_back(holders, static_cast<std::uint64_t>(share));
    }
    if (shares.empty()) {
        shedding_.store(false, std::memory_order_release);
        return;
    }
    sheddingLeft_.store(shares.size(), std::memory_order_relaxed);
    for (auto [holders, bytes] : shares) {
        boost::asio::post(holders->loop(), [this, holders, bytes] {
            holders->shed(bytes);
            if (sheddingLeft_.fetch_sub(1, std::memory_order_acq_rel) == 1)
                shedding_.store(false, std::memory_order_release);
        });
    }
}

}  // namespace relay
