#pragma once
#include <cstddef>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "webhook/event_publisher.hpp"
#include "sse/broker.hpp"
#include "http/exchange.hpp"

namespace relay {

// The one browser origin whose pages may post results.
inline constexpr std::string_view webhookAllowedOrigin = "https://results.example.org";

// Larger bodies are refused unread, as a read failure.
inline constexpr std::size_t maxWebhookBodyBytes = 1024 * 1024;

// The /webhook handler: decodes a posted result, logs it and broadcasts its
// result event, or hands it to `publisher` when there is one (which then
// broadcasts it); answers cross-origin preflights itself.
boost::asio::awaitable<void> webhookHandler(SseBroker& broker, Exchange& exchange, EventPublisher* publisher = nullptr);

}  // namespace relay
