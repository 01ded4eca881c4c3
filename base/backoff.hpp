#pragma once
// The pause before a retry: `first`, doubled after each further failure up
// to `longest`, and back to `first` after a success. The accept loop and the
// Redis backplane's reconnects both pause this way.
#include <algorithm>
#include <chrono>

namespace relay {

struct ReconnectPauses {
    std::chrono::milliseconds first;
    std::chrono::milliseconds longest;
};

class Backoff {
public:
    explicit Backoff(ReconnectPauses pauses) : pauses_(pauses) {}

    std::chrono::milliseconds next() {
        pause_ = pause_.count() == 0 ? pauses_.first : std::min(pause_ * 2, pauses_.longest);
        return pause_;
    }
    void reset() { pause_ = std::chrono::milliseconds(0); }

private:
    ReconnectPauses pauses_;
    std::chrono::milliseconds pause_{0};
};

}  // namespace relay
