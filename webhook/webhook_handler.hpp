#pragma once
// The /webhook endpoint: a posted result is decoded, logged and handed, as
// its result event, to the publisher the service gives it.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "http/allowed_origins.hpp"
#include "http/exchange.hpp"
#include "http/fixed_reply.hpp"
#include "webhook/event_publisher.hpp"

namespace relay {

// The browser origin whose pages may post results unless the service is
// told otherwise.
inline constexpr std::string_view webhookAllowedOrigin = "https://results.example.org";

// Which browser origins may post, and who may post at all.
struct WebhookAccess {
    AllowedOrigins origins;
    // With a secret, a POST is taken only when signed with it or bearing it
    // (webhook/signature.hpp); without one, every POST is.
    std::optional<std::string> secret;
    // The accepted reply, prepared once when its bytes are the same for
    // every request (origins that do not vary); null otherwise.
    std::shared_ptr<const FixedReply> accepted;
    // The proxies whose X-Forwarded-For names the caller in the log.
    TrustedProxies trustedProxies;
    // With topics on, a post names its topic (`?topic=`, http/topic.hpp),
    // and its event carries it; off, the query is not looked at.
    bool topics = false;
};

// The access for `origins` and `secret`, with its accepted reply prepared.
WebhookAccess webhookAccess(AllowedOrigins origins, std::optional<std::string> secret,
                            TrustedProxies trustedProxies = {});

// Larger bodies are refused unread, as a read failure.
inline constexpr std::size_t maxWebhookBodyBytes = 1024 * 1024;

// The /webhook handler: decodes a posted result, logs it and hands its
// result event to `publisher` with the post's delivery id, answering 200
// once the publisher has taken it (or had taken the same delivery before)
// and 503 when it could not, and 401 to a POST that `access` refuses;
// answers cross-origin preflights itself. `access` must outlive the request.
boost::asio::awaitable<void> webhookHandler(Exchange& exchange, EventPublisher& publisher, const WebhookAccess& access);

}  // namespace relay
