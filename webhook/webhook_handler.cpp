#include "webhook/webhook_handler.hpp"

#include <chrono>

#include <boost/beast/http/field.hpp>
#include <boost/beast/http/status.hpp>

#include "http/error_reply.hpp"
#include "http/fixed_reply.hpp"
#include "base/log.hpp"
#include "webhook/payload.hpp"
#include "webhook/result_event.hpp"

namespace relay {

namespace asio = boost::asio;
namespace http = boost::beast::http;

namespace {

// Every reply of the webhook carries these.
void setCorsFields(Response& response) {
    response.set(http::field::access_control_allow_origin, webhookAllowedOrigin);
    response.set(http::field::access_control_allow_methods, "POST, OPTIONS");
    response.set(http::field::access_control_allow_headers, "Content-Type");
}

Response acceptedReply() {
    Response response;
    setCorsFields(response);
    response.result(http::status::ok);
    response.set(http::field::content_type, "text/plain; charset=utf-8");
    response.body() = "OK";
    return response;
}

}  // namespace

asio::awaitable<void> webhookHandler(Exchange& exchange, EventPublisher& publisher) {
    static const FixedReply accepted(acceptedReply());
    // Every other reply is built here, with the same CORS fields.
    auto refuse = [&exchange](http::status status, std::string_view text) {
        Response& response = exchange.response();
        setCorsFields(response);
        writeErrorReply(response, status, text);
    };

    if (exchange.method() == "OPTIONS") {
        setCorsFields(exchange.response());
        exchange.response().result(http::status::no_content);
        co_return;
    }
    if (exchange.method() != "POST") {
        refuse(http::status::method_not_allowed, "Method not allowed");
        co_return;
    }

    // Everything that came from the caller is escaped before it reaches the
    // log, so that no field can forge or split a log line.
    Result<std::string> body = co_await exchange.readBody(maxWebhookBodyBytes);
    if (!body) {
        logPrintf("Error reading webhook body: %s", escapeForLog(body.error().text()).c_str());
        refuse(http::status::bad_request, "Bad request");
        co_return;
    }
    Result<WebhookPayload> payload = decodeWebhookPayload(*body);
    if (!payload) {
        logPrintf("Error parsing webhook JSON: %s", escapeForLog(payload.error().text()).c_str());
        refuse(http::status::bad_request, "Bad request");
        co_return;
    }

    logPrintf("Received webhook: status=%s, url=%s, took=%s", escapeForLog(payload->status).c_str(),
              escapeForLog(payload->url).c_str(), escapeForLog(payload->took).c_str());
    std::string jsonMessage = buildResultEvent(*payload, std::chrono::system_clock::now());
    Result<> published = co_await publisher.publish(std::move(jsonMessage));
    if (!published) {
        // No 200 for an event that no stream may ever see.
        logPrintf("Error publishing webhook: %s", escapeForLog(published.error().text()).c_str());
        refuse(http::status::service_unavailable, "Service unavailable");
        co_return;
    }

    exchange.replyWith(accepted);
}

}  // namespace relay
