// The webhook body that callers post, decoded into its four text fields.
#pragma once

#include <string>
#include <string_view>

#include "base/result.hpp"

namespace relay {

// The four text fields of a webhook body, all well-formed UTF-8 after a decode.
struct WebhookPayload {
    std::string status;   // "status"
    std::string took;     // "took"
    std::string url;      // "url"
    std::string content;  // "content"
};

// Decodes a whole webhook body; a failure's text is a short description for
// the log, naming what was wrong and at which offset.
Result<WebhookPayload> decodeWebhookPayload(std::string_view body);

}  // namespace relay
