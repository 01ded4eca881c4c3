/*
 * Reads the soft descriptor limit afresh at every call; an unlimited or unreadable one becomes the
 * largest 64-bit value.
 */
#include "base/descriptor_reserve.hpp"

#include <sys/resource.h>

#include <limits>

namespace relay {

std::uint64_t processDescriptorLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(limit.rlim_cur);
}

}  // namespace relay
