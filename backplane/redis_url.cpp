/*
 * Turns a Redis URL into a RedisEndpoint and an endpoint back into a URL. Parsing checks the parts
 * in turn and stops at the first unusable one with its reason; a port, login or database left out
 * keeps the endpoint's default.
 */
#include "backplane/redis_url.hpp"

#include <limits>
#include <optional>

#include <boost/url/parse.hpp>

#include "base/decimal.hpp"

namespace relay {

namespace urls = boost::urls;

std::string RedisEndpoint::url() const {
    bool v6 = host.find(':') != std::string::npos;
    return (tls ? "rediss://" : "redis://") + (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

Result<RedisEndpoint> parseRedisUrl(std::string_view text) {
    auto parsed = urls::parse_uri(text);
    if (!parsed) return fail("not an absolute URL");
    const urls::url_view& url = *parsed;
    std::string scheme(url.scheme());
    // URL schemes ignore case, so REDISS has to match rediss below.
    for (char& c : scheme) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (scheme != "redis" && scheme != "rediss") return fail("the scheme must be redis or rediss");
    if (!url.has_authority() || url.encoded_host().empty()) return fail("no host");
    if (url.has_query() || url.has_fragment()) return fail("a query or fragment is not supported");

    RedisEndpoint redis;
    redis.tls = scheme == "rediss";
    switch (url.host_type()) {
        case urls::host_type::ipv4: redis.host = url.host_ipv4_address().to_string(); break;
        case urls::host_type::ipv6: redis.host = url.host_ipv6_address().to_string(); break;
        case urls::host_type::name: redis.host = url.host_name(); break;
        default: return fail("unsupported host");
    }
    if (url.has_port()) {
        std::optional<unsigned short> port = parsePort(url.port());
        if (!port) return fail("the port must be a number from 1 to 65535");
        redis.port = *port;
    }
    if (url.has_userinfo()) {
        if (!url.has_password()) return fail("a user without a password (write :password@ for the password alone)");
        // Both calls undo percent-encoding: p%40ss becomes p@ss. With :secret@ the user stays
        // empty.
        redis.user = url.user();
        redis.password = url.password();
        // An empty password means no AUTH in RedisEndpoint, so accepting one would silently drop
        // the login the URL asked for.
        if (redis.password.empty()) return fail("an empty password");
    }
    std::string_view path = url.encoded_path();
    // No path, or a lone slash, leaves database 0; /3 gives 3.
    if (!path.empty() && path != "/") {
        // SELECT takes a signed 32-bit index.
        auto database = parseDecimal(path.substr(1), std::numeric_limits<int>::max());
        if (!database) return fail("the database must be a number, as in /0");
        redis.database = static_cast<unsigned>(*database);
    }
    return redis;
}

}  // namespace relay
