/*
 * Decides whether a webhook's caller knows the shared secret, by a signature over the body or by a
 * bearer token. Repeated or missing headers are refused first; then the signature is tried, and
 * the token only if that did not succeed. Both paths end in comparing two 32-byte digests in
 * constant time. No state is kept between calls, and failures come back as text naming the header
 * at fault.
 */
#include "webhook/signature.hpp"

#include <algorithm>
#include <array>
#include <optional>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include "base/hex_digit.hpp"

namespace relay {

namespace {

using Digest = std::array<unsigned char, SHA256_DIGEST_LENGTH>;

constexpr std::string_view signaturePrefix = "sha256=";

Digest hmacSha256(std::string_view key, std::string_view data) {
    Digest digest{};
    unsigned length = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
         data.size(), digest.data(), &length);
    return digest;
}

Digest sha256(std::string_view data) {
    Digest digest{};
    SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest.data());
    return digest;
}

// The length check comes first because it keeps both indexes in the loop within `hex`. Each pair
// of digits makes one byte: "a3" gives high 10 and low 3, so 10 << 4 | 3 = 163.
std::optional<Digest> decodeHexDigest(std::string_view hex) {
    Digest digest{};
    if (hex.size() != 2 * digest.size()) return std::nullopt;
    for (std::size_t i = 0; i < digest.size(); ++i) {
        int high = hexValue(hex[2 * i]);
        int low = hexValue(hex[2 * i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        digest[i] = static_cast<unsigned char>(high << 4 | low);
    }
    return digest;
}

// Unlike memcmp, CRYPTO_memcmp does not stop at the first differing byte, so timing does not show
// how many leading bytes were right.
bool equalInConstantTime(const Digest& a, const Digest& b) { return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0; }

Result<void> checkSignature(std::string_view secret, std::string_view body, std::string_view header) {
    if (!header.starts_with(signaturePrefix)) return fail("X-Hub-Signature-256 does not start with sha256=");
    std::optional<Digest> sent = decodeHexDigest(header.substr(signaturePrefix.size()));
    if (!sent) return fail("X-Hub-Signature-256 is not 64 hexadecimal digits after sha256=");
    // The HMAC covers the exact bytes of `body`; parsing and rewriting the JSON beforehand would
    // change the digest.
    if (!equalInConstantTime(*sent, hmacSha256(secret, body))) return fail("X-Hub-Signature-256 does not match the body");
    return {};
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    // The sizes are compared first, since std::equal reads as many characters of `b` as `a` has.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

Result<void> checkBearer(std::string_view secret, std::string_view header) {
    std::size_t space = header.find(' ');
    // The npos test must precede the use of `space`. The scheme matches in any case, so "bearer
    // abc" yields the token "abc"; trailing spaces would stay part of it.
    if (space == std::string_view::npos || !equalsIgnoringCase(header.substr(0, space), "Bearer"))
        return fail("Authorization is not a Bearer token");
    std::string_view token = header.substr(space + 1);
    while (!token.empty() && token.front() == ' ') token.remove_prefix(1);
    // Digests first, so that the time taken tells nothing of the secret's
    // length either.
    if (!equalInConstantTime(sha256(token), sha256(secret))) return fail("the Bearer token is wrong");
    return {};
}

}  // namespace

Result<void> verifyWebhook(std::string_view secret, std::string_view body, const WebhookCredentials& credentials) {
    // Tested before the single cases, so that the failure names both headers.
    if (credentials.hubSignatureRepeated && credentials.authorizationRepeated)
        return fail("more than one X-Hub-Signature-256 field; more than one Authorization field");
    if (credentials.hubSignatureRepeated) return fail("more than one X-Hub-Signature-256 field");
    if (credentials.authorizationRepeated) return fail("more than one Authorization field");
    if (credentials.hubSignature.empty() && credentials.authorization.empty())
        return fail("no X-Hub-Signature-256 and no Authorization");
    Result<void> signature = credentials.hubSignature.empty() ? Result<void>(fail("no X-Hub-Signature-256"))
                                                              : checkSignature(secret, body, credentials.hubSignature);
    if (signature) return {};
    // At least one header is present here, so without Authorization this is the signature's own
    // failure.
    if (credentials.authorization.empty()) return signature;
    Result<void> bearer = checkBearer(secret, credentials.authorization);
    if (bearer) return {};
    // Only the token was offered, so the missing signature is left out of the reason.
    if (credentials.hubSignature.empty()) return bearer;
    return fail(signature.error().text() + "; " + bearer.error().text());
}

}  // namespace relay
