/*
 * Passes a line through two gates under one mutex, the key's own interval and then the limiter
 * shared by all keys, and records only a key that clears both.
 */
#include "base/keyed_log_limiter.hpp"

#include <algorithm>
#include <functional>

namespace relay {

// A capacity of 0 becomes 1: otherwise the first new key would erase from an empty table.
KeyedLogLimiter::KeyedLogLimiter(const char* reason, Clock::duration interval, std::size_t capacity)
    : lines_(reason), interval_(interval), capacity_(std::max<std::size_t>(capacity, 1)) {
    entries_.reserve(capacity_);
}

std::optional<std::uint64_t> KeyedLogLimiter::admit(std::string_view key, Clock::time_point now) {
    std::size_t hash = std::hash<std::string_view>{}(key);
    std::lock_guard held(mutex_);
    auto found = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& entry) { return entry.hash == hash; });
    // A repeat within the interval returns before the shared limiter is asked, so it neither takes
    // the second nor counts as held back.
    if (found != entries_.end() && now - found->logged < interval_) return std::nullopt;
    std::int64_t second = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    std::optional<std::uint64_t> heldBack = lines_.admit(second);
    if (!heldBack) return std::nullopt;
    // The entry moves to the back, as the newest; the oldest makes room.
    if (found != entries_.end())
        entries_.erase(found);
    else if (entries_.size() == capacity_)
        entries_.erase(entries_.begin());
    entries_.push_back({hash, now});
    return heldBack;
}

}  // namespace relay
