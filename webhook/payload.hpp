// The webhook body that callers post, decoded into its four text fields.
#pragma once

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

}  // namespace relay
