// The result event broadcast to the event streams: the payload's four fields,
// a type and a timestamp, as one line of JSON.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "webhook/payload.hpp"

namespace relay {

// The result event text (one line of JSON) for `payload`, stamped with `now`
// in the host's local time zone. With topics on, `topic` (a valid topic,
// http/topic.hpp) is its "topic" member; empty, it has none.
std::string buildResultEvent(const WebhookPayload& payload, std::chrono::system_clock::time_point now,
                             std::string_view topic = {});

// The same, stamped with the current second.
std::string buildResultEvent(const WebhookPayload& payload, std::string_view topic = {});

// `now` in the host's local time zone as RFC 3339 with whole seconds:
// "2024-03-05T14:07:09Z" at offset zero, "2024-03-05T19:37:09+05:30" elsewhere.
std::string formatEventTimestamp(std::chrono::system_clock::time_point now);

}  // namespace relay
