#pragma once
#include <boost/asio/awaitable.hpp>

#include "http/exchange.hpp"

namespace relay {

// The liveness probe: 200 "OK" for any method and any body.
boost::asio::awaitable<void> healthHandler(Exchange& exchange);

}  // namespace relay
