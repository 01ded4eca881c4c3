#include "webhook/webhook_handler.hpp"

#include <chrono>

#include <boost/beast/http/field.hpp>
#include <boost/beast/http/status.hpp>

#include "http/error_reply.hpp"
#include "base/log.hpp"
#include "webhook/payload.hpp"
#include "webhook/result_event.hpp"

namespace relay {

namespace asio = boost::asio;
namespace http = boost::beast::http;

asio::awaitable<void> webhookHandler(Exchange& exchange, EventPublisher& publisher) {
    Response& response = exchange.response();
    response.set(http::field::access_control_allow_origin, webhookAllowedOrigin);
    response.set(http::field::access_control_allow_methods, "POST, OPTIONS");
    response.set(http::field::access_control_allow_headers, "Content-Type");

    if (exchange.method() == "OPTIONS") {
        response.result(http::status::no_content);
        co_return;
    }
    if (exchange.method() != "POST") {
        writeErrorReply(response, http::status::method_not_allowed, "Method not allowed");
        co_return;
    }

    // Everything that came from the caller is escaped before it reaches the
    // log, so that no field can forge or split a log line.
    Result<std::string> body = co_await exchange.readBody(maxWebhookBodyBytes);
    if (!body) {
        logPrintf("Error reading webhook body: %s", escapeForLog(body.error().text()).c_str());
        writeErrorReply(response, http::status::bad_request, "Bad request");
        co_return;
    }
    Result<WebhookPayload> payload = decodeWebhookPayload(*body);
    if (!payload) {
        logPrintf("Error parsing webhook JSON: %s", escapeForLog(payload.error().text()).c_str());
        writeErrorReply(response, http::status::bad_request, "Bad request");
        co_return;
    }

    logPrintf("Received webhook: status=%s, url=%s, took=%s", escapeForLog(payload->status).c_str(),
              escapeForLog(payload->url).c_str(), escapeForLog(payload->took).c_str());
    std::string jsonMessage = buildResultEvent(*payload, std::chrono::system_clock::now());
    Result<> published = co_await publisher.publish(std::move(jsonMessage));
    if (!published) {
        // No 200 for an event that no stream may ever see.
        logPrintf("Error publishing webhook: %s", escapeForLog(published.error().text()).c_str());
        writeErrorReply(response, http::status::service_unavailable, "Service unavailable");
        co_return;
    }

    response.result(http::status::ok);
    response.set(http::field::content_type, "text/plain; charset=utf-8");
    response.body() = "OK";
}

}  // namespace relay
