#include "http/request_memory.hpp"

#include <algorithm>

#include <boost/asio/post.hpp>

#include "base/loop_pool.hpp"

namespace relay {

RequestMemory::RequestMemory(std::uint64_t budget)
    : budget_(budget), lowWater_(budget - budget / 8), ceiling_(budget + budget / 8) {}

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
// growth while it does is answered by the next.
bool RequestMemory::change(std::int64_t delta) {
    std::int64_t total = held_.fetch_add(delta, std::memory_order_relaxed) + delta;
    if (delta <= 0 || total <= static_cast<std::int64_t>(budget_)) return true;
    if (!shedding_.exchange(true, std::memory_order_acquire)) startRound(static_cast<std::uint64_t>(total));
    return total <= static_cast<std::int64_t>(ceiling_);
}

void RequestMemory::startRound(std::uint64_t total) {
    rounds_.fetch_add(1, std::memory_order_relaxed);
    {
        std::lock_guard lock(holdersMutex_);
        roundHolders_ = holders_;
    }
    excess_ = total - std::min(total, lowWater_);
    reports_.assign(roundHolders_.size(), {});
    left_.store(roundHolders_.size(), std::memory_order_relaxed);
    if (roundHolders_.empty()) {
        shedding_.store(false, std::memory_order_release);
        return;
    }
    for (std::size_t index = 0; index < roundHolders_.size(); ++index)
        boost::asio::post(roundHolders_[index]->loop(), [this, index] { report(index); });
}

// No loop can have more to give than the whole excess, so none reports
// more holders than it takes to reach it.
void RequestMemory::report(std::size_t index) {
    assertOnLoop(roundHolders_[index]->loop());
    reports_[index] = roundHolders_[index]->largest(excess_);
    if (left_.fetch_sub(1, std::memory_order_acq_rel) == 1) finishRound();
}

// On the loop that reported last, which sees every report.
void RequestMemory::finishRound() {
    std::vector<std::size_t> counts = pick(reports_, excess_);
    std::size_t shedding = std::count_if(counts.begin(), counts.end(), [](std::size_t count) { return count > 0; });
    if (shedding == 0) {
        shedding_.store(false, std::memory_order_release);
        return;
    }
    left_.store(shedding, std::memory_order_relaxed);
    for (std::size_t index = 0; index < counts.size(); ++index) {
        if (counts[index] == 0) continue;
        boost::asio::post(roundHolders_[index]->loop(), [this, index, count = counts[index]] {
            roundHolders_[index]->shed(count);
            if (left_.fetch_sub(1, std::memory_order_acq_rel) == 1) shedding_.store(false, std::memory_order_release);
        });
    }
}

std::vector<std::size_t> RequestMemory::pick(const std::vector<std::vector<std::uint64_t>>& reports,
                                             std::uint64_t excess) {
    std::vector<std::size_t> counts(reports.size(), 0);
    std::uint64_t freed = 0;
    while (freed < excess) {
        // The largest holding not yet picked, of any holder: each report is
        // sorted, so it is at the front of what is left of one of them.
        std::size_t best = reports.size();
        for (std::size_t index = 0; index < reports.size(); ++index) {
            if (counts[index] == reports[index].size()) continue;
            if (best == reports.size() || reports[index][counts[index]] > reports[best][counts[best]]) best = index;
        }
        if (best == reports.size()) break;
        freed += reports[best][counts[best]];
        ++counts[best];
    }
    return counts;
}

}  // namespace relay
