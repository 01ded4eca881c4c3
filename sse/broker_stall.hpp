#pragma once
// How the broker's stall watchdog adds up the time that work has waited with
// none taken. It looks every `interval` (a quarter of the limit) and counts
// only time in which the broker task itself could have run and did not:
//
// - each look adds at most `interval`, however long since the one before: a
//   process stopped (SIGSTOP, a paused VM, a suspended host) and continued
//   finds its watchdog's clock far ahead, and that gap is one look's worth;
// - a look adds nothing unless the process demonstrably ran since the one
//   before: with several loops, some loop ran a probe the watchdog posted to
//   it (with all loops blocked, in a write to a log nobody reads for one,
//   nothing moves and nothing is the broker's fault); with one loop, there
//   is no other witness, and the capped time counts as it is;
// - time that threads spent held in write(2) on the log is left out, and a
//   look during such a write adds nothing: a slow reader of the log holds
//   the loops that the broker's fan-outs wait for, or the broker's own.
//
// A take restarts the count. The process exits once it passes the limit.
#include <algorithm>
#include <chrono>
#include <optional>

namespace relay {

struct StallLook {
    std::chrono::steady_clock::duration sincePrevious;           // since the previous look
    std::optional<std::chrono::steady_clock::duration> waited;   // since work waits with none taken; none: no work waits
    bool processRan = true;                                      // a probe ran since the previous look
    std::chrono::steady_clock::duration logHeld{0};              // log writes ended since the previous look
    bool logWriteUnderWay = false;
};

// The stall after `look`, from the stall before it.
inline std::chrono::steady_clock::duration nextStall(std::chrono::steady_clock::duration stall, const StallLook& look,
                                                    std::chrono::steady_clock::duration interval) {
    using Duration = std::chrono::steady_clock::duration;
    if (!look.waited) return Duration{0};
    Duration waited = std::max(*look.waited, Duration{0});
    // Work taken, or first queued, since the previous look: the count starts again.
    if (waited < look.sincePrevious) stall = Duration{0};
    if (!look.processRan || look.logWriteUnderWay) return stall;
    Duration span = std::min({waited, look.sincePrevious, interval});
    return stall + std::max(span - look.logHeld, Duration{0});
}

}  // namespace relay
