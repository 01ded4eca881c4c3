// The process entry: creates the one broker, registers the routes, announces
// itself and serves HTTP on port 8081 until the process is killed. The port,
// the keep-alive period and the backplane's reconnect pauses are set here;
// the other constants are named beside the code they govern:
// eventsAllowedOrigin (broker/event_stream.hpp), messageQueueCapacity
// (broker/sse_broker.hpp), backplaneChannel (broker/redis_backplane.hpp),
// webhookAllowedOrigin and maxWebhookBodyBytes (webhook/webhook_handler.hpp),
// maxHeaderBytes (common/http_connection.hpp).
#include <chrono>
#include <cstdlib>
#include <string>

#include "base/log.hpp"
#include "service/backplane_setting.hpp"
#include "base/cpu_count.hpp"
#include "service/exit_policy.hpp"
#include "service/service.hpp"

namespace {

constexpr unsigned short listenPort = 8081;
constexpr std::chrono::seconds keepAlivePeriod{30};

}  // namespace

int main() {
    using namespace relay;
    Result<std::optional<RedisEndpoint>> backplane = readBackplaneSetting(std::getenv(backplaneVariable));
    if (!backplane) {
        logLine(backplane.error().text());
        return 1;
    }
    // One event loop per CPU this process may use.
    Service service({.port = listenPort,
                     .keepAlivePeriod = keepAlivePeriod,
                     .loopCount = usableCpuCount(),
                     .backplane = *backplane,
                     .backplanePauses = defaultRetryPauses});

    logLine("Webhook SSE server starting on :" + std::to_string(listenPort));

    if (Result<> listening = service.listen(); !listening) {
        logLine(listening.error().text());
        return 1;
    }
    serveUntilListeningFails(service);
}
