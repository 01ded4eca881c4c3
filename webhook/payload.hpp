// The two JSON documents of the webhook intake: the payload that callers post
// and the one-line result event broadcast to the event streams.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace relay {

// The four text fields of a webhook body, all well-formed UTF-8 after a decode.
struct WebhookPayload {
    std::string status;   // "status"
    std::string took;     // "took"
    std::string url;      // "url"
    std::string content;  // "content"
};

// Decodes a whole webhook body. On failure returns std::nullopt and sets
// `error` to a short description for the log (no field set).
std::optional<WebhookPayload> decodeWebhookPayload(std::string_view body, std::string& error);

// The result event text (one line of JSON) for `payload`, stamped with `now`
// in the host's local time zone.
std::string buildResultEvent(const WebhookPayload& payload, std::chrono::system_clock::time_point now);

// `now` in the host's local time zone as RFC 3339 with whole seconds:
// "2024-03-05T14:07:09Z" at offset zero, "2024-03-05T19:37:09+05:30" elsewhere.
std::string formatEventTimestamp(std::chrono::system_clock::time_point now);

}  // namespace relay
