#include "webhook/webhook_handler.hpp"

#include <chrono>

#include <boost/beast/http/field.hpp>
#include <boost/beast/http/status.hpp>

#include "http/error_reply.hpp"
#include "base/log.hpp"
#include "webhook/payload.hpp"
#include "webhook/result_event.hpp"
#include "webhook/signature.hpp"

namespace relay {

namespace asio = boost::asio;
namespace http = boost::beast::http;

namespace {

// With a secret, the POST's proof; the reply and the log line when it fails.
bool refusedUnproven(Exchange& exchange, const std::string& secret, std::string_view body) {
    WebhookCredentials credentials{.hubSignature = exchange.hubSignature(), .authorization = exchange.authorization()};
    Result<> verdict = verifyWebhook(secret, body, credentials);
    if (verdict) return false;
    logPrintf("Unauthorized webhook from %s: %s", exchange.peer().c_str(), verdict.error().text().c_str());
    writeErrorReply(exchange.response(), http::status::unauthorized, "Unauthorized");
    return true;
}

}  // namespace

asio::awaitable<void> webhookHandler(Exchange& exchange, EventPublisher& publisher, const WebhookAccess& access) {
    Response& response = exchange.response();
    applyAllowedOrigin(response, access.origins, exchange.origin());
    response.set(http::field::access_control_allow_methods, "POST, OPTIONS");
    // A page that posts with a secret sends it in one of these.
    response.set(http::field::access_control_allow_headers,
                 access.secret ? "Content-Type, Authorization, X-Hub-Signature-256" : "Content-Type");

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
    // Before decoding: nothing of an unproven body is looked at.
    if (access.secret && refusedUnproven(exchange, *access.secret, *body)) co_return;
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
