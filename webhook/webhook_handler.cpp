#include "webhook/webhook_handler.hpp"

#include <boost/beast/http/field.hpp>
#include <boost/beast/http/status.hpp>

#include "http/error_reply.hpp"
#include "http/fixed_reply.hpp"
#include "base/log.hpp"
#include "http/topic.hpp"
#include "webhook/delivery_id.hpp"
#include "webhook/payload.hpp"
#include "webhook/result_event.hpp"
#include "webhook/signature.hpp"

namespace relay {

namespace asio = boost::asio;
namespace http = boost::beast::http;

namespace {

// Refusals that any caller can cause as often as it likes, and failures
// that every post meets while the backplane is down: a line a second each,
// with the count of the others. An accepted post and a body that is not a
// payload keep their one line each.
LogLimiter unauthorizedLines("Unauthorized webhook", LogLevel::warning);
LogLimiter bodyReadLines("Error reading webhook body");
LogLimiter publishLines("Error publishing webhook", LogLevel::warning);
LogLimiter topicLines("Bad webhook topic");

// Every reply of the webhook carries these: the origin that may read it,
// and what a page may send (with a secret, the proof travels in a header).
void setCorsFields(Response& response, const WebhookAccess& access, std::string_view requestOrigin) {
    applyAllowedOrigin(response, access.origins, requestOrigin);
    response.set(http::field::access_control_allow_methods, "POST, OPTIONS");
    response.set(http::field::access_control_allow_headers,
                 access.secret ? "Content-Type, Authorization, X-Hub-Signature-256" : "Content-Type");
}

Response acceptedReply(const WebhookAccess& access, std::string_view requestOrigin) {
    Response response;
    setCorsFields(response, access, requestOrigin);
    response.result(http::status::ok);
    response.set(http::field::content_type, "text/plain; charset=utf-8");
    response.body() = "OK";
    return response;
}

// With a secret, the POST's proof; the reply and the log line when it fails.
template <class Refuse>
bool refusedUnproven(Exchange& exchange, const WebhookAccess& access, std::string_view body, Refuse refuse) {
    WebhookCredentials credentials{.hubSignature = exchange.hubSignature(),
                                   .authorization = exchange.authorization(),
                                   .hubSignatureRepeated = exchange.hubSignatureFields() > 1,
                                   .authorizationRepeated = exchange.authorizationFields() > 1};
    Result<> verdict = verifyWebhook(*access.secret, body, credentials);
    if (verdict) return false;
    logLimited(unauthorizedLines, "Unauthorized webhook from %s: %s", exchange.caller(access.trustedProxies).c_str(),
               escapeForLog(verdict.error().text()).c_str());
    refuse(http::status::unauthorized, "Unauthorized");
    return true;
}

// The line of an accepted post, built in a buffer this thread reuses; one
// that grew for a very long line is let go.
void logReceived(const WebhookPayload& payload) {
    constexpr std::size_t keptCapacity = 4096;
    thread_local std::string line;
    line.assign("Received webhook: status=");
    appendEscapedForLog(line, payload.status);
    line.append(", url=");
    appendEscapedForLog(line, payload.url);
    line.append(", took=");
    appendEscapedForLog(line, payload.took);
    logLine(line);
    if (line.capacity() > keptCapacity) std::string().swap(line);
}

}  // namespace

WebhookAccess webhookAccess(AllowedOrigins origins, std::optional<std::string> secret,
                            TrustedProxies trustedProxies) {
    WebhookAccess access{.origins = std::move(origins),
                         .secret = std::move(secret),
                         .accepted = nullptr,
                         .trustedProxies = std::move(trustedProxies)};
    // Unless the reply names the request's own Origin, its bytes are the
    // same for every accepted post.
    if (!access.origins.variesByOrigin()) access.accepted = std::make_shared<const FixedReply>(acceptedReply(access, ""));
    return access;
}

asio::awaitable<void> webhookHandler(Exchange& exchange, EventPublisher& publisher, const WebhookAccess& access) {
    // Every other reply is built here, with the same CORS fields.
    auto refuse = [&exchange, &access](http::status status, std::string_view text) {
        Response& response = exchange.response();
        setCorsFields(response, access, exchange.origin());
        writeErrorReply(response, status, text);
    };

    if (exchange.method() == "OPTIONS") {
        setCorsFields(exchange.response(), access, exchange.origin());
        exchange.response().result(http::status::no_content);
        co_return;
    }
    if (exchange.method() != "POST") {
        refuse(http::status::method_not_allowed, "Method not allowed");
        co_return;
    }

    // Everything that came from the caller is escaped before it reaches the
    // log, so that no field can forge or split a log line.
    std::string topic;
    if (access.topics) {
        Result<std::string> named = postTopic(exchange.target());
        if (!named) {
            logLimited(topicLines, "Bad webhook topic: %s", escapeForLog(named.error().text()).c_str());
            refuse(http::status::bad_request, "Bad request");
            co_return;
        }
        topic = std::move(*named);
    }
    Result<std::string_view> body = co_await exchange.readBody(maxWebhookBodyBytes);
    if (!body) {
        // A body cut off by its deadline or for memory is counted, not logged.
        if (!exchange.cutOff())
            logLimited(bodyReadLines, "Error reading webhook body: %s", escapeForLog(body.error().text()).c_str());
        refuse(http::status::bad_request, "Bad request");
        co_return;
    }
    // Before decoding: nothing of an unproven body is looked at.
    if (access.secret && refusedUnproven(exchange, access, *body, refuse)) co_return;
    Result<WebhookPayload> payload = decodeWebhookPayload(*body);
    if (!payload) {
        logPrintf("Error parsing webhook JSON: %s", escapeForLog(payload.error().text()).c_str());
        refuse(http::status::bad_request, "Bad request");
        co_return;
    }

    logReceived(*payload);
    std::string jsonMessage = buildResultEvent(*payload, topic);
    // Only now, authorised and decoded, does a post's id count.
    std::optional<DeliveryId> delivery = deliveryId(exchange.deliveryIdFields());
    std::string idText(delivery ? delivery->id : std::string_view());
    Result<Publication> published = co_await publisher.publish(std::move(jsonMessage), std::move(idText));
    if (!published) {
        // No 200 for an event that no stream may ever see.
        logLimited(publishLines, "Error publishing webhook: %s", escapeForLog(published.error().text()).c_str());
        refuse(http::status::service_unavailable, "Service unavailable");
        co_return;
    }
    // Answered as taken: the sender sent again what was taken before (its
    // earlier reply was a 503 or never came). The id is visible ASCII.
    if (*published == Publication::duplicate && delivery)
        logPrintf("Duplicate webhook: %.*s %.*s was taken before; not broadcast again",
                  static_cast<int>(delivery->field.size()), delivery->field.data(),
                  static_cast<int>(delivery->id.size()), delivery->id.data());

    if (access.accepted) {
        exchange.replyWith(*access.accepted);
    } else {
        exchange.response() = acceptedReply(access, exchange.origin());
    }
}

}  // namespace relay
