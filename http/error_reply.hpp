#pragma once
#include <string_view>

#include <boost/beast/http/status.hpp>

#include "http/exchange.hpp"

namespace relay {

// The plain-text error reply: drops any declared length, marks the body as
// plain UTF-8 text that must not be sniffed, sets the status and writes the
// text with one line feed. Headers set earlier by the handler stay.
void writeErrorReply(Response& response, boost::beast::http::status status, std::string_view text);

}  // namespace relay
