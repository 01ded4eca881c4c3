#pragma once
// Who may post a webhook when the service has a secret: a caller that signs
// the raw body with it (X-Hub-Signature-256: sha256=<hex HMAC-SHA256>, as
// Git forges send) or that presents it (Authorization: Bearer <secret>).
#include <string_view>

#include "base/result.hpp"

namespace relay {

// The two request headers that may carry a caller's proof, as sent (empty
// when absent), and whether either came more than once: then no proof holds,
// since a proxy in front may have checked another one than this.
struct WebhookCredentials {
    std::string_view hubSignature;   // X-Hub-Signature-256
    std::string_view authorization;  // Authorization
    bool hubSignatureRepeated = false;
    bool authorizationRepeated = false;
};

// Succeeds when either proof holds for `body`; otherwise the failure says
// why, for the log. Every comparison takes the same time however much of the
// proof is right, and no failure text holds the secret or what was sent.
Result<void> verifyWebhook(std::string_view secret, std::string_view body, const WebhookCredentials& credentials);

}  // namespace relay
