/*
 * Reads the Redis setting: null gives success with no endpoint, other text goes through
 * parseRedisUrl, and a failure is wrapped with the variable's name and escaped value.
 */
#include "service/backplane_setting.hpp"

#include "base/log.hpp"

namespace relay {

Result<std::optional<RedisEndpoint>> readBackplaneSetting(const char* value) {
    if (!value) return std::optional<RedisEndpoint>();
    Result<RedisEndpoint> parsed = parseRedisUrl(value);
    if (!parsed)
        return fail(std::string(backplaneVariable) + " \"" + escapeForLog(value) + "\" is malformed: " +
                    parsed.error().text());
    return std::optional<RedisEndpoint>(std::move(*parsed));
}

}  // namespace relay
