#pragma once
// Lines about a value that a stranger chooses (an origin, say): at most one
// per value in each interval, and at most one a second in all.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "base/log.hpp"

namespace relay {

// The values lately logged are kept by their hash in a table of `capacity`
// entries, the oldest dropped for a new value, so that the table stays small
// whatever is sent; a stream of ever new values is bounded by the reason's
// LogLimiter instead (one line a second, the rest counted). A value whose
// line the LogLimiter held back is not kept: its next request may log it.
// Thread-safe: one mutex, taken only for a line that might be written.
class KeyedLogLimiter {
public:
    using Clock = std::chrono::steady_clock;

    KeyedLogLimiter(const char* reason, Clock::duration interval, std::size_t capacity);

    // Whether a line about `key` may be logged at `now`; if so, how many
    // lines of the reason were held back before it (heldBackSuffix).
    std::optional<std::uint64_t> admit(std::string_view key, Clock::time_point now);

private:
    struct Entry {
        std::size_t hash;
        Clock::time_point logged;
    };

    LogLimiter lines_;
    const Clock::duration interval_;
    const std::size_t capacity_;
    std::mutex mutex_;
    std::vector<Entry> entries_;  // oldest first
};

}  // namespace relay
