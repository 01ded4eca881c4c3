// Stream tokens are checked here with OpenSSL's EVP calls and Boost.JSON,
// not with Debian 12's libjwt (1.10.2): that one verifies with whatever
// algorithm the token's header names, so a token HMAC'd with the bytes of
// the public key's PEM passes a decode given that key (seen), and it checks
// no claim at all (no exp, no nbf, no leeway). Pinning the algorithm and
// checking the claims would have been ours anyway; what is left (strict
// base64url, three signature checks) is short.
#include "sse/stream_token.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>

#include <boost/beast/core/string.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/array.hpp>
#include <boost/json/value.hpp>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>

#include "base/log.hpp"
#include "http/query.hpp"

namespace relay {

namespace json = boost::json;

// The one owner of an OpenSSL key.
struct StreamKey::PublicKey {
    // Takes over `owned`, one reference to the key, which the destructor gives back. `verifies`
    // borrows the raw pointer for the length of a check.
    explicit PublicKey(EVP_PKEY* owned) : key(owned) {}
    // A copy would free the same key a second time.
    PublicKey(const PublicKey&) = delete;
    PublicKey& operator=(const PublicKey&) = delete;
    ~PublicKey() { EVP_PKEY_free(key); }
    EVP_PKEY* key;
};

namespace {

constexpr std::size_t es256Half = 32;  // r and s of a P-256 signature, each
// The least RSA modulus that `fromPublicKeyPem` accepts, in bits; the JWS algorithms set this
// floor for RS256.
constexpr int minRsaBits = 2048;
// Bytes of a header's alg that a failure message will quote; a longer one is described by its
// length, so the message stays short whatever the token holds.
constexpr std::size_t maxShownAlg = 16;

// Base64url as JWS writes it: the URL alphabet, no padding, and the unused
// low bits of the last character zero, so that each text has one reading.
std::optional<std::string> decodeBase64Url(std::string_view text) {
    auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '-') return 62;
        if (c == '_') return 63;
        return -1;
    };
    // Four characters carry three bytes, and a remainder of two or three carries one or two. A
    // single character left over holds six bits, too few for a byte, so no encoder writes that
    // length.
    if (text.size() % 4 == 1) return std::nullopt;
    std::string out;
    out.reserve(text.size() * 3 / 4);
    std::uint32_t bits = 0;
    int held = 0;
    for (char c : text) {
        int v = value(c);
        if (v < 0) return std::nullopt;
        // Older bits run off the top of the 32 and are not missed: at most the low 14 are still
        // needed at this point.
        bits = (bits << 6) | static_cast<std::uint32_t>(v);
        held += 6;
        // For "TQ" the values are 19 and 16, so `bits` is 1232 with 12 held; 1232 >> 4 gives 77,
        // the letter M, and four bits stay behind.
        if (held >= 8) {
            held -= 8;
            out.push_back(static_cast<char>((bits >> held) & 0xff));
        }
    }
    // The bits left over must be zero. "TQ" leaves 0000 and passes; "TR" would decode to the same
    // M but leaves 0001, and is refused.
    if ((bits & ((1u << held) - 1)) != 0) return std::nullopt;
    return out;
}

// A segment's JSON, which must be an object.
std::optional<json::object> decodeObject(std::string_view segment) {
    std::optional<std::string> text = decodeBase64Url(segment);
    if (!text) return std::nullopt;
    boost::system::error_code ec;
    // With an error code passed in, malformed text is reported through `ec` instead of thrown, so
    // a bad token ends as an empty result.
    json::value value = json::parse(*text, ec);
    if (ec || !value.is_object()) return std::nullopt;
    return std::move(value.as_object());
}

// A NumericDate claim: seconds since the epoch, whole or not.
std::optional<double> numericDate(const json::object& claims, std::string_view name) {
    // Absent, not a number and not finite all come back as none. A caller for whom absence is
    // allowed must test for the claim itself, as the nbf check does.
    const json::value* value = claims.if_contains(name);
    if (!value || !value->is_number()) return std::nullopt;
    boost::system::error_code ec;
    double seconds = value->to_number<double>(ec);
    // An infinite exp would compare as later than any time, so the token would not expire.
    if (ec || !std::isfinite(seconds)) return std::nullopt;
    return seconds;
}

// Keeps the fraction of a second, so that a claim such as 1000.5 is compared as written.
double secondsSinceEpoch(std::chrono::system_clock::time_point time) {
    return std::chrono::duration<double>(time.time_since_epoch()).count();
}

// `seconds` since the epoch as a time point, held within what the clock can
// count (its nanoseconds reach the year 2262): a far `exp` is simply far,
// never wrapped round into the past.
std::chrono::system_clock::time_point timeAt(double seconds) {
    // One whole second below the clock's limit, which leaves room for rounding when the double is
    // turned back into clock ticks.
    const auto farthest = static_cast<double>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::duration::max()).count() - 1);
    // The clamp has to come before the cast: converting a double too large for the clock's integer
    // count is undefined. A negative value becomes the epoch itself.
    seconds = std::clamp(seconds, 0.0, farthest);
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::duration<double>(seconds)));
}

// The alg is text from a token not yet verified, so it is escaped before it goes into a message
// that may be logged.
std::string shownAlg(std::string_view alg) {
    if (alg.size() > maxShownAlg) return "alg of " + std::to_string(alg.size()) + " bytes";
    return "alg \"" + escapeForLog(alg) + "\"";
}

// The JWS signature of ES256 is r and s side by side; OpenSSL verifies the
// DER form.
std::optional<std::string> es256ToDer(std::string_view signature) {
    // Both halves have a fixed width, leading zeros included, so any length but 64 bytes is no
    // ES256 signature.
    if (signature.size() != 2 * es256Half) return std::nullopt;
    const auto* bytes = reinterpret_cast<const unsigned char*>(signature.data());
    ECDSA_SIG* sig = ECDSA_SIG_new();
    if (!sig) return std::nullopt;
    BIGNUM* r = BN_bin2bn(bytes, es256Half, nullptr);
    BIGNUM* s = BN_bin2bn(bytes + es256Half, es256Half, nullptr);
    // `ECDSA_SIG_set0` takes ownership of `r` and `s` only when it succeeds. On this path they are
    // still ours and are freed one by one; afterwards, freeing `sig` frees them too.
    if (!r || !s || ECDSA_SIG_set0(sig, r, s) != 1) {
        BN_free(r);
        BN_free(s);
        ECDSA_SIG_free(sig);
        return std::nullopt;
    }
    // Starting from null makes `i2d_ECDSA_SIG` allocate the output itself, which is why it is
    // released with `OPENSSL_free` once copied.
    unsigned char* der = nullptr;
    int length = i2d_ECDSA_SIG(sig, &der);
    ECDSA_SIG_free(sig);
    if (length <= 0) return std::nullopt;
    std::string out(reinterpret_cast<const char*>(der), static_cast<std::size_t>(length));
    OPENSSL_free(der);
    return out;
}

// Serves both public key algorithms: the type of `key` decides the scheme. An RSA key gets PKCS#1
// v1.5 padding, OpenSSL's default and the one RS256 means; an EC key expects the signature in DER.
bool verifySha256(EVP_PKEY* key, std::string_view signed_, std::string_view signature) {
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    if (!context) return false;
    // OpenSSL may answer 0 for a mismatch and a negative number for an error, so each result is
    // compared with 1 and not taken as a truth value.
    bool good = EVP_DigestVerifyInit(context, nullptr, EVP_sha256(), nullptr, key) == 1 &&
                EVP_DigestVerify(context, reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                                 reinterpret_cast<const unsigned char*>(signed_.data()), signed_.size()) == 1;
    EVP_MD_CTX_free(context);
    return good;
}

// Asks the key for its group name. A name that does not fit the buffer makes the call fail, which
// counts as another curve.
bool isP256(EVP_PKEY* key) {
    std::array<char, 64> group{};
    std::size_t length = 0;
    if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group.data(), group.size(), &length) != 1)
        return false;
    return std::string_view(group.data(), length) == "prime256v1";
}

// The `topics` claim. Its entries are not quoted in a failure: they are
// part of the token.
Result<std::vector<TopicSelector>> topicsClaim(const json::value& claim) {
    if (!claim.is_array()) return fail("the token's topics claim is not a list");
    const json::array& entries = claim.as_array();
    // The limit counts entries as written, before duplicates are dropped. An empty list is
    // refused, so a grant that carries topics has at least one.
    if (entries.empty() || entries.size() > maxTopicSelectors)
        return fail("the token's topics claim holds " + std::to_string(entries.size()) + " selectors, not 1 to " +
                    std::to_string(maxTopicSelectors));
    std::vector<TopicSelector> selectors;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        // An entry that is not a string becomes a failure with no text, so it shares the message
        // below with a malformed selector; that empty text is not shown.
        Result<TopicSelector> selector =
            entries[i].is_string() ? topicSelector(entries[i].as_string()) : Result<TopicSelector>(fail(""));
        if (!selector)
            return fail("the token's topics claim's entry " + std::to_string(i + 1) + " is no topic selector");
        // A repeated selector is dropped and the first one keeps its place, so the result follows
        // the claim's order.
        if (std::find(selectors.begin(), selectors.end(), *selector) == selectors.end())
            selectors.push_back(std::move(*selector));
    }
    return selectors;
}

// Strips spaces and tabs from both ends. The result is a view into the same text, empty when there
// is nothing but blanks.
std::string_view trimBlanks(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// The first `webhook_sse_token` of a Cookie field ("a=1; b=2"), without
// the quotes a cookie value may have; none when it is not there.
std::optional<std::string_view> tokenCookie(std::string_view cookies) {
    // Each turn takes one pair off the front. The last pair has no semicolon after it: `substr`
    // then takes all that is left, and `cookies` becomes empty, which ends the loop.
    while (!cookies.empty()) {
        std::size_t end = cookies.find(';');
        std::string_view pair = trimBlanks(cookies.substr(0, end));
        cookies = end == std::string_view::npos ? std::string_view() : cookies.substr(end + 1);
        // Split at the first equals sign, so a value may contain more of them. A pair without one
        // is passed over.
        std::size_t equals = pair.find('=');
        if (equals == std::string_view::npos || trimBlanks(pair.substr(0, equals)) != streamTokenCookie) continue;
        std::string_view value = trimBlanks(pair.substr(equals + 1));
        // The size test keeps a value of one lone quote from counting as both its opening and its
        // closing quote.
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
        // The first match decides even when its value is empty; `presentedToken` turns that into a
        // failure. The view points into the caller's Cookie text.
        return value;
    }
    return std::nullopt;
}

std::optional<std::string> tokenParameter(std::string_view target) {
    return firstQueryValue(target, streamTokenParameter);
}

}  // namespace

// These are the exact, case-sensitive names a token's header must carry; `verifyStreamToken`
// compares against them.
std::string_view algName(StreamTokenAlg alg) {
    switch (alg) {
    case StreamTokenAlg::hs256: return "HS256";
    case StreamTokenAlg::rs256: return "RS256";
    case StreamTokenAlg::es256: return "ES256";
    }
    return "";
}

// One of the two is filled: `secret` for HS256, with a null `key`, or `key` for the public key
// algorithms, with an empty secret. `verifies` relies on this when it picks by `alg_`.
StreamKey::StreamKey(StreamTokenAlg alg, std::string secret, std::unique_ptr<PublicKey> key)
    : alg_(alg), secret_(std::move(secret)), key_(std::move(key)) {}

// Overwrites the secret before its memory is given back. `OPENSSL_cleanse` is used because a plain
// memset just before a free may be optimised away.
StreamKey::~StreamKey() { OPENSSL_cleanse(secret_.data(), secret_.size()); }

std::shared_ptr<const StreamKey> StreamKey::fromSecret(std::string secret) {
    return std::shared_ptr<const StreamKey>(new StreamKey(StreamTokenAlg::hs256, std::move(secret), nullptr));
}

Result<std::shared_ptr<const StreamKey>> StreamKey::fromPublicKeyPem(std::string_view pem) {
    // The BIO reads `pem` in place without copying it, so the text has to stay alive until the
    // read below is done.
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    if (!bio) return fail("out of memory");
    EVP_PKEY* read = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (!read) return fail("not a PEM public key (BEGIN PUBLIC KEY; openssl pkey -in KEY -pubout writes one)");
    // Owned from here on, so each later return frees the key, the refusals included.
    auto key = std::make_unique<PublicKey>(read);
    // The key's own type fixes the algorithm for good; no caller names one.
    if (EVP_PKEY_is_a(read, "RSA")) {
        if (EVP_PKEY_get_bits(read) < minRsaBits)
            return fail("an RSA key of " + std::to_string(EVP_PKEY_get_bits(read)) + " bits; RS256 needs 2048 or more");
        return std::shared_ptr<const StreamKey>(new StreamKey(StreamTokenAlg::rs256, {}, std::move(key)));
    }
    if (EVP_PKEY_is_a(read, "EC")) {
        if (!isP256(read)) return fail("an EC key on another curve than P-256 (prime256v1), which ES256 needs");
        return std::shared_ptr<const StreamKey>(new StreamKey(StreamTokenAlg::es256, {}, std::move(key)));
    }
    return fail("neither an RSA key (RS256) nor an EC key on P-256 (ES256)");
}

bool StreamKey::verifies(std::string_view signed_, std::string_view signature) const {
    switch (alg_) {
    case StreamTokenAlg::hs256: {
        std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
        unsigned length = 0;
        HMAC(EVP_sha256(), secret_.data(), static_cast<int>(secret_.size()),
             reinterpret_cast<const unsigned char*>(signed_.data()), signed_.size(), digest.data(), &length);
        // The lengths are compared first, so the comparison stays within the signature.
        // `CRYPTO_memcmp` takes the same time wherever the bytes differ, and so does not tell how
        // much of a guess was right.
        return signature.size() == length && CRYPTO_memcmp(digest.data(), signature.data(), length) == 0;
    }
    case StreamTokenAlg::rs256: return verifySha256(key_->key, signed_, signature);
    case StreamTokenAlg::es256: {
        std::optional<std::string> der = es256ToDer(signature);
        return der && verifySha256(key_->key, signed_, *der);
    }
    }
    return false;
}

// Checks run in a fixed order: size, shape, header, signature, and only then the claims, so
// nothing in the claims is parsed or acted on before the signature has verified. The first failure
// is returned.
Result<StreamGrant> verifyStreamToken(const StreamKey& key, std::string_view token,
                                      std::chrono::system_clock::time_point now, std::chrono::seconds leeway) {
    if (token.size() > maxStreamTokenBytes)
        return fail("the token is longer than " + std::to_string(maxStreamTokenBytes) + " bytes");
    std::size_t first = token.find('.');
    // In "aa.bbb.cc" the dots are at 2 and 6: the signed part is "aa.bbb", the claims are the 3
    // characters from 3, and the signature starts at 7.
    std::size_t second = first == std::string_view::npos ? first : token.find('.', first + 1);
    if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos)
        return fail("the token is not three segments separated by dots");
    // The signature covers the encoded text with its dot, not the decoded JSON, so this must stay
    // a slice of the token as received.
    std::string_view signed_ = token.substr(0, second);
    std::optional<json::object> header = decodeObject(token.substr(0, first));
    if (!header) return fail("the token's header is not base64url of a JSON object");
    const json::value* alg = header->if_contains("alg");
    if (!alg || !alg->is_string()) return fail("the token's header names no alg");
    std::string_view named(alg->as_string());
    // The header's alg has to agree with the key but selects nothing: `verifies` goes by the key's
    // own algorithm.
    if (named != algName(key.alg()))
        return fail("the token's " + shownAlg(named) + " is not the key's " + std::string(algName(key.alg())));
    // JWS requires a token to be refused when `crit` lists an extension the reader does not
    // understand, and none is understood here.
    if (header->contains("crit")) return fail("the token's header asks for extensions (crit)");
    std::optional<std::string> signature = decodeBase64Url(token.substr(second + 1));
    if (!signature) return fail("the token's signature is not base64url");
    if (!key.verifies(signed_, *signature)) return fail("the token's signature does not verify");

    std::optional<json::object> claims = decodeObject(token.substr(first + 1, second - first - 1));
    if (!claims) return fail("the token's claims are not base64url of a JSON object");
    std::optional<double> expires = numericDate(*claims, "exp");
    if (!expires) return fail("the token has no exp claim (a number of seconds)");
    const double at = secondsSinceEpoch(now);
    const auto slack = static_cast<double>(leeway.count());
    // With an exp of 1000 and a leeway of 60, the token still passes at 1060 and is refused from
    // just after it.
    if (at > *expires + slack) return fail("the token has expired");
    // nbf is optional, but one that is present must be a number; a malformed one is refused, not
    // ignored. With an nbf of 1000 and a leeway of 60, the token passes from 940 on.
    if (claims->contains("nbf")) {
        std::optional<double> notBefore = numericDate(*claims, "nbf");
        if (!notBefore) return fail("the token's nbf claim is not a number of seconds");
        if (*notBefore > at + slack) return fail("the token is not valid yet (nbf)");
    }
    // The leeway is part of the end time, so a stream may last as long as its token would still be
    // accepted. No topics here means the token has no such claim.
    StreamGrant grant{.endsAt = timeAt(*expires + slack), .topics = std::nullopt};
    // A topics claim that is present but malformed refuses the token; it must not pass for a token
    // without one.
    if (const json::value* topics = claims->if_contains("topics")) {
        Result<std::vector<TopicSelector>> selectors = topicsClaim(*topics);
        if (!selectors) return selectors.error();
        grant.topics = std::move(*selectors);
    }
    return grant;
}

Result<std::string> presentedToken(const TokenCarriers& carriers) {
    // With several fields there is no telling which one is meant, so none is picked.
    if (carriers.authorizationFields > 1) return fail("more than one Authorization field");
    std::string_view authorization = trimBlanks(carriers.authorization);
    std::size_t space = authorization.find(' ');
    // The carriers are tried in order: Authorization, cookie, query parameter. Scheme names ignore
    // case, and another scheme such as Basic falls through to the cookie.
    if (space != std::string_view::npos && boost::beast::iequals(authorization.substr(0, space), "Bearer")) {
        std::string_view token = trimBlanks(authorization.substr(space + 1));
        if (token.empty()) return fail("the Bearer token is empty");
        return std::string(token);
    }
    // Trimming has already taken off trailing blanks, so a Bearer with nothing after it has no
    // space left and ends up here.
    if (boost::beast::iequals(authorization, "Bearer")) return fail("the Bearer token is empty");
    if (std::optional<std::string_view> cookie = tokenCookie(carriers.cookie)) {
        if (cookie->empty()) return fail("the webhook_sse_token cookie is empty");
        return std::string(*cookie);
    }
    if (std::optional<std::string> parameter = tokenParameter(carriers.target)) {
        if (parameter->empty()) return fail("the access_token parameter is empty");
        return std::move(*parameter);
    }
    // An empty string means that no token was presented. A carrier that is there but empty fails
    // above, so the two cases stay apart.
    return std::string();
}

Result<std::vector<TopicSelector>> claimedSelectors(const std::vector<TopicSelector>& claimed,
                                                    std::vector<TopicSelector> asked) {
    // A request that names no topics gets all that the token claims.
    if (asked.empty()) return claimed;
    // One selector outside the claim refuses the whole request; the list is not cut down to the
    // part that is allowed.
    for (const TopicSelector& selector : asked)
        if (!within(claimed, selector))
            return fail("\"" + selector.topic + (selector.below ? "/*" : "") + "\" lies outside the token's topics");
    return asked;
}

}  // namespace relay
