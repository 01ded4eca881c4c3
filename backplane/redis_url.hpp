#pragma once
// Where Redis is: the endpoint a redis://HOST[:PORT] URL names (port 6379
// when left out).
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace relay {

struct RedisEndpoint {
    std::string host;  // a name or an address, IPv6 without brackets
    unsigned short port = 6379;
    std::string url() const;  // "redis://host:port"
};

// The endpoint a redis:// URL names, or why the URL is unusable. No user,
// password, database, query or fragment: none of them would be used.
Result<RedisEndpoint> parseRedisUrl(std::string_view url);

}  // namespace relay
