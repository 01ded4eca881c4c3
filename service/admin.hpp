#pragma once
// The admin port's routes, served only on the address WEBHOOK_SSE_ADMIN_LISTEN
// names and never on the public port: /metrics (the Prometheus text
// format), /ready (200 once the service can take webhooks and deliver them,
// 503 with the reason otherwise) and /live (200 while the process answers).
#include <functional>
#include <string>

#include "base/result.hpp"
#include "http/route_table.hpp"

namespace relay {

struct AdminSources {
    std::function<std::string()> metrics;  // the exposition, made at each scrape
    std::function<Result<>()> ready;       // the failure's text is the reason
};

// GET and HEAD only; other methods get 405. The sources must outlive the table.
RouteTable adminRoutes(AdminSources sources);

}  // namespace relay
