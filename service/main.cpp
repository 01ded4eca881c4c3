// The process entry: reads the command line and the settings, builds the
// service with one event loop per usable CPU, announces itself and serves
// HTTP where the settings say until the listening socket fails or the
// process is killed. The keep-alive period is set here; the settings and
// their defaults are in service/settings.hpp, every other constant beside
// the code it governs.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/cpu_count.hpp"
#include "base/log.hpp"
#include "service/exit_policy.hpp"
#include "service/service.hpp"
#include "service/settings.hpp"

namespace {

constexpr std::chrono::seconds keepAlivePeriod{30};

void print(std::FILE* to, const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), to);
    std::fflush(to);
}

// The backplane's endpoint, if Redis is set. What this build's backplane
// cannot honour yet stops the start rather than being ignored.
relay::Result<std::optional<relay::RedisEndpoint>> backplaneEndpoint(const relay::Settings& settings) {
    if (!settings.redis) return std::optional<relay::RedisEndpoint>();
    const relay::RedisUrl& redis = *settings.redis;
    std::string unsupported = redis.tls                ? "rediss://"
                              : !redis.password.empty() ? "a user or password"
                              : redis.database != 0     ? "a database"
                                                        : "";
    if (!unsupported.empty())
        return relay::fail(std::string(relay::redisUrlVariable) + ": " + unsupported + " is not supported yet");
    return std::optional<relay::RedisEndpoint>(redis.endpoint);
}

}  // namespace

int main(int argc, char** argv) {
    using namespace relay;
    CommandLine line = parseCommandLine(std::vector<std::string_view>(argv + 1, argv + argc));
    if (!line.serve) {
        print(stdout, line.out);
        print(stderr, line.err);
        return line.exitCode;
    }
    Result<Settings> settings = readSettings([](const char* name) -> const char* { return std::getenv(name); });
    if (!settings) {
        logLine(settings.error().text());
        return 1;
    }
    Result<std::optional<RedisEndpoint>> backplane = backplaneEndpoint(*settings);
    if (!backplane) {
        logLine(backplane.error().text());
        return 1;
    }
    // One event loop per CPU this process may use.
    Service service({.host = settings->listen.host,
                     .port = settings->listen.port,
                     .keepAlivePeriod = keepAlivePeriod,
                     .loopCount = usableCpuCount(),
                     .backplane = *backplane,
                     .backplanePauses = defaultRetryPauses,
                     .access = {.eventsOrigins = settings->eventsOrigins,
                                .webhook = {.origins = settings->webhookOrigins, .secret = settings->secret}}});

    logLine("Webhook SSE server starting on " + settings->listen.text());

    if (Result<> listening = service.listen(); !listening) {
        logLine(listening.error().text());
        return 1;
    }
    serveUntilListeningFails(service);
}
