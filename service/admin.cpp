/*
 * Builds the table of fixed paths that answers monitoring requests. Each handler first checks the
 * method, then fills the exchange's response in place and finishes without suspending. The metrics
 * and readiness handlers share one immutable copy of the callbacks and call them anew on each
 * accepted request.
 */
#include "service/admin.hpp"

#include <memory>

#include <boost/beast/http/field.hpp>
#include <boost/beast/http/status.hpp>

#include "http/error_reply.hpp"

namespace relay {

namespace asio = boost::asio;
namespace http = boost::beast::http;

namespace {

constexpr const char* metricsContentType = "text/plain; version=0.0.4; charset=utf-8";

// Replies of the admin port are read by probes and scrapers, never cached.
void reply(Response& response, http::status status, const char* contentType, std::string body) {
    response.result(status);
    response.set(http::field::content_type, contentType);
    response.set(http::field::cache_control, "no-store");
    response.body() = std::move(body);
}

// False means the 405 is already in the response, so the caller must finish without writing
// another reply.
bool readsOnly(Exchange& exchange) {
    if (exchange.verb() == http::verb::get || exchange.verb() == http::verb::head) return true;
    writeErrorReply(exchange.response(), http::status::method_not_allowed, "Method not allowed");
    // HTTP requires a 405 to list the methods the resource does accept.
    exchange.response().set(http::field::allow, "GET, HEAD");
    return false;
}

}  // namespace

RouteTable adminRoutes(AdminSources sources) {
    // A lambda coroutine reads its captures from the closure, not from its own frame, so the table
    // must live until every running handler has finished.
    auto shared = std::make_shared<const AdminSources>(std::move(sources));
    RouteTable routes;
    routes.add("/metrics", [shared](Exchange& exchange) -> asio::awaitable<void> {
        if (readsOnly(exchange)) reply(exchange.response(), http::status::ok, metricsContentType, shared->metrics());
        co_return;
    });
    routes.add("/ready", [shared](Exchange& exchange) -> asio::awaitable<void> {
        if (!readsOnly(exchange)) co_return;
        // Asked only after the method check, so a POST gets 405 without running the readiness
        // callback.
        Result<> ready = shared->ready();
        if (ready)
            reply(exchange.response(), http::status::ok, "text/plain; charset=utf-8", "ready\n");
        else
            reply(exchange.response(), http::status::service_unavailable, "text/plain; charset=utf-8",
                  "not ready: " + ready.error().text() + "\n");
    });
    routes.add("/live", [](Exchange& exchange) -> asio::awaitable<void> {
        if (readsOnly(exchange)) reply(exchange.response(), http::status::ok, "text/plain; charset=utf-8", "OK\n");
        co_return;
    });
    return routes;
}

}  // namespace relay
