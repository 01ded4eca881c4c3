#pragma once
// The service's one setting: WEBHOOK_SSE_REDIS_URL, redis://HOST[:PORT]
// (port 6379 when left out), turns the Redis backplane on.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "backplane/redis_backplane.hpp"
#include "sse/broker.hpp"

namespace relay {

inline constexpr const char* backplaneVariable = "WEBHOOK_SSE_REDIS_URL";

// The endpoint a redis:// URL names, or why the URL is unusable. No user,
// password, database, query or fragment: none of them would be used.
std::variant<RedisEndpoint, std::string> parseRedisUrl(std::string_view url);

struct BackplaneSetting {
    std::optional<RedisEndpoint> endpoint;  // none: the backplane stays off
    std::optional<std::string> failure;     // the log line for a malformed value
};

// `value` as getenv returns it: null when unset. A set but empty value is
// malformed, not "off": it is more likely a mistake than a choice.
BackplaneSetting readBackplaneSetting(const char* value);

// Starts a backplane whose channel messages go out through `broker`.
std::unique_ptr<RedisBackplane> startBackplane(std::vector<boost::asio::io_context*> loops, RedisEndpoint endpoint,
                                               SseBroker& broker, RetryPauses pauses);

}  // namespace relay
