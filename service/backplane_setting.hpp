#pragma once
// The service's one setting: WEBHOOK_SSE_REDIS_URL, redis://HOST[:PORT]
// (port 6379 when left out), turns the Redis backplane on.
#include <optional>
#include <string>
#include <string_view>

#include "backplane/redis_url.hpp"
#include "base/result.hpp"

namespace relay {

inline constexpr const char* backplaneVariable = "WEBHOOK_SSE_REDIS_URL";

// `value` as getenv returns it: null when unset, and then no endpoint (the
// backplane stays off). A malformed value fails with the log line that says
// so; a set but empty value is malformed, not "off": it is more likely a
// mistake than a choice.
Result<std::optional<RedisEndpoint>> readBackplaneSetting(const char* value);

}  // namespace relay
