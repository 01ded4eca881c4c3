#pragma once
// The pause before a retry: `first`, doubled after each further failure up
// to `longest`, and back to `first` after a success. The accept loop and the
// Redis backplane's reconnects both pause this way, by defaultRetryPauses.
#include <algorithm>
#include <chrono>
#include <stdexcept>

namespace relay {

class RetryPauses {
public:
    // Checked where the pauses are written: a first pause of zero would
    // double to zero for ever (a failing peer retried in a busy loop), so
    // such pauses do not compile.
    consteval RetryPauses(std::chrono::milliseconds first, std::chrono::milliseconds longest)
        : first_(first), longest_(longest) {
        if (first.count() <= 0) throw std::invalid_argument("the first retry pause must be longer than zero");
        if (longest < first) throw std::invalid_argument("the longest retry pause must not be shorter than the first");
    }

    std::chrono::milliseconds first() const { return first_; }
    std::chrono::milliseconds longest() const { return longest_; }

private:
    std::chrono::milliseconds first_;
    std::chrono::milliseconds longest_;
};

// 5 ms, doubling up to 1 s: short enough that a passing failure costs little,
// long enough that a lasting one does not fill the log or the CPU.
inline constexpr RetryPauses defaultRetryPauses{std::chrono::milliseconds(5), std::chrono::seconds(1)};

class RetryBackoff {
public:
    explicit RetryBackoff(RetryPauses pauses) : pauses_(pauses) {}

    std::chrono::milliseconds next() {
        pause_ = pause_.count() == 0 ? pauses_.first() : std::min(pause_ * 2, pauses_.longest());
        return pause_;
    }
    void reset() { pause_ = std::chrono::milliseconds(0); }

private:
    RetryPauses pauses_;
    std::chrono::milliseconds pause_{0};  // zero: no failure since the last success
};

}  // namespace relay
