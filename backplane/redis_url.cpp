#include "backplane/redis_url.hpp"

#include <charconv>
#include <optional>

#include <boost/url/parse.hpp>

namespace relay {

namespace urls = boost::urls;

namespace {

// The port as written, digits only, 1 to 65535.
std::optional<unsigned short> parsePort(std::string_view text) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value == 0 || value > 65535) return std::nullopt;
    return static_cast<unsigned short>(value);
}

}  // namespace

std::string RedisEndpoint::url() const {
    bool v6 = host.find(':') != std::string::npos;
    return "redis://" + (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

Result<RedisEndpoint> parseRedisUrl(std::string_view text) {
    auto parsed = urls::parse_uri(text);
    if (!parsed) return fail("not an absolute URL");
    const urls::url_view& url = *parsed;
    std::string scheme(url.scheme());
    for (char& c : scheme) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (scheme != "redis") return fail("the scheme must be redis");
    if (!url.has_authority() || url.encoded_host().empty()) return fail("no host");
    if (url.has_userinfo()) return fail("a user or password is not supported");
    if (!url.encoded_path().empty() && url.encoded_path() != "/") return fail("a database path is not supported");
    if (url.has_query() || url.has_fragment()) return fail("a query or fragment is not supported");

    RedisEndpoint endpoint;
    switch (url.host_type()) {
        case urls::host_type::ipv4: endpoint.host = url.host_ipv4_address().to_string(); break;
        case urls::host_type::ipv6: endpoint.host = url.host_ipv6_address().to_string(); break;
        case urls::host_type::name: endpoint.host = url.host_name(); break;
        default: return fail("unsupported host");
    }
    if (url.has_port()) {
        std::optional<unsigned short> port = parsePort(url.port());
        if (!port) return fail("the port must be a number from 1 to 65535");
        endpoint.port = *port;
    }
    return endpoint;
}

}  // namespace relay
