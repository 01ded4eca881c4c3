// The process entry: reads the one setting, builds the service with one
// event loop per usable CPU, announces itself and serves HTTP on port 8081
// until the listening socket fails or the process is killed. The port and
// the keep-alive period are set here; every other constant is named beside
// the code it governs.
#include <chrono>
#include <cstdlib>
#include <string>

#include "base/cpu_count.hpp"
#include "base/log.hpp"
#include "service/backplane_setting.hpp"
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
