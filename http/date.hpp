#pragma once
#include <string_view>

namespace relay {

// The current time as an HTTP Date header value ("Sun, 06 Nov 1994 08:49:37 GMT").
// Formatted at most once per second per thread.
std::string_view httpDate();

}  // namespace relay
