/*
 * Turns the environment into one Settings value and the command line into text and an exit code. A
 * table of rows drives both: readSettings hands the value of each set variable to its row's apply
 * and stops at the first failure, while usageText lists the same rows for --help. A parser sees
 * only its own text and returns a value or a reason; malformed then adds the variable's name and
 * decides how much of the value may be logged. The order of the rows counts, because two of them
 * look at fields that earlier rows fill: the Redis CA at the Redis URL, and the key file at the
 * events key.
 */
#include "service/settings.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <cstdint>
#include <limits>

#include <boost/asio/ip/address.hpp>
#include <boost/url/parse.hpp>

#include "base/decimal.hpp"
#include "base/log.hpp"
#include "service/build_info.hpp"
#include "sse/replay_window.hpp"

namespace relay {

namespace urls = boost::urls;

namespace {

constexpr std::string_view programName = "webhook-sse-server";
// Shared by parseListenAddress and checkOrigin, so that a bad port reads the same in both.
constexpr std::string_view portReason = "the port must be a number from 1 to 65535";
// This and the three limits below are inclusive. The rows' help spells them out by hand (1s to 2h,
// 4KiB to 64MiB), so a change here needs one there.
constexpr std::chrono::milliseconds minStreamStallTimeout{1'000};
constexpr std::chrono::milliseconds maxStreamStallTimeout{2 * 3'600'000};
constexpr std::uint64_t minStreamSendBuffer = 4 * 1024;
constexpr std::uint64_t maxStreamSendBuffer = 64 * 1024 * 1024;

bool isDigitsAndDots(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
}

// Written as plain ranges, so the answer depends on no locale and a byte above 0x7f, negative
// where char is signed, is simply not a match.
bool isLowerAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool isAlnum(char c) { return isLowerAlnum(c) || (c >= 'A' && c <= 'Z'); }

// A DNS name as RFC 1123 writes it: dot-separated labels of letters, digits
// and inner hyphens, at most 63 bytes each and 253 in all.
bool isHostName(std::string_view name) {
    if (name.empty() || name.size() > 253) return false;
    // One dot only: "host.." still ends in an empty label and is refused below, as is "." alone,
    // which becomes empty.
    if (name.back() == '.') name.remove_suffix(1);  // a fully qualified name
    while (true) {
        std::size_t dot = name.find('.');
        // Without a further dot, find gives npos and substr takes all that is left, which is the
        // last label.
        std::string_view label = name.substr(0, dot);
        // The test for empty comes first because front() and back() need at least one character;
        // it also refuses "a..b".
        if (label.empty() || label.size() > 63 || !isAlnum(label.front()) || !isAlnum(label.back())) return false;
        if (!std::all_of(label.begin(), label.end(), [](char c) { return isAlnum(c) || c == '-'; })) return false;
        if (dot == std::string_view::npos) return true;
        name.remove_prefix(dot + 1);
    }
}

// Returns an address in its canonical spelling, so 0:0:0:0:0:0:0:1 in brackets comes back as ::1.
// A host name comes back as written and is not resolved here.
Result<std::string> parseListenHost(std::string_view host, bool bracketed) {
    boost::system::error_code ec;
    if (bracketed) {
        boost::asio::ip::address_v6 address = boost::asio::ip::make_address_v6(host, ec);
        if (ec) return fail("not an IPv6 address in brackets");
        return address.to_string();
    }
    // The caller splits at the last colon, so "::1:8081" arrives here as "::1". Without brackets
    // nobody can tell whether the last group was meant as a port.
    if (host.find(':') != std::string_view::npos) return fail("an IPv6 address goes in brackets, as [::1]:8081");
    // Must come before the host name check, whose rules "1.2.3" would satisfy: a mistyped address
    // has to fail here, not be looked up as a name.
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
    // The views taken from url point into the characters of origin, so they hold only as long as
    // the caller's text does.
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
        // http with port 80 and https with port 443 are refused, while http with 443 passes, since
        // that port is not the scheme's own. front() needs a port that is not empty, so this stays
        // after the parsePort check.
        if ((scheme == "http" && *port == 80) || (scheme == "https" && *port == 443) || url.port().front() == '0')
            return fail(quoted(origin) + ": browsers leave out the scheme's own port and leading zeros");
    }
    return {};
}

// Gives back a part of the caller's text, not a copy. Text of blanks alone becomes empty, which
// parseAllowedOrigins then refuses.
std::string_view trimBlanks(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// The secret travels in a header and is typed in commands: visible ASCII.
Result<void> checkSecret(std::string_view secret) {
    // Needed besides the next check, because all_of is true for an empty text.
    if (secret.empty()) return fail("empty");
    // Accepts 0x21 to 0x7e. Bytes from 0x80 up fail either way: as negative values where char is
    // signed, as values above 0x7e where it is not.
    bool visible = std::all_of(secret.begin(), secret.end(), [](char c) { return c > 0x20 && c < 0x7f; });
    if (!visible) return fail("only visible ASCII characters, no spaces");
    return {};
}

// A CA that nothing would use is more likely a mistake than a choice.
Result<void> checkRedisCa(std::string_view path, const std::optional<RedisEndpoint>& redis) {
    // Only the text is judged; the file is not opened here, so a wrong path passes.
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

// A quantity's range: `low` to `high`, or `low` or more without `high`;
// and 0 besides, when `zeroMeans` says what 0 stands for. `why` says why a
// bound is where it is, when that is not plain.
template <class T>
struct Range {
    // Both bounds are inclusive.
    T low{};
    std::optional<T> high = std::nullopt;
    // Also works as a switch: left empty, 0 is a value like the others and must lie within the
    // bounds. This view and the next point at string literals, which outlive the constant ranges
    // below.
    std::string_view zeroMeans = {};
    std::string_view why = {};
};

// A duration or a size in the largest unit that spells it whole, as the
// settings write them: "1ms", "2h", "4KiB", "64MiB".
std::string durationText(std::chrono::milliseconds duration) {
    auto ms = static_cast<std::uint64_t>(duration.count());
    // Largest unit first, so 7200000 ms gives "2h", while 90000 ms divides by neither hours nor
    // minutes and gives "90s". Zero divides by every unit, so it is kept out and ends as "0ms".
    for (auto [scale, unit] : {std::pair{3'600'000ull, "h"}, std::pair{60'000ull, "m"}, std::pair{1'000ull, "s"}})
        if (ms != 0 && ms % scale == 0) return std::to_string(ms / scale) + unit;
    return std::to_string(ms) + "ms";
}

std::string sizeText(std::uint64_t bytes) {
    // The same search in powers of two: 65536 gives "64KiB", and 65537 fits no unit and is written
    // in plain bytes.
    for (auto [shift, unit] : {std::pair{30, "GiB"}, std::pair{20, "MiB"}, std::pair{10, "KiB"}})
        if (bytes != 0 && bytes % (std::uint64_t{1} << shift) == 0) return std::to_string(bytes >> shift) + unit;
    return std::to_string(bytes);
}

// Exists because within takes a pointer to a function of one exact type, and std::to_string is a
// set of overloads.
std::string countText(std::uint64_t count) { return std::to_string(count); }

// `value` when `range` holds it; otherwise the one wording of a value out
// of its range, in the unit `spell` writes.
template <class T>
Result<T> within(T value, const Range<T>& range, std::string (*spell)(T)) {
    // Tested before the bounds because low may lie above 0: a stream send buffer of 0 is accepted
    // although its low is 4096.
    if (!range.zeroMeans.empty() && value == T{}) return value;
    if (value >= range.low && (!range.high || value <= *range.high)) return value;
    // A send buffer of 1KiB gives "it must be 0 (the kernel's own) or lie between 4KiB and 64MiB";
    // a timeout of 25h gives "it must lie between 1ms and 24h".
    std::string why = "it must ";
    if (!range.zeroMeans.empty()) why += "be 0 (" + std::string(range.zeroMeans) + ") or ";
    if (range.high)
        why += "lie between " + spell(range.low) + " and " + spell(*range.high);
    else if (range.low == T{1})
        why += "be above 0";
    else
        why += "be at least " + spell(range.low);
    if (!range.why.empty()) why += " (" + std::string(range.why) + ")";
    return fail(why);
}

// The parsers of each kind of quantity, shared by the settings of that kind.
Result<std::chrono::milliseconds> durationIn(std::string_view text, const Range<std::chrono::milliseconds>& range) {
    // A text that cannot be read as a duration is answered with examples; only a value that was
    // read goes on to the range check.
    std::optional<std::chrono::milliseconds> duration = parseDuration(text);
    if (!duration) return fail("it must be a duration such as 500ms, 30s, 5m or 2h");
    return within(*duration, range, durationText);
}

Result<std::uint64_t> sizeIn(std::string_view text, const Range<std::uint64_t>& range) {
    std::optional<std::uint64_t> bytes = parseByteSize(text);
    if (!bytes) return fail("it must be a size such as 65536, 64KiB, 256MiB or 1GiB");
    return within(*bytes, range, sizeText);
}

// A count always has an upper bound, so digits too many for 64 bits are
// simply past it.
Result<std::uint64_t> countIn(std::string_view text, std::uint64_t low, std::uint64_t high) {
    std::optional<std::uint64_t> count = parseDecimal(text);
    // Tells the two ways parseDecimal can give nothing apart: digits alone are a number too large,
    // while an empty text or another character is no number. The test for empty is needed because
    // all_of accepts an empty text.
    bool digits = !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (!count && !digits) return fail("it must be a whole number such as 0, 1000 or 100000");
    Range<std::uint64_t> range{low, high};
    // A number too large is replaced by the greatest 64-bit value, so it fails the range check and
    // is told the bounds. This holds only while high is below that value.
    return within(count.value_or(std::numeric_limits<std::uint64_t>::max()), range, countText);
}

using namespace std::chrono_literals;
constexpr Range<std::chrono::milliseconds> streamStallRange{minStreamStallTimeout, maxStreamStallTimeout};
// The third value is zeroMeans, which is what makes 0 acceptable for this setting alone.
constexpr Range<std::uint64_t> streamSendBufferRange{minStreamSendBuffer, maxStreamSendBuffer, "the kernel's own"};
constexpr Range<std::chrono::milliseconds> timeoutRange{1ms, maxTimeout};
// The empty third value leaves 0 without a meaning of its own and lets the fourth be the reason
// for the lower bound.
constexpr Range<std::uint64_t> requestMemoryRange{minRequestMemory, std::nullopt, {},
                                                  "room for one request at its bounds"};
// A value of 0 is answered with "it must be above 0 (WEBHOOK_SSE_REPLAY=0 turns replay off)".
constexpr Range<std::uint64_t> retainedBytesRange{1, std::nullopt, {}, "WEBHOOK_SSE_REPLAY=0 turns replay off"};
// With 1ms as low and no upper bound, "0s" is answered with "it must be above 0", because within
// compares low with one unit of its type.
constexpr Range<std::chrono::milliseconds> retainedAgeRange{1ms, std::nullopt};
// The parsers below cast 64-bit counts to size_t without a check. A platform where that could lose
// bits stops at compile time.
static_assert(sizeof(std::size_t) == sizeof(std::uint64_t), "sizes are kept in size_t whole");

// A row's parse, stored into its field.
template <class T, class Field>
Result<void> store(Result<T> parsed, Field& field) {
    // A failure leaves the field as it was and passes the reason on unchanged.
    if (!parsed) return parsed.error();
    // Field may be another type than T: the admin row assigns a ListenAddress to an optional one,
    // which also marks it as set.
    field = std::move(*parsed);
    return {};
}

// The key file is read as the settings are, so that a start with a key it
// cannot use ends like one with a malformed value.
Result<void> applyEventsKeyFile(std::string_view path, Settings& settings) {
    // Works because the row of the key itself stands above this one. With both variables set, the
    // log line names the file's variable.
    if (settings.eventsKey) return fail(std::string("set with ") + eventsKeyVariable + ": give one of the two");
    return store(readEventsKeyFile(path), settings.eventsKey);
}

std::string malformed(const SettingRow& row, std::string_view value, const Failure& why) {
    std::string line = row.variable;
    // A bad switch gives: WEBHOOK_SSE_TOPICS "yes" is malformed: it must be 0 or 1. A hidden value
    // leaves only the name and the reason, so the reason must not repeat the value.
    switch (row.shown) {
    case ShownValue::asIs: line += " " + quoted(value); break;
    // The quotes are added by hand because redisUrlForLog has already escaped its text; quoted
    // would escape it a second time.
    case ShownValue::maskedUrl: line += " \"" + redisUrlForLog(value) + "\""; break;
    case ShownValue::hidden: break;
    }
    return line + " is malformed: " + why.text();
}

// The defaults written here are only shown, never parsed: an unset variable keeps what Settings
// initialises, so a new default must be changed in both places. A row that leaves out shown logs
// its value in full, so one that holds a secret must set it. The apply lambdas capture nothing,
// since they are stored as plain function pointers.
std::vector<SettingRow> makeSettingRows() {
    return {
        {.variable = listenVariable,
         .apply = [](std::string_view value, Settings& settings) {
             return store(parseListenAddress(value), settings.listen);
         },
         .defaultValue = ":" + std::to_string(defaultListenPort),
         .defaultNote = "every local address",
         .help = "where to listen, host:port or :port; an IPv6 address in brackets, as [::1]:8081"},
        {.variable = eventsOriginsVariable,
         .apply = [](std::string_view value, Settings& settings) {
             // The list replaces the built-in origin, which must be named again if it is still
             // wanted.
             return store(parseAllowedOrigins(value), settings.eventsOrigins);
         },
         .defaultValue = std::string(eventsAllowedOrigin),
         .help = "browser origins whose pages may read /events: comma-separated, as https://host[:port], or *"},
        {.variable = webhookOriginsVariable,
         .apply = [](std::string_view value, Settings& settings) {
             return store(parseAllowedOrigins(value), settings.webhookOrigins);
         },
         .defaultValue = std::string(webhookAllowedOrigin),
         .help = "browser origins whose pages may post to /webhook, as above"},
        {.variable = trustedProxiesVariable,
         .apply = [](std::string_view value, Settings& settings) {
             return store(parseTrustedProxies(value), settings.trustedProxies);
         },
         .defaultNote = "no proxy trusted; the log names the peer",
         .help = "proxies whose X-Forwarded-For names the sender in the log: comma-separated addresses or networks, "
                 "as 127.0.0.1,10.0.0.0/8,::1"},
        // Before the CA, which looks at it.
        {.variable = redisUrlVariable,
         .apply = [](std::string_view value, Settings& settings) {
             return store(parseRedisUrl(value), settings.redis);
         },
         .shown = ShownValue::maskedUrl,
         .defaultNote = "no backplane; port 6379",
         .help = "share events with other instances through Redis: redis://[user:password@]host[:port][/db], "
                 "rediss:// for TLS"},
        {.variable = redisCaVariable,
         .apply = [](std::string_view value, Settings& settings) -> Result<void> {
             // The lambda spells out its return type because the empty braces at its end give the
             // compiler nothing to deduce one from.
             if (Result<void> checked = checkRedisCa(value, settings.redis); !checked) return checked;
             // value is a view of what getenv returned; the copy lets Settings outlive it.
             settings.redisCa = std::string(value);
             return {};
         },
         .defaultNote = "the system's CAs",
         .help = "CA file that verifies a rediss:// server"},
        {.variable = secretVariable,
         .apply = [](std::string_view value, Settings& settings) -> Result<void> {
             if (Result<void> checked = checkSecret(value); !checked) return checked;
             settings.secret = std::string(value);
             return {};
         },
         .shown = ShownValue::hidden,
         .defaultNote = "every webhook is taken",
         .help = "take only webhooks signed with this secret (X-Hub-Signature-256: sha256=<HMAC-SHA256 of the body>) "
                 "or sent with Authorization: Bearer <secret>"},
        {.variable = eventsKeyVariable,
         .apply = [](std::string_view value, Settings& settings) -> Result<void> {
             if (Result<void> checked = checkSecret(value); !checked) return checked;
             // Reached only once the text has passed the same check as the webhook secret. A key
             // set here makes the key file row below fail.
             settings.eventsKey = StreamKey::fromSecret(std::string(value));
             return {};
         },
         .shown = ShownValue::hidden,
         .defaultNote = "every stream is opened",
         .help = "open /events only with a token (JWT) signed HS256 with this secret: Authorization: Bearer <token>, "
                 "the cookie webhook_sse_token or ?access_token="},
        {.variable = eventsKeyFileVariable,
         .apply = applyEventsKeyFile,
         .defaultNote = "every stream is opened",
         .help = "the same with a PEM public key file read at start: RS256 tokens for an RSA key, ES256 for a P-256 "
                 "key; not with WEBHOOK_SSE_EVENTS_KEY"},
        {.variable = adminListenVariable,
         .apply = [](std::string_view value, Settings& settings) {
             // Storing a value is what asks for an admin port, since an unset optional means none.
             // The port must be written out, as the parser assumes no default.
             return store(parseListenAddress(value), settings.admin);
         },
         .defaultNote = "no admin port",
         .help = "where the admin port (/metrics, /ready, /live) listens, as WEBHOOK_SSE_LISTEN, as 127.0.0.1:9090"},
        {.variable = replayVariable,
         .apply = [](std::string_view value, Settings& settings) {
             return store(parseRetainedEvents(value), settings.retainedEvents);
         },
         .defaultValue = "0",
         .defaultNote = "replay off",
         .help = "keep the last N events (0 to 1000000) and give each an id, so that a client that reconnects with "
                 "Last-Event-ID (or ?lastEventId=) gets what it missed"},
        {.variable = streamStallTimeoutVariable,
         .apply = [](std::string_view value, Settings& settings) {
             return store(parseStreamStallTimeout(value), settings.streamStallTimeout);
         },
         .defaultValue = "60s",
         .help = "end a stream whose client has taken no byte of a waiting write for this long, as 60s or 5m, 1s to "
                 "2h; checked at each 30 s keep-alive, so rounded up to whole 30 s"},
        {.variable = streamSendBufferVariable,
         .apply = [](std::string_view value, Settings& settings) {
             return store(parseStreamSendBuffer(value), settings.streamSendBuffer);
         },
         .defaultValue = "64KiB",
         .help = "the send buffer of each stream's socket, as 65536 or 64KiB, 4KiB to 64MiB, or 0 for the kernel's "
                 "own, which grows"},
        {.variable = headerTimeoutVariable,
         .apply = [](std::string_view value, Settings& settings) {
             // The header, body and idle rows share one parser and one range and differ only in
             // the field they fill.
             return store(parseTimeout(value), settings.timeouts.header);
         },
         .defaultValue = "30s",
         .help = "a request head must arrive within this of its first byte (or of the previous reply), and a new "
                 "connection send its first byte within it; durations as 500ms, 30s, 5m, 1h, 1ms to 24h"},
        {.variable = bodyTimeoutVariable,
         .apply = [](std::string_view value, Settings& settings) {
             return store(parseTimeout(value), settings.timeouts.body);
         },
         .defaultValue = "30s",
         .help = "a request body must arrive within this of its first read"},
        {.variable = idleTimeoutVariable,
         .apply = [](std::string_view value, Settings& settings) {
             return store(parseTimeout(value), settings.timeouts.idle);
         },
         .defaultValue = "75s",
         .help = "a persistent connection with no request is closed after this"},
        {.variable = requestMemoryVariable,
         .apply = [](std::string_view value, Settings& settings) {
             return store(parseRequestMemory(value), settings.requestMemory);
         },
         .defaultValue = "256MiB",
         .help = "bytes all requests in progress may hold; past it the largest get 503; sizes as 268435456, 64MiB, "
                 "1GiB, at least 4MiB"},
        {.variable = replayBytesVariable,
         .apply = [](std::string_view value, Settings& settings) {
             // Accepted whether or not replay is on; no row compares this with WEBHOOK_SSE_REPLAY.
             return store(parseRetainedBytes(value), settings.replayBounds.bytes);
         },
         .defaultValue = "64MiB",
         .help = "with replay, the bytes of the events kept at most, as 65536, 64KiB or 256MiB: the oldest go first"},
        {.variable = replayAgeVariable,
         .apply = [](std::string_view value, Settings& settings) {
             return store(parseRetainedAge(value), settings.replayBounds.age);
         },
         .defaultNote = "no bound by age",
         .help = "with replay, drop events older than this, as 30s, 5m or 2h"},
        {.variable = logFormatVariable,
         .apply = [](std::string_view value, Settings& settings) {
             return store(parseLogFormat(value), settings.logFormat);
         },
         .defaultValue = "plain",
         .defaultNote = "each line opens with its local time",
         .help = "journal: each log line opens with its syslog priority (<3> error, <4> warning, <6> info) and no "
                 "time, for journald"},
        {.variable = topicsVariable,
         .apply = [](std::string_view value, Settings& settings) { return store(parseSwitch(value), settings.topics); },
         .defaultValue = "0",
         .defaultNote = "every event reaches every stream",
         .help = "1: a post names its topic (?topic=team-a/api, else default) and the event carries it; a stream "
                 "reads the topics it names (?topic=team-a/api&topic=team-b/*, up to 16), or all without one"},
    };
}

// A row as --help lists it: the variable, then its help and default wrapped
// into a column of their own, below the variable when it is too long.
std::string usageEntry(const SettingRow& row) {
    // The texts start after 31 columns and lines end at 80, which leaves 49 for the words.
    constexpr std::size_t indent = 31;
    constexpr std::size_t width = 80;
    std::string entry = "  " + std::string(row.variable);
    std::size_t column = entry.size();
    // The name needs two blanks before it and two after, so one of up to 27 characters, such as
    // WEBHOOK_SSE_TRUSTED_PROXIES, shares the line with its text. WEBHOOK_SSE_STREAM_STALL_TIMEOUT
    // has 32 and gets a line to itself.
    if (column + 2 > indent) {
        entry += '\n';
        column = 0;
    }
    entry.append(indent - column, ' ');
    column = indent;
    // The colon appears when there is only a note: "(default: no admin port)", but "(default 0,
    // replay off)".
    std::string text = row.help + " (default" + (row.defaultValue.empty() ? ": " : " ") + defaultText(row) + ")";
    std::string_view words = text;
    // True until a line has its first word. That word gets no blank before it and is never
    // wrapped, so a word wider than the column stands on one line instead of leaving an empty one.
    bool lineStart = true;
    while (!words.empty()) {
        std::size_t space = words.find(' ');
        std::string_view word = words.substr(0, space);
        // The last word must empty words explicitly: npos + 1 wraps to 0, so substr would return
        // the same text again and the loop would not end.
        words = space == std::string_view::npos ? std::string_view() : words.substr(space + 1);
        // The added 1 is the blank before the word; a line that comes to exactly 80 columns is
        // kept.
        if (!lineStart && column + 1 + word.size() > width) {
            entry += '\n' + std::string(indent, ' ');
            column = indent;
            lineStart = true;
        }
        if (!lineStart) {
            entry += ' ';
            ++column;
        }
        entry += word;
        column += word.size();
        lineStart = false;
    }
    return entry + '\n';
}

}  // namespace

Result<std::shared_ptr<const StreamKey>> readEventsKeyFile(std::string_view path) {
    if (path.empty()) return fail("empty");
    std::ifstream file{std::string(path), std::ios::binary};
    std::string pem;
    // A public key is a few hundred bytes; more is not one.
    constexpr std::size_t maxKeyFileBytes = 64 * 1024;
    // One byte over the limit is enough to tell a file that is too large from one of exactly
    // 64KiB, without reading the rest.
    pem.resize(maxKeyFileBytes + 1);
    if (file) file.read(pem.data(), static_cast<std::streamsize>(pem.size()));
    // A file shorter than the buffer sets the fail bit too, together with end of file, and that is
    // the normal case. Failure without end of file means that the open or the read went wrong.
    if (!file && !file.eof())
        return fail("cannot be read: " + reasonForLog(boost::system::error_code(errno, boost::system::system_category())));
    // Cuts the buffer to the bytes that were read, so that no padding zeros reach the PEM parser.
    pem.resize(static_cast<std::size_t>(file.gcount()));
    if (pem.size() > maxKeyFileBytes) return fail("larger than 64KiB, which no public key is");
    return StreamKey::fromPublicKeyPem(pem);
}

Result<std::size_t> parseRetainedEvents(std::string_view text) {
    Result<std::uint64_t> count = countIn(text, 0, maxRetainedEvents);
    if (!count) return count.error();
    // The cast loses nothing: the range check has passed and the static_assert above fixes the
    // width of size_t.
    return static_cast<std::size_t>(*count);
}

Result<std::chrono::milliseconds> parseStreamStallTimeout(std::string_view text) {
    return durationIn(text, streamStallRange);
}

Result<std::size_t> parseStreamSendBuffer(std::string_view text) {
    Result<std::uint64_t> bytes = sizeIn(text, streamSendBufferRange);
    if (!bytes) return bytes.error();
    return static_cast<std::size_t>(*bytes);
}

Result<std::chrono::milliseconds> parseTimeout(std::string_view text) { return durationIn(text, timeoutRange); }

Result<std::uint64_t> parseRequestMemory(std::string_view text) { return sizeIn(text, requestMemoryRange); }

Result<std::size_t> parseRetainedBytes(std::string_view text) {
    Result<std::uint64_t> bytes = sizeIn(text, retainedBytesRange);
    if (!bytes) return bytes.error();
    return static_cast<std::size_t>(*bytes);
}

Result<std::chrono::milliseconds> parseRetainedAge(std::string_view text) { return durationIn(text, retainedAgeRange); }

Result<bool> parseSwitch(std::string_view text) {
    // Exact matches only: "true", " 1" and an empty text are all refused.
    if (text == "0") return false;
    if (text == "1") return true;
    return fail("it must be 0 or 1");
}

Result<LogFormat> parseLogFormat(std::string_view text) {
    // The case counts, so "Plain" is refused.
    if (text == "plain") return LogFormat::plain;
    if (text == "journal") return LogFormat::journal;
    return fail("it must be plain or journal");
}

std::string ListenAddress::text() const {
    std::string port = std::to_string(this->port);
    if (host.empty()) return ":" + port;
    // A colon can only come from an IPv6 address, as parseListenHost lets no name with one
    // through. The brackets removed in parsing are put back, so the result can be parsed again.
    if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
    return host + ":" + port;
}

Result<ListenAddress> parseListenAddress(std::string_view text) {
    // The last colon, since an IPv6 host holds colons of its own: "[::1]:8081" splits into "[::1]"
    // and "8081".
    std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return fail("expected host:port or :port");
    std::string_view host = text.substr(0, colon);
    std::optional<unsigned short> port = parsePort(text.substr(colon + 1));
    // The port is judged before the host, so a text with both wrong reports the port.
    if (!port) return fail(std::string(portReason));

    ListenAddress address;
    address.port = *port;
    if (host.empty()) return address;
    // Brackets count only as a pair: "[::1:8081" keeps its '[' and is refused for the colon in its
    // host. "[]:8081" is not the same as ":8081", because the empty text inside is then parsed as
    // an IPv6 address and fails.
    bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
    if (bracketed) host = host.substr(1, host.size() - 2);
    Result<std::string> parsed = parseListenHost(host, bracketed);
    if (!parsed) return parsed.error();
    address.host = std::move(*parsed);
    return address;
}

Result<AllowedOrigins> parseAllowedOrigins(std::string_view text) {
    // Checked on the whole text first, so " * " is accepted, while a star among other entries is
    // refused in the loop.
    if (trimBlanks(text) == "*") return AllowedOrigins::any();
    std::vector<std::string> origins;
    while (true) {
        std::size_t comma = text.find(',');
        std::string_view origin = trimBlanks(text.substr(0, comma));
        // Covers an empty setting, two commas in a row and a comma at the end.
        if (origin.empty()) return fail("an empty origin in the list");
        if (origin == "*") return fail("* stands alone, not in a list");
        if (Result<void> checked = checkOrigin(origin); !checked) return checked.error();
        // A repeated origin is dropped without an error and the first keeps its place. Comparing
        // bytes is enough, since checkOrigin has refused capitals, default ports and leading
        // zeros.
        if (std::find(origins.begin(), origins.end(), origin) == origins.end()) origins.emplace_back(origin);
        // Has to leave before the next step, where npos + 1 would wrap to 0, remove nothing and
        // repeat the last origin forever.
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    return AllowedOrigins::listed(std::move(origins));
}

const std::vector<SettingRow>& settingRows() {
    // Built on the first call, once even if several threads ask together, and kept until the
    // program ends, so callers may hold the reference.
    static const std::vector<SettingRow> rows = makeSettingRows();
    return rows;
}

std::string defaultText(const SettingRow& row) {
    if (row.defaultValue.empty()) return row.defaultNote;
    if (row.defaultNote.empty()) return row.defaultValue;
    return row.defaultValue + ", " + row.defaultNote;
}

Result<Settings> readSettings(const Getenv& getenv) {
    // Starts with every default in place; the rows only overwrite what is set.
    Settings settings;
    for (const SettingRow& row : settingRows()) {
        // Used up before the next lookup, as a later getenv call may overwrite the text it points
        // to.
        const char* value = getenv(row.variable);
        // Only null counts as unset; an empty value goes on to the row's parser.
        if (!value) continue;
        if (Result<void> applied = row.apply(value, settings); !applied)
            return fail(malformed(row, value, applied.error()));
    }
    return settings;
}

std::string usageText() {
    std::string text = "Usage: " + std::string(programName) + " [--help | --version]\n";
    // The line breaks inside this raw string are printed as they stand and give the blank lines
    // around the paragraph.
    text += R"(
Relays webhook results to browsers over Server-Sent Events: POST /webhook,
GET /events, GET /health. Settings come from the environment, all optional:

)";
    for (const SettingRow& row : settingRows()) text += usageEntry(row);
    text += "\nA malformed setting is logged and the process exits with status 1.\n";
    return text;
}

CommandLine parseCommandLine(const std::vector<std::string_view>& arguments) {
    CommandLine line;
    if (arguments.empty()) return line;
    // From here on nothing is served, whatever the arguments are.
    line.serve = false;
    auto isHelp = [](std::string_view argument) { return argument == "--help" || argument == "-h"; };
    auto isKnown = [&](std::string_view argument) { return isHelp(argument) || argument == "--version"; };
    // Needs to be the only argument: "--help --version" falls through to the error below.
    if (arguments.size() == 1 && isHelp(arguments[0])) {
        line.out = usageText();
        return line;
    }
    if (arguments.size() == 1 && arguments[0] == "--version") {
        line.out = std::string(programName) + " " + std::string(buildInfo().version) + "\n";
        return line;
    }
    // The argument that cannot be honoured: the first unknown one, or the
    // second of two known ones.
    auto unknown = std::find_if_not(arguments.begin(), arguments.end(), isKnown);
    // With every argument known there are at least two, since a single known one has returned
    // above, so arguments[1] exists. "--version --help" names "--help"; "--help x" names "x".
    std::string_view named = unknown != arguments.end() ? *unknown : arguments[1];
    // Differs from the status 1 of a malformed setting. The usage text goes to standard error
    // here, and out stays empty.
    line.exitCode = 2;
    line.err = std::string(programName) + ": unexpected argument \"" + escapeForLog(named) + "\"\n" + usageText();
    return line;
}

}  // namespace relay
