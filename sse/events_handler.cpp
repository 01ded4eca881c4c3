#include "sse/events_handler.hpp"

#include <boost/beast/http/field.hpp>

#include "base/log.hpp"

namespace relay {

namespace http = boost::beast::http;

boost::asio::awaitable<void> eventsHandler(SseBroker& broker, Exchange& exchange, const AllowedOrigins& origins) {
    Response& response = exchange.response();
    response.set(http::field::content_type, "text/event-stream");
    response.set(http::field::cache_control, "no-cache");
    response.set(http::field::connection, "keep-alive");
    applyAllowedOrigin(response, origins, exchange.origin());
    // Every reply of this server can be flushed, so there is no
    // "Streaming not supported" case to answer.
    if (Result<void> opened = broker.openStream(exchange.detachStream()); !opened)
        logPrintf("events: %s", opened.error().text().c_str());
    co_return;
}

}  // namespace relay
