#include "service/settings.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>

#include <boost/asio/ip/address.hpp>
#include <boost/url/parse.hpp>

#include "base/decimal.hpp"
#include "base/log.hpp"
#include "sse/replay_window.hpp"

#ifndef WEBHOOK_SSE_VERSION
#define WEBHOOK_SSE_VERSION "unknown"
#endif

namespace relay {

namespace urls = boost::urls;

namespace {

constexpr std::string_view programName = "webhook-sse-server";
constexpr std::string_view portReason = "the port must be a number from 1 to 65535";
constexpr std::chrono::milliseconds minStreamStallTimeout{1'000};
constexpr std::chrono::milliseconds maxStreamStallTimeout{2 * 3'600'000};
constexpr std::uint64_t minStreamSendBuffer = 4 * 1024;
constexpr std::uint64_t maxStreamSendBuffer = 64 * 1024 * 1024;

bool isDigitsAndDots(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
}

bool isLowerAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool isAlnum(char c) { return isLowerAlnum(c) || (c >= 'A' && c <= 'Z'); }

// A DNS name as RFC 1123 writes it: dot-separated labels of letters, digits
// and inner hyphens, at most 63 bytes each and 253 in all.
bool isHostName(std::string_view name) {
    if (name.empty() || name.size() > 253) return false;
    if (name.back() == '.') name.remove_suffix(1);  // a fully qualified name
    while (true) {
        std::size_t dot = name.find('.');
        std::string_view label = name.substr(0, dot);
        if (label.empty() || label.size() > 63 || !isAlnum(label.front()) || !isAlnum(label.back())) return false;
        if (!std::all_of(label.begin(), label.end(), [](char c) { return isAlnum(c) || c == '-'; })) return false;
        if (dot == std::string_view::npos) return true;
        name.remove_prefix(dot + 1);
    }
}

Result<std::string> parseListenHost(std::string_view host, bool bracketed) {
    boost::system::error_code ec;
    if (bracketed) {
        boost::asio::ip::address_v6 address = boost::asio::ip::make_address_v6(host, ec);
        if (ec) return fail("not an IPv6 address in brackets");
        return address.to_string();
    }
    if (host.find(':') != std::string_view::npos) return fail("an IPv6 address goes in brackets, as [::1]:8081");
    if (isDigitsAndDots(host)) {
        boost::asio::ip::address_v4 address = boost::asio::ip::make_address_v4(host, ec);
        if (ec) return fail("not an IPv4 address");
        return address.to_string();
    }
    if (!isHostName(host)) return fail("the host must be an IP address or a host name");
    return std::string(host);
}

std::string quoted(std::string_view text) {
    std::string out(1, '"');
    out += escapeForLog(text);
    out += '"';
    return out;
}

// One origin as browsers send it in Origin: scheme, host and a port other
// than the scheme's own, all in lower case, nothing more.
Result<void> checkOrigin(std::string_view origin) {
    auto parsed = urls::parse_absolute_uri(origin);
    if (!parsed) return fail(quoted(origin) + " is not an origin such as https://host[:port]");
    const urls::url_view& url = *parsed;
    std::string_view scheme = url.scheme();
    if (scheme != "http" && scheme != "https")
        return fail(quoted(origin) + ": the scheme must be http or https, in lower case");
    if (!url.has_authority() || url.encoded_host().empty() || url.has_userinfo())
        return fail(quoted(origin) + " is not an origin such as https://host[:port]");
    if (!url.encoded_path().empty() || url.has_query() || url.has_fragment())
        return fail(quoted(origin) + ": an origin has no path, query or fragment");
    std::string_view host = url.encoded_host();
    if (std::any_of(host.begin(), host.end(), [](char c) { return c >= 'A' && c <= 'Z'; }))
        return fail(quoted(origin) + ": browsers send the host in lower case");
    if (url.has_port()) {
        std::optional<unsigned short> port = parsePort(url.port());
        if (!port) return fail(quoted(origin) + ": " + std::string(portReason));
        if ((scheme == "http" && *port == 80) || (scheme == "https" && *port == 443) || url.port().front() == '0')
            return fail(quoted(origin) + ": browsers leave out the scheme's own port and leading zeros");
    }
    return {};
}

std::string_view trimBlanks(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// The secret travels in a header and is typed in commands: visible ASCII.
Result<void> checkSecret(std::string_view secret) {
    if (secret.empty()) return fail("empty");
    bool visible = std::all_of(secret.begin(), secret.end(), [](char c) { return c > 0x20 && c < 0x7f; });
    if (!visible) return fail("only visible ASCII characters, no spaces");
    return {};
}

// A CA that nothing would use is more likely a mistake than a choice.
Result<void> checkRedisCa(std::string_view path, const std::optional<RedisEndpoint>& redis) {
    if (path.empty()) return fail("empty");
    if (!redis || !redis->tls) return fail(std::string("only a rediss:// ") + redisUrlVariable + " uses a CA file");
    return {};
}

// A Redis URL for the log: what lies before the '@' (user and password)
// masked, whether or not the URL parses.
std::string redisUrlForLog(std::string_view url) {
    std::size_t start = url.find("://");
    start = start == std::string_view::npos ? 0 : start + 3;
    // The last '@' anywhere: a password may hold an unescaped '/' or '#'.
    std::size_t at = url.rfind('@');
    if (at == std::string_view::npos || at < start) return escapeForLog(url);
    return escapeForLog(url.substr(0, start)) + "***" + escapeForLog(url.substr(at));
}

std::string malformed(const char* variable, std::string_view shown, const Failure& why) {
    return std::string(variable) + " \"" + std::string(shown) + "\" is malformed: " + why.text();
}

}  // namespace

Result<std::size_t> parseRetainedEvents(std::string_view text) {
    std::size_t count = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), count);
    if (text.empty() || ec == std::errc::invalid_argument || end != text.data() + text.size())
        return fail("it must be a whole number of events");
    if (ec == std::errc::result_out_of_range || count > maxRetainedEvents)
        return fail("at most " + std::to_string(maxRetainedEvents) + " events can be retained");
    return count;
}

Result<std::chrono::milliseconds> parseStreamStallTimeout(std::string_view text) {
    std::optional<std::chrono::milliseconds> timeout = parseDuration(text);
    if (!timeout) return fail("expected a duration such as 60s, 5m or 1h");
    if (*timeout < minStreamStallTimeout || *timeout > maxStreamStallTimeout)
        return fail("it must lie between 1s and 2h");
    return *timeout;
}

Result<std::size_t> parseStreamSendBuffer(std::string_view text) {
    std::optional<std::uint64_t> bytes = parseByteSize(text);
    if (!bytes) return fail("expected a size in bytes such as 65536, 64KiB or 1MiB");
    if (*bytes != 0 && (*bytes < minStreamSendBuffer || *bytes > maxStreamSendBuffer))
        return fail("it must be 0 (the kernel's own) or lie between 4KiB and 64MiB");
    return static_cast<std::size_t>(*bytes);
}

Result<std::chrono::milliseconds> parseTimeout(std::string_view text) {
    std::optional<std::chrono::milliseconds> timeout = parseDuration(text);
    if (!timeout) return fail("it must be a duration such as 500ms, 30s or 5m");
    if (timeout->count() == 0) return fail("it must be above 0");
    if (*timeout > maxTimeout) return fail("it must be at most 24h");
    return *timeout;
}

Result<std::uint64_t> parseRequestMemory(std::string_view text) {
    std::optional<std::uint64_t> bytes = parseByteSize(text);
    if (!bytes) return fail("it must be a size such as 268435456, 256MiB or 1GiB");
    if (*bytes < minRequestMemory) return fail("it must be at least 4MiB, room for one request at its bounds");
    return *bytes;
}

Result<std::size_t> parseRetainedBytes(std::string_view text) {
    std::optional<std::uint64_t> bytes = parseByteSize(text);
    if (!bytes || *bytes > std::numeric_limits<std::size_t>::max())
        return fail("it must be a size in bytes, as 65536, 64KiB or 256MiB");
    if (*bytes == 0) return fail("it must be above 0 (WEBHOOK_SSE_REPLAY=0 turns replay off)");
    return static_cast<std::size_t>(*bytes);
}

Result<std::chrono::milliseconds> parseRetainedAge(std::string_view text) {
    std::optional<std::chrono::milliseconds> age = parseDuration(text);
    if (!age) return fail("it must be a duration, as 500ms, 30s, 5m or 2h");
    if (age->count() == 0) return fail("it must be above 0");
    return *age;
}

std::string ListenAddress::text() const {
    std::string port = std::to_string(this->port);
    if (host.empty()) return ":" + port;
    if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
    return host + ":" + port;
}

Result<ListenAddress> parseListenAddress(std::string_view text) {
    std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return fail("expected host:port or :port");
    std::string_view host = text.substr(0, colon);
    std::optional<unsigned short> port = parsePort(text.substr(colon + 1));
    if (!port) return fail(std::string(portReason));

    ListenAddress address;
    address.port = *port;
    if (host.empty()) return address;
    bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
    if (bracketed) host = host.substr(1, host.size() - 2);
    Result<std::string> parsed = parseListenHost(host, bracketed);
    if (!parsed) return parsed.error();
    address.host = std::move(*parsed);
    return address;
}

Result<AllowedOrigins> parseAllowedOrigins(std::string_view text) {
    if (trimBlanks(text) == "*") return AllowedOrigins::any();
    std::vector<std::string> origins;
    while (true) {
        std::size_t comma = text.find(',');
        std::string_view origin = trimBlanks(text.substr(0, comma));
        if (origin.empty()) return fail("an empty origin in the list");
        if (origin == "*") return fail("* stands alone, not in a list");
        if (Result<void> checked = checkOrigin(origin); !checked) return checked.error();
        if (std::find(origins.begin(), origins.end(), origin) == origins.end()) origins.emplace_back(origin);
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    return AllowedOrigins::listed(std::move(origins));
}

Result<Settings> readSettings(const Getenv& getenv) {
    Settings settings;
    if (const char* value = getenv(listenVariable)) {
        Result<ListenAddress> listen = parseListenAddress(value);
        if (!listen) return fail(malformed(listenVariable, escapeForLog(value), listen.error()));
        settings.listen = std::move(*listen);
    }
    if (const char* value = getenv(adminListenVariable)) {
        Result<ListenAddress> admin = parseListenAddress(value);
        if (!admin) return fail(malformed(adminListenVariable, escapeForLog(value), admin.error()));
        settings.admin = std::move(*admin);
    }
    for (auto [variable, origins] : {std::pair{eventsOriginsVariable, &settings.eventsOrigins},
                                     std::pair{webhookOriginsVariable, &settings.webhookOrigins}}) {
        const char* value = getenv(variable);
        if (!value) continue;
        Result<AllowedOrigins> parsed = parseAllowedOrigins(value);
        if (!parsed) return fail(malformed(variable, escapeForLog(value), parsed.error()));
        *origins = std::move(*parsed);
    }
    if (const char* value = getenv(redisUrlVariable)) {
        Result<RedisEndpoint> redis = parseRedisUrl(value);
        if (!redis) return fail(malformed(redisUrlVariable, redisUrlForLog(value), redis.error()));
        settings.redis = std::move(*redis);
    }
    if (const char* value = getenv(redisCaVariable)) {
        if (Result<void> checked = checkRedisCa(value, settings.redis); !checked)
            return fail(malformed(redisCaVariable, escapeForLog(value), checked.error()));
        settings.redisCa = value;
    }
    if (const char* value = getenv(secretVariable)) {
        // The value itself stays out of the line.
        if (Result<void> checked = checkSecret(value); !checked)
            return fail(std::string(secretVariable) + " is malformed: " + checked.error().text());
        settings.secret = value;
    }
    if (const char* value = getenv(replayVariable)) {
        Result<std::size_t> retained = parseRetainedEvents(value);
        if (!retained) return fail(malformed(replayVariable, escapeForLog(value), retained.error()));
        settings.retainedEvents = *retained;
    }
    if (const char* value = getenv(streamStallTimeoutVariable)) {
        Result<std::chrono::milliseconds> timeout = parseStreamStallTimeout(value);
        if (!timeout) return fail(malformed(streamStallTimeoutVariable, escapeForLog(value), timeout.error()));
        settings.streamStallTimeout = *timeout;
    }
    if (const char* value = getenv(streamSendBufferVariable)) {
        Result<std::size_t> bytes = parseStreamSendBuffer(value);
        if (!bytes) return fail(malformed(streamSendBufferVariable, escapeForLog(value), bytes.error()));
        settings.streamSendBuffer = *bytes;
    }
    for (auto [variable, timeout] : {std::pair{headerTimeoutVariable, &settings.timeouts.header},
                                     std::pair{bodyTimeoutVariable, &settings.timeouts.body},
                                     std::pair{idleTimeoutVariable, &settings.timeouts.idle}}) {
        const char* value = getenv(variable);
        if (!value) continue;
        Result<std::chrono::milliseconds> parsed = parseTimeout(value);
        if (!parsed) return fail(malformed(variable, escapeForLog(value), parsed.error()));
        *timeout = *parsed;
    }
    if (const char* value = getenv(requestMemoryVariable)) {
        Result<std::uint64_t> budget = parseRequestMemory(value);
        if (!budget) return fail(malformed(requestMemoryVariable, escapeForLog(value), budget.error()));
        settings.requestMemory = *budget;
    }
    if (const char* value = getenv(replayBytesVariable)) {
        Result<std::size_t> bytes = parseRetainedBytes(value);
        if (!bytes) return fail(malformed(replayBytesVariable, escapeForLog(value), bytes.error()));
        settings.replayBounds.bytes = *bytes;
    }
    if (const char* value = getenv(replayAgeVariable)) {
        Result<std::chrono::milliseconds> age = parseRetainedAge(value);
        if (!age) return fail(malformed(replayAgeVariable, escapeForLog(value), age.error()));
        settings.replayBounds.age = *age;
    }
    return settings;
}

std::string usageText() {
    std::string text = "Usage: " + std::string(programName) + " [--help | --version]\n";
    text += R"(
Relays webhook results to browsers over Server-Sent Events: POST /webhook,
GET /events, GET /health. Settings come from the environment, all optional:

  WEBHOOK_SSE_LISTEN           where to listen, host:port or :port; an IPv6
                               address in brackets, as [::1]:8081
                               (default :8081, every address)
  WEBHOOK_SSE_EVENTS_ORIGINS   browser origins whose pages may read /events:
                               comma-separated, as https://host[:port], or *
                               (default )" + std::string(eventsAllowedOrigin) + R"()
  WEBHOOK_SSE_WEBHOOK_ORIGINS  browser origins whose pages may post to
                               /webhook, as above
                               (default )" + std::string(webhookAllowedOrigin) + R"()
  WEBHOOK_SSE_REDIS_URL        share events with other instances through
                               Redis: redis://[user:password@]host[:port][/db],
                               rediss:// for TLS (default: no Redis; port 6379)
  WEBHOOK_SSE_REDIS_CA         CA file that verifies a rediss:// server
                               (default: the system's CAs)
  WEBHOOK_SSE_SECRET           take only webhooks signed with this secret
                               (X-Hub-Signature-256: sha256=<HMAC-SHA256 of
                               the body>) or sent with Authorization: Bearer
                               <secret> (default: every webhook is taken)
  WEBHOOK_SSE_ADMIN_LISTEN     where the admin port (/metrics, /ready, /live)
                               listens, as WEBHOOK_SSE_LISTEN, as
                               127.0.0.1:9090 (default: no admin port)
  WEBHOOK_SSE_REPLAY           keep the last N events (1 to 1000000) and give
                               each an id, so that a client that reconnects
                               with Last-Event-ID (or ?lastEventId=) gets what
                               it missed (default 0: off)
  WEBHOOK_SSE_STREAM_STALL_TIMEOUT
                               end a stream whose client has taken no byte of
                               a waiting write for this long, as 60s or 5m,
                               1s to 2h; checked at each 30 s keep-alive, so
                               rounded up to whole 30 s (default 60s)
  WEBHOOK_SSE_STREAM_SEND_BUFFER
                               the send buffer of each stream's socket, as
                               65536 or 64KiB, 4KiB to 64MiB, or 0 for the
                               kernel's own, which grows (default 64KiB)
  WEBHOOK_SSE_HEADER_TIMEOUT   a request head must arrive within this of its
                               first byte (or of the previous reply), and a
                               new connection send its first byte within it
                               (default 30s; durations as 500ms, 30s, 5m, 1h)
  WEBHOOK_SSE_BODY_TIMEOUT     a request body must arrive within this of its
                               first read (default 30s)
  WEBHOOK_SSE_IDLE_TIMEOUT     a persistent connection with no request is
                               closed after this (default 75s)
  WEBHOOK_SSE_REQUEST_MEMORY   bytes all requests in progress may hold; past
                               it the largest get 503 (default 256MiB; sizes
                               as 268435456, 64MiB, 1GiB; at least 4MiB)
  WEBHOOK_SSE_REPLAY_BYTES     with replay, the bytes of the events kept at
                               most, as 65536, 64KiB or 256MiB: the oldest
                               go first (default 64MiB)
  WEBHOOK_SSE_REPLAY_AGE       with replay, drop events older than this, as
                               30s, 5m or 2h (default: no bound by age)

A malformed setting is logged and the process exits with status 1.
)";
    return text;
}

CommandLine parseCommandLine(const std::vector<std::string_view>& arguments) {
    CommandLine line;
    if (arguments.empty()) return line;
    line.serve = false;
    auto isHelp = [](std::string_view argument) { return argument == "--help" || argument == "-h"; };
    auto isKnown = [&](std::string_view argument) { return isHelp(argument) || argument == "--version"; };
    if (arguments.size() == 1 && isHelp(arguments[0])) {
        line.out = usageText();
        return line;
    }
    if (arguments.size() == 1 && arguments[0] == "--version") {
        line.out = std::string(programName) + " " + WEBHOOK_SSE_VERSION + "\n";
        return line;
    }
    // The argument that cannot be honoured: the first unknown one, or the
    // second of two known ones.
    auto unknown = std::find_if_not(arguments.begin(), arguments.end(), isKnown);
    std::string_view named = unknown != arguments.end() ? *unknown : arguments[1];
    line.exitCode = 2;
    line.err = std::string(programName) + ": unexpected argument \"" + escapeForLog(named) + "\"\n" + usageText();
    return line;
}

}  // namespace relay
