#pragma once
// Where Redis is and how to reach it: what a
// redis://[user:password@]host[:port][/db] or rediss:// URL names (port
// 6379 when left out).
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace relay {

struct RedisEndpoint {
    std::string host;  // a name or an address, IPv6 without brackets
    unsigned short port = 6379;
    bool tls = false;       // rediss://
    std::string user;       // empty: the password alone (Redis's default user)
    std::string password;   // empty: no AUTH
    unsigned database = 0;  // SELECTed when not 0
    // "redis://host:port" or "rediss://host:port": never the credentials.
    std::string url() const;
};

// The endpoint a redis:// or rediss:// URL names, or why the URL is
// unusable (a query or fragment, which nothing would use, included).
Result<RedisEndpoint> parseRedisUrl(std::string_view url);

}  // namespace relay
