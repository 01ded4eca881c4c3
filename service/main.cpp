// The process entry: creates the one broker, registers the routes, announces
// itself and serves HTTP on port 8081 until the process is killed. The port
// and the keep-alive period are set here; the other constants are named
// beside the code they govern: eventsAllowedOrigin (broker/event_stream.hpp),
// messageQueueCapacity (broker/sse_broker.hpp), webhookAllowedOrigin and
// maxWebhookBodyBytes (webhook/webhook_handler.hpp), maxHeaderBytes
// (common/http_connection.hpp).
#include <chrono>

#include "common/log.hpp"
#include "service/cpu_count.hpp"
#include "service/service_runtime.hpp"

namespace {

constexpr unsigned short listenPort = 8081;
constexpr std::chrono::seconds keepAlivePeriod{30};

}  // namespace

int main() {
    using namespace relay;
    // One event loop per CPU this process may use.
    ServiceRuntime service(listenPort, keepAlivePeriod, usableCpuCount());

    logLine("Webhook SSE server starting on :8081");

    if (auto failure = service.listen()) {
        logLine(*failure);
        return 1;
    }
    service.run();
}
