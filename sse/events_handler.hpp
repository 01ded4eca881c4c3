#pragma once
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "sse/broker.hpp"
#include "http/allowed_origins.hpp"
#include "http/exchange.hpp"

namespace relay {

// The browser origin whose pages may read the event stream unless the
// service is told otherwise.
inline constexpr std::string_view eventsAllowedOrigin = "https://dashboard.example.com";

// The /events handler: every method opens a Server-Sent Events stream. The
// connection is handed over to its event loop as a stream (see
// stream_loop.hpp), which registers with `broker`, greets the client, and
// carries events and keep-alives until the client goes away. `origins` say
// which pages may read it.
boost::asio::awaitable<void> eventsHandler(SseBroker& broker, Exchange& exchange, const AllowedOrigins& origins);

}  // namespace relay
