#pragma once
// The /webhook endpoint: a posted result is decoded, logged and handed, as
// its result event, to the publisher the service gives it.
#include <cstddef>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "http/exchange.hpp"
#include "webhook/event_publisher.hpp"

namespace relay {

// The one browser origin whose pages may post results.
inline constexpr std::string_view webhookAllowedOrigin = "https://results.example.org";

// Larger bodies are refused unread, as a read failure.
inline constexpr std::size_t maxWebhookBodyBytes = 1024 * 1024;

// The /webhook handler: decodes a posted result, logs it and hands its
// result event to `publisher`, answering 200 once the publisher has taken
// it and 503 when it could not; answers cross-origin preflights itself.
boost::asio::awaitable<void> webhookHandler(Exchange& exchange, EventPublisher& publisher);

}  // namespace relay
