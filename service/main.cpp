// The process entry: reads the command line and the settings, builds the
// service with one event loop per usable CPU, announces itself and serves
// HTTP where the settings say until SIGTERM or SIGINT stops it
// (serve_until_stopped.hpp) or the listening socket fails. The keep-alive
// period is set here; the settings and their defaults are in service/settings.hpp,
// every other constant beside the code it governs.
#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "backplane/redis_transport.hpp"
#include "base/cpu_count.hpp"
#include "base/log.hpp"
#include "service/serve_until_stopped.hpp"
#include "service/service.hpp"
#include "service/settings.hpp"

namespace {

constexpr std::chrono::seconds keepAlivePeriod{30};

// Buffers this large (long request heads, large bodies) are mapped on their
// own and unmapped when freed. Left to itself, glibc raises this threshold
// as such buffers are freed and then keeps the next ones in its arenas, so
// the request memory budget would bound what requests hold but not the
// resident memory: 2,000 clients holding 1 MB heads kept 406 MiB resident
// under the 256 MiB budget, and 267 MiB with the threshold fixed.
constexpr int largeAllocation = 256 * 1024;

void print(std::FILE* to, const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), to);
    std::fflush(to);
}

// What verifies a rediss:// backplane's server: made before anything
// listens, so that an unreadable CA file stops the start as a malformed
// setting does.
relay::Result<std::shared_ptr<boost::asio::ssl::context>> backplaneTls(const relay::Settings& settings) {
    if (!settings.redis || !settings.redis->tls) return std::shared_ptr<boost::asio::ssl::context>();
    auto tls = relay::makeRedisTlsContext(settings.redisCa);
    if (!tls) return relay::fail(std::string(relay::redisCaVariable) + ": " + tls.error().text());
    return std::move(*tls);
}

}  // namespace

int main(int argc, char** argv) {
    using namespace relay;
    ::mallopt(M_MMAP_THRESHOLD, largeAllocation);
    CommandLine line = parseCommandLine(std::vector<std::string_view>(argv + 1, argv + argc));
    if (!line.serve) {
        print(stdout, line.out);
        print(stderr, line.err);
        return line.exitCode;
    }
    // From here on no thread that logs waits for standard error; what is
    // buffered is written at every return of main and every exit.
    // The log's format first, so that a malformed setting is logged in it too.
    if (const char* format = std::getenv(logFormatVariable))
        if (Result<LogFormat> parsed = parseLogFormat(format)) setLogFormat(*parsed);
    LogWriter logWriter;
    Result<Settings> settings = readSettings([](const char* name) -> const char* { return std::getenv(name); });
    if (!settings) {
        logLine(LogLevel::error, settings.error().text());
        return 1;
    }
    Result<std::shared_ptr<boost::asio::ssl::context>> tls = backplaneTls(*settings);
    if (!tls) {
        logLine(LogLevel::error, tls.error().text());
        return 1;
    }
    // One event loop per CPU this process may use.
    Service service({.host = settings->listen.host,
                     .port = settings->listen.port,
                     .keepAlivePeriod = keepAlivePeriod,
                     .loopCount = usableCpuCount(),
                     .backplane = settings->redis,
                     .backplaneTls = std::move(*tls),
                     .backplanePauses = defaultRetryPauses,
                     .access = {.eventsOrigins = settings->eventsOrigins,
                                .webhook = webhookAccess(settings->webhookOrigins, settings->secret,
                                                         settings->trustedProxies),
                                .eventsKey = settings->eventsKey},
                     .admin = settings->admin,
                     .retainedEvents = settings->retainedEvents,
                     .streamLimits = {.stallTimeout = settings->streamStallTimeout,
                                      .sendBuffer = settings->streamSendBuffer},
                     .timeouts = settings->timeouts,
                     .requestMemory = settings->requestMemory,

                     .stallLimit = brokerStallLimit,
                     .replayBounds = settings->replayBounds,
                     .topics = settings->topics});

    logLine("Webhook SSE server starting on " + settings->listen.text());

    if (Result<> listening = service.listen(); !listening) {
        logLine(LogLevel::error, listening.error().text());
        return 1;
    }
    if (HttpServer* admin = service.adminServer()) logLine("Admin port on " + admin->boundAddress());
    return serveUntilStopped(service);
}
