#pragma once
// Who may open an event stream when the service has an events key: a caller
// that presents a signed token (a JWT in compact JWS form) that the key
// verifies and whose time claims hold. With a secret the token is HS256;
// with a PEM public key, RS256 for an RSA key or ES256 for a P-256 key.
// The key alone decides the algorithm: a token that names another one
// ("none", or HS256 keyed with the public key's own bytes) is refused
// before anything of it is checked.
//
// No failure text holds the token, nor any part of it but the algorithm
// its header names (escaped and cut short): the texts go to the log.
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "http/topic.hpp"

namespace relay {

// A token longer than this is refused unread. Real ones are a few hundred
// bytes; the request head's own bound (1 MiB) holds it anyway.
inline constexpr std::size_t maxStreamTokenBytes = 8 * 1024;

// How far the time claims may be off: a token is taken until its `exp` plus
// this, and from its `nbf` less this, since the minting host's clock and
// this one differ.
inline constexpr std::chrono::seconds streamTokenLeeway{30};

// The cookie and the query parameter a browser's EventSource can carry a
// token in (it cannot set Authorization).
inline constexpr std::string_view streamTokenCookie = "webhook_sse_token";
inline constexpr std::string_view streamTokenParameter = "access_token";

enum class StreamTokenAlg : unsigned char { hs256, rs256, es256 };

// "HS256", "RS256", "ES256": as a token's header names it.
std::string_view algName(StreamTokenAlg alg);

// The key that verifies stream tokens. Shared by every loop, read only.
class StreamKey {
public:
    // HS256 with `secret`.
    static std::shared_ptr<const StreamKey> fromSecret(std::string secret);
    // RS256 or ES256, by the type of the PEM public key ("BEGIN PUBLIC
    // KEY"): an RSA key of at least 2048 bits, or an EC key on P-256. The
    // failure says why the text is not one, without quoting it.
    static Result<std::shared_ptr<const StreamKey>> fromPublicKeyPem(std::string_view pem);

    StreamKey(const StreamKey&) = delete;
    StreamKey& operator=(const StreamKey&) = delete;
    ~StreamKey();

    StreamTokenAlg alg() const { return alg_; }

    // Whether `signature` is this key's over `signed` (header.payload as
    // sent); an HMAC is compared in constant time.
    bool verifies(std::string_view signed_, std::string_view signature) const;

    struct PublicKey;

private:
    StreamKey(StreamTokenAlg alg, std::string secret, std::unique_ptr<PublicKey> key);

    StreamTokenAlg alg_;
    std::string secret_;
    std::unique_ptr<PublicKey> key_;
};

// What a verified token says: until when its stream may stay open (its
// `exp` plus the leeway), and, with a `topics` claim, the only topics it may
// read (none: any topic).
struct StreamGrant {
    std::chrono::system_clock::time_point endsAt;
    std::optional<std::vector<TopicSelector>> topics;
};

// Verifies `token` with `key` at `now`: at most maxStreamTokenBytes, three
// base64url segments (no padding, nothing outside the alphabet), a header
// whose `alg` is the key's and that asks for no extension (`crit`), the
// signature, then the claims: `exp` is required and `exp + leeway` must not
// have passed; an `nbf` must not lie more than `leeway` ahead; a `topics`
// must be a list of 1 to maxTopicSelectors selectors (http/topic.hpp), each
// a string in the query's syntax.
Result<StreamGrant> verifyStreamToken(const StreamKey& key, std::string_view token,
                                      std::chrono::system_clock::time_point now,
                                      std::chrono::seconds leeway = streamTokenLeeway);

// Where a request may carry its token, as sent.
struct TokenCarriers {
    std::string_view authorization;  // the Authorization field; empty when absent
    unsigned authorizationFields = 0;
    std::string_view cookie;         // every Cookie field, joined with "; "
    std::string_view target;         // the request target, with its query
};

// The token a request presents, from the first of these that has one:
// `Authorization: Bearer <token>`, the cookie `webhook_sse_token`, the
// query parameter `access_token` (percent-decoded). An Authorization of
// another scheme is passed over; more than one Authorization field is
// refused, as for webhooks. Empty when there is none at all; a failure
// when one of them is there but malformed.
Result<std::string> presentedToken(const TokenCarriers& carriers);

// The selectors a stream of a token with the `claimed` topics reads, given
// those it `asked` for: the claim's own when it asked for none, else what
// it asked for when each lies within the claim (topic.hpp's within()); a
// failure naming the first that does not.
Result<std::vector<TopicSelector>> claimedSelectors(const std::vector<TopicSelector>& claimed,
                                                    std::vector<TopicSelector> asked);

}  // namespace relay
