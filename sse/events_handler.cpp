#include "sse/events_handler.hpp"

#include <optional>
#include <string>
#include <vector>

#include <boost/beast/http/field.hpp>
#include <boost/beast/http/status.hpp>

#include "base/log.hpp"
#include "http/error_reply.hpp"
#include "http/query.hpp"

namespace relay {

namespace http = boost::beast::http;

namespace {

// Who a refusal's line names: the forwarded sender behind a trusted proxy,
// else the connection's peer.
std::string callerOf(const Exchange& exchange, const TrustedProxies* trustedProxies) {
    return trustedProxies ? exchange.caller(*trustedProxies) : exchange.peer();
}

// A stranger can send these as often as it likes.
LogLimiter unauthorizedLines("Unauthorized stream");

// The grant of the token the request presents, or the refusal: the 401 and
// its log line.
Result<StreamGrant> grantOf(Exchange& exchange, const StreamKey& key, const TrustedProxies* trustedProxies) {
    Result<std::string> token = presentedToken({.authorization = exchange.authorization(),
                                                .authorizationFields = exchange.authorizationFields(),
                                                .cookie = exchange.cookie(),
                                                .target = exchange.target()});
    Result<StreamGrant> grant = !token          ? Result<StreamGrant>(token.error())
                                : token->empty() ? Result<StreamGrant>(fail("no token"))
                                                 : verifyStreamToken(key, *token, std::chrono::system_clock::now());
    if (grant) return grant;
    std::string caller = callerOf(exchange, trustedProxies);
    logLimited(unauthorizedLines, "Unauthorized stream from %s: %s", caller.c_str(),
               escapeForLog(grant.error().text()).c_str());
    // A request that sent no token at all is told only that one is needed.
    exchange.response().set(http::field::www_authenticate,
                            token && token->empty() ? "Bearer" : "Bearer error=\"invalid_token\"");
    writeErrorReply(exchange.response(), http::status::unauthorized, "Unauthorized");
    return grant;
}

// Any client can send bad selectors on every request.
LogLimiter selectorLines("events: bad topic selectors");

// A holder of a good token can ask for topics outside it as often as it likes.
LogLimiter forbiddenLines("Forbidden stream");

// The selectors a token's `claimed` topics let the stream read, or the
// refusal: the 403 and its line. With topics off the claim cannot be kept,
// and a stream of every topic would give the holder more than its token
// grants, so it is refused too.
Result<std::vector<TopicSelector>> allowedSelectors(Exchange& exchange, const std::vector<TopicSelector>& claimed,
                                                    std::vector<TopicSelector> asked, bool topics,
                                                    const TrustedProxies* trustedProxies) {
    Result<std::vector<TopicSelector>> allowed =
        topics ? claimedSelectors(claimed, std::move(asked))
               : Result<std::vector<TopicSelector>>(fail("the token limits its topics, and topics are off"));
    if (allowed) return allowed;
    std::string caller = callerOf(exchange, trustedProxies);
    logLimited(forbiddenLines, "Forbidden stream from %s: %s", caller.c_str(),
               escapeForLog(allowed.error().text()).c_str());
    writeErrorReply(exchange.response(), http::status::forbidden, "Forbidden");
    return allowed;
}

}  // namespace

std::string lastEventIdOf(std::string_view header, std::string_view target) {
    if (!header.empty()) return std::string(header);
    return firstQueryValue(target, "lastEventId").value_or(std::string());
}

boost::asio::awaitable<void> eventsHandler(SseBroker& broker, Exchange& exchange, const AllowedOrigins& origins,
                                           DescriptorReserve* descriptors, StreamAccess access) {
    Response& response = exchange.response();
    // Counted, not logged: a crowd of refusals would be a crowd of lines.
    if (descriptors && descriptors->refuse()) {
        applyAllowedOrigin(response, origins, exchange.origin());
        writeErrorReply(response, http::status::service_unavailable, "Service unavailable");
        exchange.closeAfterReply();
        co_return;
    }
    // Checked once the stream could be had: a refusal for descriptors costs
    // no signature check.
    StreamEnd endsAt = streamNeverEnds;
    std::optional<std::vector<TopicSelector>> claimed;
    if (access.key) {
        Result<StreamGrant> grant = grantOf(exchange, *access.key, access.trustedProxies);
        if (!grant) {
            applyAllowedOrigin(response, origins, exchange.origin());
            co_return;
        }
        endsAt = grant->endsAt;
        claimed = std::move(grant->topics);
    }
    std::vector<TopicSelector> selectors;
    if (broker.topics()) {
        Result<std::vector<TopicSelector>> chosen = streamSelectors(exchange.target());
        if (!chosen) {
            logLimited(selectorLines, "events: bad topic selectors: %s", escapeForLog(chosen.error().text()).c_str());
            applyAllowedOrigin(response, origins, exchange.origin());
            writeErrorReply(response, http::status::bad_request, "Bad request");
            co_return;
        }
        selectors = std::move(*chosen);
    }
    if (claimed) {
        Result<std::vector<TopicSelector>> allowed =
            allowedSelectors(exchange, *claimed, std::move(selectors), broker.topics(), access.trustedProxies);
        if (!allowed) {
            applyAllowedOrigin(response, origins, exchange.origin());
            co_return;
        }
        selectors = std::move(*allowed);
    }
    response.set(http::field::content_type, "text/event-stream");
    response.set(http::field::cache_control, "no-cache");
    response.set(http::field::connection, "keep-alive");
    applyAllowedOrigin(response, origins, exchange.origin());
    // Every reply of this server can be flushed, so there is no
    // "Streaming not supported" case to answer.
    std::string lastEventId;
    if (broker.replaying()) lastEventId = lastEventIdOf(exchange.lastEventId(), exchange.target());
    if (Result<void> opened = broker.openStream(exchange.detachStream(), lastEventId, std::move(selectors), endsAt);
        !opened)
        logPrintf(LogLevel::error, "events: %s", opened.error().text().c_str());
    co_return;
}

}  // namespace relay
