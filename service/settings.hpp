#pragma once
// The service's settings, all from the environment and all optional: with
// none set, the service listens on port 8081 on every address, names its two
// built-in origins, runs without Redis and takes every webhook. Also the
// command line, which only asks for help or the version.
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backplane/redis_url.hpp"
#include "base/result.hpp"
#include "http/allowed_origins.hpp"
#include "sse/events_handler.hpp"
#include "sse/replay_window.hpp"
#include "webhook/webhook_handler.hpp"

namespace relay {

inline constexpr const char* listenVariable = "WEBHOOK_SSE_LISTEN";
inline constexpr const char* eventsOriginsVariable = "WEBHOOK_SSE_EVENTS_ORIGINS";
inline constexpr const char* webhookOriginsVariable = "WEBHOOK_SSE_WEBHOOK_ORIGINS";
inline constexpr const char* redisUrlVariable = "WEBHOOK_SSE_REDIS_URL";
inline constexpr const char* redisCaVariable = "WEBHOOK_SSE_REDIS_CA";
inline constexpr const char* secretVariable = "WEBHOOK_SSE_SECRET";
inline constexpr const char* adminListenVariable = "WEBHOOK_SSE_ADMIN_LISTEN";
inline constexpr const char* replayVariable = "WEBHOOK_SSE_REPLAY";
inline constexpr const char* replayBytesVariable = "WEBHOOK_SSE_REPLAY_BYTES";
inline constexpr const char* replayAgeVariable = "WEBHOOK_SSE_REPLAY_AGE";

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
    std::optional<RedisEndpoint> redis;   // none: no backplane
    std::optional<std::string> redisCa;   // a CA file for rediss://; none: the system's CAs
    std::optional<std::string> secret;    // none: every webhook is taken
    std::size_t retainedEvents = 0;       // events kept for replay; 0: replay off
    ReplayBounds replayBounds;            // what they hold at most besides their count
};

// Each value parsed alone; the failure says why, without the variable's name
// (the Redis URL's parser is parseRedisUrl, beside the backplane).
Result<ListenAddress> parseListenAddress(std::string_view text);
Result<AllowedOrigins> parseAllowedOrigins(std::string_view text);
// The number of events replay keeps, 0 (off) to maxRetainedEvents.
Result<std::size_t> parseRetainedEvents(std::string_view text);
// The bytes of the events replay keeps at most, above 0 ("65536", "64MiB").
Result<std::size_t> parseRetainedBytes(std::string_view text);
// The age past which replay drops an event, above 0 ("30s", "5m", "2h").
Result<std::chrono::milliseconds> parseRetainedAge(std::string_view text);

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
