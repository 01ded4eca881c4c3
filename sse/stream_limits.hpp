#pragma once
// What one event stream may hold of the service when its client stops
// reading: its socket's send buffer, and the time its waiting write may go
// without a byte taken before the stream is ended. And how long it may last.
#include <chrono>
#include <cstddef>

namespace relay {

// A stream whose waiting write has had no byte taken for this long is ended.
// It is counted in keep-alive periods, rounded up, at most 254 of them (a
// longer limit counts as 254).
inline constexpr std::chrono::seconds defaultStreamStallTimeout{60};
// The send buffer each stream's socket asks for. The kernel doubles it (its
// bookkeeping counts against it) and caps it at net.core.wmem_max; unset,
// it would grow a stalled stream's buffer up to net.ipv4.tcp_wmem's maximum
// (4 MiB on Debian). An event larger than the buffer goes out in parts, each
// after the client acknowledged the last: 64 KiB is the smallest size
// measured that takes a 100 KB event whole (bench/README.md).
inline constexpr std::size_t defaultStreamSendBuffer = 64 * 1024;

// When a stream's grant runs out (its token's expiry, on the wall clock):
// the keep-alive tick that finds it passed ends the stream as at shutdown.
using StreamEnd = std::chrono::system_clock::time_point;
inline constexpr StreamEnd streamNeverEnds = StreamEnd::max();

struct StreamLimits {
    std::chrono::steady_clock::duration stallTimeout = defaultStreamStallTimeout;
    std::size_t sendBuffer = defaultStreamSendBuffer;  // 0: the kernel's own, growing
};

}  // namespace relay
