#pragma once
// The service's settings, all from the environment and all optional: with
// none set, the service listens on port 8081 on every address, names its two
// built-in origins, runs without Redis and takes every webhook. Also the
// command line, which only asks for help or the version.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backplane/redis_url.hpp"
#include "base/log.hpp"
#include "base/result.hpp"
#include "http/allowed_origins.hpp"
#include "http/deadline_queue.hpp"
#include "http/forwarded_for.hpp"
#include "http/request_memory.hpp"
#include "sse/events_handler.hpp"
#include "sse/stream_limits.hpp"
#include "sse/replay_window.hpp"
#include "webhook/webhook_handler.hpp"

namespace relay {

inline constexpr const char* listenVariable = "WEBHOOK_SSE_LISTEN";
inline constexpr const char* eventsOriginsVariable = "WEBHOOK_SSE_EVENTS_ORIGINS";
inline constexpr const char* webhookOriginsVariable = "WEBHOOK_SSE_WEBHOOK_ORIGINS";
inline constexpr const char* trustedProxiesVariable = "WEBHOOK_SSE_TRUSTED_PROXIES";
inline constexpr const char* redisUrlVariable = "WEBHOOK_SSE_REDIS_URL";
inline constexpr const char* redisCaVariable = "WEBHOOK_SSE_REDIS_CA";
inline constexpr const char* secretVariable = "WEBHOOK_SSE_SECRET";
inline constexpr const char* eventsKeyVariable = "WEBHOOK_SSE_EVENTS_KEY";
inline constexpr const char* eventsKeyFileVariable = "WEBHOOK_SSE_EVENTS_KEY_FILE";
inline constexpr const char* adminListenVariable = "WEBHOOK_SSE_ADMIN_LISTEN";
inline constexpr const char* replayVariable = "WEBHOOK_SSE_REPLAY";
inline constexpr const char* streamStallTimeoutVariable = "WEBHOOK_SSE_STREAM_STALL_TIMEOUT";
inline constexpr const char* streamSendBufferVariable = "WEBHOOK_SSE_STREAM_SEND_BUFFER";
inline constexpr const char* headerTimeoutVariable = "WEBHOOK_SSE_HEADER_TIMEOUT";
inline constexpr const char* bodyTimeoutVariable = "WEBHOOK_SSE_BODY_TIMEOUT";
inline constexpr const char* idleTimeoutVariable = "WEBHOOK_SSE_IDLE_TIMEOUT";
inline constexpr const char* requestMemoryVariable = "WEBHOOK_SSE_REQUEST_MEMORY";

// The longest timeout a setting may give, and the smallest request memory
// budget: room for one request at both its bounds (a 1 MiB head and a 1 MiB
// body, in buffers that grow by doubling).
inline constexpr std::chrono::hours maxTimeout{24};
inline constexpr std::uint64_t minRequestMemory = std::uint64_t{4} << 20;
inline constexpr const char* replayBytesVariable = "WEBHOOK_SSE_REPLAY_BYTES";
inline constexpr const char* replayAgeVariable = "WEBHOOK_SSE_REPLAY_AGE";
inline constexpr const char* logFormatVariable = "WEBHOOK_SSE_LOG_FORMAT";
inline constexpr const char* topicsVariable = "WEBHOOK_SSE_TOPICS";

inline constexpr unsigned short defaultListenPort = 8081;

// Where the service listens: a host (an IP address or a name to resolve)
// and a port; no host means every local address, IPv4 and IPv6.
struct ListenAddress {
    std::string host;  // IPv6 without brackets
    unsigned short port = defaultListenPort;

    // As the start line names it: ":8081", "127.0.0.1:9000", "[::1]:9000".
    std::string text() const;
    bool operator==(const ListenAddress&) const = default;
};

struct Settings {
    ListenAddress listen;
    std::optional<ListenAddress> admin;   // none: no admin port
    AllowedOrigins eventsOrigins = AllowedOrigins::fixed(std::string(eventsAllowedOrigin));
    AllowedOrigins webhookOrigins = AllowedOrigins::fixed(std::string(webhookAllowedOrigin));
    TrustedProxies trustedProxies;        // none: the log names each connection's peer
    std::optional<RedisEndpoint> redis;   // none: no backplane
    std::optional<std::string> redisCa;   // a CA file for rediss://; none: the system's CAs
    std::optional<std::string> secret;    // none: every webhook is taken
    // What verifies the tokens /events asks for; null: every stream is opened.
    std::shared_ptr<const StreamKey> eventsKey;
    std::size_t retainedEvents = 0;       // events kept for replay; 0: replay off
    std::chrono::milliseconds streamStallTimeout = defaultStreamStallTimeout;
    std::size_t streamSendBuffer = defaultStreamSendBuffer;  // 0: the kernel's own
    RequestTimeouts timeouts;             // header, body and idle from the settings; the reply's built in
    std::uint64_t requestMemory = defaultRequestMemory;
    ReplayBounds replayBounds;            // what they hold at most besides their count
    LogFormat logFormat = LogFormat::plain;
    bool topics = false;                  // posts name topics and streams choose them
};

// The events key of WEBHOOK_SSE_EVENTS_KEY_FILE: the PEM public key the
// file at `path` holds, read now.
Result<std::shared_ptr<const StreamKey>> readEventsKeyFile(std::string_view path);

// Each value parsed alone; the failure says why, without the variable's name
// (the Redis URL's parser is parseRedisUrl, beside the backplane). One
// wording per kind: a value that is not a duration, a size or a whole number
// says so with examples; one out of its range names the range in the
// setting's own unit.
Result<ListenAddress> parseListenAddress(std::string_view text);
Result<AllowedOrigins> parseAllowedOrigins(std::string_view text);
// The number of events replay keeps, 0 (off) to maxRetainedEvents.
Result<std::size_t> parseRetainedEvents(std::string_view text);
// How long a stream's waiting write may have no byte taken: 1s to 2h (240 keep-alive periods).
Result<std::chrono::milliseconds> parseStreamStallTimeout(std::string_view text);
// A stream socket's send buffer: 0 (the kernel's own) or 4KiB to 64MiB.
Result<std::size_t> parseStreamSendBuffer(std::string_view text);
// A timeout, "1ms" to "24h"; 0 is refused (it would close every
// connection at once).
Result<std::chrono::milliseconds> parseTimeout(std::string_view text);
// The request memory budget, minRequestMemory or more.
Result<std::uint64_t> parseRequestMemory(std::string_view text);
// The bytes of the events replay keeps at most, above 0 ("65536", "64MiB").
Result<std::size_t> parseRetainedBytes(std::string_view text);
// The age past which replay drops an event, above 0 ("30s", "5m", "2h").
Result<std::chrono::milliseconds> parseRetainedAge(std::string_view text);
// The log's format: "plain" (each line with its time) or "journal" (with a
// syslog priority instead, for journald).
Result<LogFormat> parseLogFormat(std::string_view text);
// A switch: "0" (off) or "1" (on).
Result<bool> parseSwitch(std::string_view text);

// How a malformed value appears in its log line.
enum class ShownValue : unsigned char {
    asIs,       // escaped
    maskedUrl,  // a URL with what lies before its '@' masked
    hidden,     // not at all: a secret
};

// One setting: its variable, how its value is parsed into Settings, its
// default and its help. readSettings reads the rows in order, and a row may
// look at what the rows above it set; usageText lists them; a test holds
// README.md's Settings table and deploy/webhook-sse.default to them.
struct SettingRow {
    const char* variable = nullptr;
    Result<void> (*apply)(std::string_view value, Settings& settings) = nullptr;
    ShownValue shown = ShownValue::asIs;
    std::string defaultValue = {};  // the default as the variable would be set; empty when no value stands for it
    std::string defaultNote = {};   // what the default means, after the value or alone
    std::string help = {};          // for --help, without the default
};

// Every setting, in the order they are read and listed.
const std::vector<SettingRow>& settingRows();

// The default as --help and the README show it: "60s", ":8081, every local
// address", "no admin port".
std::string defaultText(const SettingRow& row);

// A variable's value as getenv gives it: null when unset.
using Getenv = std::function<const char*(const char*)>;

// Every setting, or the first malformed one as one log line naming the
// variable and why. A variable set but empty is malformed, not unset. The
// secret and a Redis password never appear in the text.
Result<Settings> readSettings(const Getenv& getenv);

// What the command line asks for before anything starts.
struct CommandLine {
    bool serve = true;     // no argument: run the service
    int exitCode = 0;      // otherwise: exit with this after printing
    std::string out;       // for standard output
    std::string err;       // for standard error
};

// `arguments` without the program name.
CommandLine parseCommandLine(const std::vector<std::string_view>& arguments);

// The text --help prints: how to run the service and every setting.
std::string usageText();

}  // namespace relay
