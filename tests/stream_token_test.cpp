// Stream tokens: the claim rules against tokens PyJWT mints with keys that
// openssl makes (each algorithm, the time claims at and past their leeway,
// the algorithm pinned to the key, wrong keys, malformed and oversized
// tokens), the keys a PEM file may and may not hold, and where a request
// carries its token.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "sse/stream_token.hpp"
#include "token_mint.hpp"

namespace {

using namespace testing_support;
using relay::StreamKey;
using Clock = std::chrono::system_clock;

// Every token is judged at this instant, so that the claims are exact.
constexpr long long judgedAt = 2'000'000'000;
// Counted from the Unix epoch, as exp and nbf are, so a claim of judgedAt + 60 lies exactly 60
// seconds after this point.
const Clock::time_point now{std::chrono::seconds(judgedAt)};

// One member of a mint order, without the order's own braces, so that it can be joined to others
// by commas. The members go in as raw JSON: claims("\"exp\":5") gives "claims":{"exp":5}.
std::string claims(const std::string& members) { return "\"claims\":{" + members + "}"; }
// An exp member relative to the instant of judgement; a negative argument puts it in the past, so
// expIn(-29) writes 1999999971.
std::string expIn(long long seconds) { return "\"exp\":" + std::to_string(judgedAt + seconds); }

// Null when the PEM text is refused, and also when the file cannot be opened, since the text is
// then empty and an empty text is refused too. The reason is dropped, so callers have to check for
// null before they use the key.
std::shared_ptr<const StreamKey> keyFromFile(const std::string& path) {
    std::ifstream file(path);
    std::string pem((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    auto key = StreamKey::fromPublicKeyPem(pem);
    return key ? *key : nullptr;
}

// The tests share one set of key files, made once for the suite. A test may add keys of its own,
// but under names not used here, because the others read the rsa, ec and other-ec files.
class StreamTokens : public ::testing::Test {
protected:
    // The set is stored before the first assertion, which returns from here when it fails; the
    // teardown can then still delete it.
    static void SetUpTestSuite() {
        keys_ = new TokenKeys();
        ASSERT_TRUE(keys_->made());
        // A second key on the same curve as ec: a token signed with it has the right algorithm and
        // a well-formed signature, so the signature check alone can refuse it.
        ASSERT_TRUE(keys_->make("other-ec", "-algorithm EC -pkeyopt ec_paramgen_curve:P-256"));
    }
    static void TearDownTestSuite() {
        delete keys_;
        keys_ = nullptr;
    }
    // An order for a token signed with a shared secret. Nothing is escaped, so the secret must
    // hold no quote or backslash, and rest must not be empty, because a comma stands before it.
    static std::string hs(const std::string& secret, const std::string& rest) {
        return "{\"alg\":\"HS256\",\"key\":\"" + secret + "\"," + rest + "}";
    }
    // An order for a token signed with the private key in the .pem file of that name; the matching
    // .pub file is what the verifier gets. The algorithm and the key name are not checked against
    // each other here.
    static std::string signedWith(const char* alg, const std::string& keyName, const std::string& rest) {
        return std::string("{\"alg\":\"") + alg + "\",\"key_file\":\"" + keys_->path(keyName + ".pem") + "\"," + rest +
               "}";
    }
    // Static because the suite's setup and teardown are static; a pointer, so that the keys are
    // made when the suite starts and not during static initialisation.
    static TokenKeys* keys_;
};

TokenKeys* StreamTokens::keys_ = nullptr;

const std::string eventsSecret = "events-key";

// The orders of the table are minted in one call, then each token is judged with its own case's
// key. A case names the exact refusal, so a token refused for another reason than the intended one
// fails the test.
TEST_F(StreamTokens, TheClaimRulesAndTheKeysAlgorithm) {
    // These three own the keys for the whole test; the cases below hold plain pointers into them.
    auto secretKey = StreamKey::fromSecret(eventsSecret);
    auto rsaKey = keyFromFile(keys_->path("rsa.pub"));
    auto ecKey = keyFromFile(keys_->path("ec.pub"));
    ASSERT_TRUE(rsaKey && ecKey);
    // The key is the verifier's, which may differ from the one the token was signed with. That
    // difference is the point of the algorithm and wrong-key cases.
    struct Case {
        const char* name;
        std::string order;
        const StreamKey* key;
        std::optional<long long> endsAfter;  // taken: the grant's end, from judgedAt; else refused with `refusal`
        std::string refusal;
    };
    // Expires 60 seconds ahead. The grant ends 30 seconds after the exp, which is the leeway,
    // hence the 90 in the cases that are taken.
    const std::string good = claims(expIn(60));
    // With 30 seconds of leeway, an exp 29 seconds ago still leaves 1 second, and one 31 seconds
    // ago is refused; nbf gets the same leeway the other way. The two cases keyed with a PEM
    // matter because a public key is no secret: were the algorithm taken from the token, whoever
    // has that file could sign with its text. An alg of 31 bytes is reported by its length, so a
    // token cannot put long text of its own into the message. The length limit counts the whole
    // token: 8192 bytes pass, 8193 do not.
    const Case cases[] = {
        {"HS256", hs(eventsSecret, good), secretKey.get(), 90, ""},
        {"RS256", signedWith("RS256", "rsa", good), rsaKey.get(), 90, ""},
        {"ES256", signedWith("ES256", "ec", good), ecKey.get(), 90, ""},
        {"a fractional exp", hs(eventsSecret, claims("\"exp\":2000000060.75")), secretKey.get(), 90, ""},
        {"expired within the leeway", hs(eventsSecret, claims(expIn(-29))), secretKey.get(), 1, ""},
        {"expired past the leeway", hs(eventsSecret, claims(expIn(-31))), secretKey.get(), std::nullopt,
         "the token has expired"},
        {"nbf ahead within the leeway", hs(eventsSecret, claims(expIn(60) + ",\"nbf\":" + std::to_string(judgedAt + 29))),
         secretKey.get(), 90, ""},
        {"nbf ahead past the leeway", hs(eventsSecret, claims(expIn(60) + ",\"nbf\":" + std::to_string(judgedAt + 31))),
         secretKey.get(), std::nullopt, "the token is not valid yet (nbf)"},
        {"nbf not a number", hs(eventsSecret, claims(expIn(60) + ",\"nbf\":\"soon\"")), secretKey.get(), std::nullopt,
         "the token's nbf claim is not a number of seconds"},
        {"no exp", hs(eventsSecret, claims("\"sub\":\"dash\"")), secretKey.get(), std::nullopt,
         "the token has no exp claim (a number of seconds)"},
        {"exp as text", hs(eventsSecret, claims("\"exp\":\"2000000060\"")), secretKey.get(), std::nullopt,
         "the token has no exp claim (a number of seconds)"},
        {"alg none", "{\"forge\":\"none\"," + good + "}", secretKey.get(), std::nullopt,
         "the token's alg \"none\" is not the key's HS256"},
        {"alg none for a public key", "{\"forge\":\"none\"," + good + "}", rsaKey.get(), std::nullopt,
         "the token's alg \"none\" is not the key's RS256"},
        {"HS256 keyed with the RSA key's PEM",
         "{\"forge\":\"hmac_key_file\",\"hmac_key_file\":\"" + keys_->path("rsa.pub") + "\"," + good + "}", rsaKey.get(),
         std::nullopt, "the token's alg \"HS256\" is not the key's RS256"},
        {"HS256 keyed with the EC key's PEM",
         "{\"forge\":\"hmac_key_file\",\"hmac_key_file\":\"" + keys_->path("ec.pub") + "\"," + good + "}", ecKey.get(),
         std::nullopt, "the token's alg \"HS256\" is not the key's ES256"},
        {"RS256 for an EC key", signedWith("RS256", "rsa", good), ecKey.get(), std::nullopt,
         "the token's alg \"RS256\" is not the key's ES256"},
        {"a long alg, not quoted", "{\"forge\":\"hmac_header\",\"key\":\"" + eventsSecret +
             "\",\"header\":{\"alg\":\"HS256-but-much-longer-than-that\"}," + good + "}",
         secretKey.get(), std::nullopt, "the token's alg of 31 bytes is not the key's HS256"},
        {"signed with the webhook secret", hs("webhook-secret", good), secretKey.get(), std::nullopt,
         "the token's signature does not verify"},
        {"signed by another EC key", signedWith("ES256", "other-ec", good), ecKey.get(), std::nullopt,
         "the token's signature does not verify"},
        {"an extension asked for", hs(eventsSecret, good + ",\"headers\":{\"crit\":[\"urn:example\"]}"),
         secretKey.get(), std::nullopt, "the token's header asks for extensions (crit)"},
        {"claims signed but not JSON", "{\"alg\":\"HS256\",\"key\":\"" + eventsSecret + "\",\"raw_payload\":\"not json\"}",
         secretKey.get(), std::nullopt, "the token's claims are not base64url of a JSON object"},
        {"claims a JSON list", "{\"alg\":\"HS256\",\"key\":\"" + eventsSecret + "\",\"raw_payload\":\"[1]\"}",
         secretKey.get(), std::nullopt, "the token's claims are not base64url of a JSON object"},
        {"8192 bytes", hs(eventsSecret, good + ",\"length\":8192"), secretKey.get(), 90, ""},
        {"8193 bytes", hs(eventsSecret, good + ",\"length\":8193"), secretKey.get(), std::nullopt,
         "the token is longer than 8192 bytes"},
    };
    std::string orders = "[";
    // The opening bracket is one character, so a size above 1 means that an order is already there
    // and a comma is due.
    for (const Case& c : cases) orders += (orders.size() > 1 ? "," : "") + c.order;
    std::vector<std::string> tokens = mintTokens(orders + "]");
    // Tokens and cases are paired by index, so a missing token would shift the pairs or read past
    // the end; the test stops here instead.
    ASSERT_EQ(tokens.size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        // The time is passed in and not read from the clock, so cases one second either side of
        // the leeway do not depend on how long minting took.
        auto grant = relay::verifyStreamToken(*c.key, tokens[i], now);
        if (c.endsAfter) {
            ASSERT_TRUE(grant) << grant.error().text();
            // The cast drops a fraction of a second: an exp of 2000000060.75 ends at most 90.75
            // seconds after now and counts as 90.
            EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(grant->endsAt - now).count(), *c.endsAfter);
        } else {
            ASSERT_FALSE(grant);
            EXPECT_EQ(grant.error().text(), c.refusal);
        }
    }
}

std::string shown(const std::vector<relay::TopicSelector>& selectors) {
    std::string text;
    for (const auto& s : selectors) text += (text.empty() ? "" : " ") + s.topic + (s.below ? "/*" : "");
    return text;
}

// The claim's selectors as the grant holds them, or why the token is
// refused; no refusal quotes the claim, which is part of the token.
TEST_F(StreamTokens, TheTopicsClaimIsOneTo16Selectors) {
    // Each token has the same secret and a good exp, so a refusal can come from the topics claim
    // alone.
    auto key = StreamKey::fromSecret(eventsSecret);
    // A JSON list of distinct topics, so that dropping repeats cannot bring the count down:
    // listOf(2) gives ["t0","t1"].
    auto listOf = [](std::size_t count) {
        std::string list;
        for (std::size_t i = 0; i < count; ++i) list += (i ? ",\"t" : "\"t") + std::to_string(i) + "\"";
        return "[" + list + "]";
    };
    // Three outcomes: a refusal text means refused, a granted text means limited to those
    // selectors, and neither means that the token sets no limit on topics.
    struct Case {
        const char* name;
        std::string topics;  // the claim's JSON; empty for no claim
        std::optional<std::string> granted;  // shown(); none: no limit
        std::string refusal;                 // when neither
    };
    const Case cases[] = {
        {"no claim", "", std::nullopt, ""},
        {"topics and wildcards, a repeat once", R"(["team-a/api","team-b/*","team-a/api"])", "team-a/api team-b/*", ""},
        {"16 selectors", listOf(16), shown([] {
             std::vector<relay::TopicSelector> all;
             for (int i = 0; i < 16; ++i) all.push_back({"t" + std::to_string(i), false});
             return all;
         }()),
         ""},
        {"17 selectors", listOf(17), std::nullopt, "the token's topics claim holds 17 selectors, not 1 to 16"},
        {"an empty list", "[]", std::nullopt, "the token's topics claim holds 0 selectors, not 1 to 16"},
        {"a string, not a list", R"("team-a/api")", std::nullopt, "the token's topics claim is not a list"},
        {"an object", R"({"team-a":true})", std::nullopt, "the token's topics claim is not a list"},
        {"a number in the list", R"(["team-a",7])", std::nullopt,
         "the token's topics claim's entry 2 is no topic selector"},
        {"a blank", R"(["team a"])", std::nullopt, "the token's topics claim's entry 1 is no topic selector"},
        {"a non-ASCII byte", R"(["team-\u00e9"])", std::nullopt,
         "the token's topics claim's entry 1 is no topic selector"},
        {"a lone star", R"(["*"])", std::nullopt, "the token's topics claim's entry 1 is no topic selector"},
        {"an empty topic", R"(["a",""])", std::nullopt, "the token's topics claim's entry 2 is no topic selector"},
        {"129 bytes", "[\"" + std::string(129, 'x') + "\"]", std::nullopt,
         "the token's topics claim's entry 1 is no topic selector"},
        {"128 bytes and a star", "[\"" + std::string(128, 'x') + "/*\"]", std::string(128, 'x') + "/*", ""},
    };
    std::string orders = "[";
    // An empty text leaves the claim out altogether, which differs from the claim "[]": the first
    // is taken without a limit, the second is refused.
    for (const Case& c : cases)
        orders += (orders.size() > 1 ? "," : "") +
                  hs(eventsSecret, claims(expIn(60) + (c.topics.empty() ? "" : ",\"topics\":" + c.topics)));
    std::vector<std::string> tokens = mintTokens(orders + "]");
    ASSERT_EQ(tokens.size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        auto grant = relay::verifyStreamToken(*key, tokens[i], now);
        // Tested first, because a refused case leaves granted unset too and would otherwise look
        // like one without a limit.
        if (!c.refusal.empty()) {
            ASSERT_FALSE(grant);
            EXPECT_EQ(grant.error().text(), c.refusal);
            continue;
        }
        ASSERT_TRUE(grant) << grant.error().text();
        // Compares whether there is a limit before what it is. A token without the claim must give
        // no list at all, not an empty one, and the line below reads the list without a further
        // check.
        ASSERT_EQ(grant->topics.has_value(), c.granted.has_value());
        if (c.granted) EXPECT_EQ(shown(*grant->topics), *c.granted);
    }
}

// What a stream of a token with a topics claim reads: within the claim only,
// judged by the selectors' text.
TEST(StreamTokenTopics, AStreamReadsOnlyWithinItsClaim) {
    // Turns texts into selectors through the service's own parser. The value is taken without a
    // check, so the tables below must hold valid selectors.
    auto selectors = [](std::vector<std::string> texts) {
        std::vector<relay::TopicSelector> out;
        for (const auto& text : texts) out.push_back(relay::topicSelector(text).value());
        return out;
    };
    // One text serves both outcomes: the selectors the stream reads, or the message that refuses
    // it.
    struct Case {
        const char* name;
        std::vector<std::string> claim, asked;
        std::string reads;  // shown(), or the refusal
    };
    const Case cases[] = {
        {"none asked: the claim's", {"team-a", "team-b/*"}, {}, "team-a team-b/*"},
        {"equal topic", {"team-a/api"}, {"team-a/api"}, "team-a/api"},
        {"equal wildcard", {"team-a/*"}, {"team-a/*"}, "team-a/*"},
        {"a topic below a wildcard", {"team-a/*"}, {"team-a/api/v2"}, "team-a/api/v2"},
        {"a wildcard below a wildcard", {"team-a/*"}, {"team-a/api/*"}, "team-a/api/*"},
        {"several, each within one", {"team-a/*", "ops"}, {"ops", "team-a/x"}, "ops team-a/x"},
        {"the wildcard's own topic", {"team-a/*"}, {"team-a"}, "\"team-a\" lies outside the token's topics"},
        {"a claim narrower than the selector", {"team-a/api"}, {"team-a/*"},
         "\"team-a/*\" lies outside the token's topics"},
        {"a topic is no wildcard", {"team-a"}, {"team-a/*"}, "\"team-a/*\" lies outside the token's topics"},
        {"a longer name, not below", {"team-a/*"}, {"team-ab"}, "\"team-ab\" lies outside the token's topics"},
        {"a wider wildcard than the claim's", {"team-a/api/*"}, {"team-a/*"},
         "\"team-a/*\" lies outside the token's topics"},
        {"one of several outside", {"team-a/*"}, {"team-a/x", "team-b/x"}, "\"team-b/x\" lies outside the token's topics"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto reads = relay::claimedSelectors(selectors(c.claim), selectors(c.asked));
        EXPECT_EQ(reads ? shown(*reads) : reads.error().text(), c.reads);
    }
}

// An exp as far as JSON can write is far, not wrapped round into the past.
TEST_F(StreamTokens, AFarExpIsFar) {
    auto key = StreamKey::fromSecret(eventsSecret);
    // 1e300 seconds fits no 64-bit count, so the conversion has to stop at a limit before it
    // reaches the clock's type.
    std::vector<std::string> tokens = mintTokens("[" + hs(eventsSecret, claims("\"exp\":1e300")) + "]");
    ASSERT_EQ(tokens.size(), 1u);
    auto grant = relay::verifyStreamToken(*key, tokens[0], now);
    ASSERT_TRUE(grant) << grant.error().text();
    // The bound must not overflow either. A system_clock of 64-bit nanoseconds reaches about
    // 9.22e9 seconds after the epoch; now is 2e9 and 200 years add about 6.3e9, which gives 8.3e9
    // and still fits.
    EXPECT_GT(grant->endsAt, now + std::chrono::hours(24 * 365 * 200));
}

// Changes to the text of a good token: its segments, its base64url, its
// claims under the old signature.
TEST_F(StreamTokens, AMalformedOrAlteredTokenIsRefused) {
    auto key = StreamKey::fromSecret(eventsSecret);
    // Two tokens with the same secret: one expired 100 seconds ago, well past the leeway, and one
    // good for another 1000 seconds, whose claims are borrowed below.
    std::vector<std::string> minted = mintTokens("[" + hs(eventsSecret, claims(expIn(-100))) + "," +
                                                 hs(eventsSecret, claims(expIn(1000))) + "]");
    ASSERT_EQ(minted.size(), 2u);
    const std::string expired = minted[0];
    // The unaltered token is refused for its age. The cases below expect other texts, so they also
    // show that shape, encoding and signature are judged before the exp.
    ASSERT_FALSE(relay::verifyStreamToken(*key, expired, now));
    const std::size_t firstDot = expired.find('.');
    const std::size_t lastDot = expired.rfind('.');
    const std::string header = expired.substr(0, firstDot);
    const std::string signature = expired.substr(lastDot + 1);
    // The middle segment: from just behind the first dot, with a length that leaves out both dots.
    const std::string laterClaims = minted[1].substr(minted[1].find('.') + 1, minted[1].rfind('.') - minted[1].find('.') - 1);
    // The last character of a 32-byte signature carries 4 bits and 2 unused
    // ones: flipping an unused one leaves what a lenient decoder reads.
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string looseEnd = expired;
    // 32 bytes are 256 bits and 43 characters carry 258, so a proper last character has an index
    // divisible by 4. Flipping the lowest bit turns E (4) into F (5), which a lenient decoder
    // reads as the same signature; accepting it would give one token several spellings.
    looseEnd.back() = alphabet[alphabet.find(looseEnd.back()) ^ 1];

    struct Case {
        const char* name;
        std::string token;
        std::string refusal;
    };
    // The borrowed claims would be good for 1000 seconds more, so only the signature stands in
    // their way. The "+" replaces the first character of the signature and keeps its length, so
    // the alphabet alone is at fault there. A replaced header breaks the signature as well, yet
    // the refusal names the header, because that is judged first.
    const Case cases[] = {
        {"the claims of another token under this one's signature", header + "." + laterClaims + "." + signature,
         "the token's signature does not verify"},
        {"empty", "", "the token is not three segments separated by dots"},
        {"two segments", expired.substr(0, lastDot), "the token is not three segments separated by dots"},
        {"four segments", expired + ".e30", "the token is not three segments separated by dots"},
        {"five segments (an encrypted token)", expired + ".e30.e30", "the token is not three segments separated by dots"},
        {"padding", expired + "=", "the token's signature is not base64url"},
        {"the standard alphabet", expired.substr(0, lastDot + 1) + "+" + signature.substr(1),
         "the token's signature is not base64url"},
        {"a stray byte", expired.substr(0, lastDot + 1) + "!" + signature, "the token's signature is not base64url"},
        {"unused bits set", looseEnd, "the token's signature is not base64url"},
        {"a header that is not JSON", "bm9wZQ" + expired.substr(firstDot),
         "the token's header is not base64url of a JSON object"},
        {"a header of bad base64", "e30*" + expired.substr(firstDot), "the token's header is not base64url of a JSON object"},
        {"a header with no alg", "e30" + expired.substr(firstDot), "the token's header names no alg"},
    };
    for (const Case& c : cases) {
        auto grant = relay::verifyStreamToken(*key, c.token, now);
        ASSERT_FALSE(grant) << c.name;
        EXPECT_EQ(grant.error().text(), c.refusal) << c.name;
    }
}

TEST_F(StreamTokens, AKeyFileHoldsAPublicRsaOrP256Key) {
    // Three well-formed key pairs of kinds that are not accepted: RSA that is too short, EC on
    // another curve, and a different kind of key. They get new names, so the suite's shared files
    // stay as they were.
    ASSERT_TRUE(keys_->make("rsa1024", "-algorithm RSA -pkeyopt rsa_keygen_bits:1024"));
    ASSERT_TRUE(keys_->make("p384", "-algorithm EC -pkeyopt ec_paramgen_curve:P-384"));
    ASSERT_TRUE(keys_->make("ed25519", "-algorithm ED25519"));
    // Expected for a private key file: the text names the PEM heading that is wanted and the
    // command that writes such a file.
    const std::string notPublic = "not a PEM public key (BEGIN PUBLIC KEY; openssl pkey -in KEY -pubout writes one)";
    struct Case {
        std::string file;
        std::optional<relay::StreamTokenAlg> alg;
        std::string refusal;
    };
    // rsa.pem is the private half of an accepted pair and is refused all the same, so a private
    // key given by mistake does not go unnoticed. A key that is taken determines the algorithm:
    // RS256 for RSA, ES256 for EC on P-256.
    const Case cases[] = {
        {"rsa.pub", relay::StreamTokenAlg::rs256, ""},
        {"ec.pub", relay::StreamTokenAlg::es256, ""},
        {"rsa.pem", std::nullopt, notPublic},
        {"rsa1024.pub", std::nullopt, "an RSA key of 1024 bits; RS256 needs 2048 or more"},
        {"p384.pub", std::nullopt, "an EC key on another curve than P-256 (prime256v1), which ES256 needs"},
        {"ed25519.pub", std::nullopt, "neither an RSA key (RS256) nor an EC key on P-256 (ES256)"},
    };
    for (const Case& c : cases) {
        std::ifstream file(keys_->path(c.file));
        std::string pem((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        // A missing file would read as empty and be refused as well; this tells a key that was not
        // made from one that was judged.
        ASSERT_FALSE(pem.empty()) << c.file;
        auto key = StreamKey::fromPublicKeyPem(pem);
        if (c.alg) {
            ASSERT_TRUE(key) << c.file << ": " << key.error().text();
            EXPECT_EQ((*key)->alg(), *c.alg) << c.file;
        } else {
            ASSERT_FALSE(key) << c.file;
            EXPECT_EQ(key.error().text(), c.refusal) << c.file;
        }
    }
    // The right heading around a body that is no key: the PEM frame alone is not enough.
    EXPECT_FALSE(StreamKey::fromPublicKeyPem("-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n"));
    EXPECT_FALSE(StreamKey::fromPublicKeyPem(""));
}

// A request without a token is no error here: it gives an empty token, and the caller has to tell
// that apart from a refusal.
TEST(StreamTokenCarriers, TheHeaderThenTheCookieThenTheQuery) {
    // The carriers are filled by member name, and C++ wants those names in the order in which the
    // struct declares them. Members left out keep their defaults, and rows without a refusal may
    // leave that out too.
    struct Case {
        const char* name;
        relay::TokenCarriers carriers;
        std::string token;  // empty: none
        std::string refusal = {};
    };
    // An Authorization field of another scheme is passed over for the next carrier, but a Bearer
    // field, cookie or parameter that is present and empty is refused: the empty Bearer case has a
    // token in its query that must not be used instead. Two Authorization fields are refused even
    // though the text of one is usable. The cookie's name must match whole, the first of two wins,
    // and quotes around its value are dropped. The query value is percent-decoded, so a%2Eb.c
    // gives a.b.c.
    const Case cases[] = {
        {"none at all", {.target = "/events"}, ""},
        {"Bearer", {.authorization = "Bearer a.b.c", .authorizationFields = 1, .target = "/events"}, "a.b.c"},
        {"bearer in lower case, blanks around", {.authorization = "bearer   a.b.c ", .authorizationFields = 1, .target = "/events"},
         "a.b.c"},
        {"the cookie among others", {.cookie = "theme=dark; webhook_sse_token=a.b.c; lang=en", .target = "/events"}, "a.b.c"},
        {"the cookie quoted", {.cookie = "webhook_sse_token=\"a.b.c\"", .target = "/events"}, "a.b.c"},
        {"the first of two cookies", {.cookie = "webhook_sse_token=one; webhook_sse_token=two", .target = "/events"}, "one"},
        {"a cookie whose name only ends in it", {.cookie = "old_webhook_sse_token=a.b.c", .target = "/events"}, ""},
        {"the query, decoded", {.target = "/events?lastEventId=7&access_token=a%2Eb.c"}, "a.b.c"},
        {"the header over the cookie and the query",
         {.authorization = "Bearer head", .authorizationFields = 1, .cookie = "webhook_sse_token=cookie",
          .target = "/events?access_token=query"},
         "head"},
        {"the cookie over the query", {.cookie = "webhook_sse_token=cookie", .target = "/events?access_token=query"}, "cookie"},
        {"another scheme passed over",
         {.authorization = "Basic dXNlcjpwdw==", .authorizationFields = 1, .cookie = "webhook_sse_token=cookie",
          .target = "/events"},
         "cookie"},
        {"two Authorization fields", {.authorization = "Bearer a.b.c", .authorizationFields = 2, .target = "/events"}, "",
         "more than one Authorization field"},
        {"an empty Bearer", {.authorization = "Bearer ", .authorizationFields = 1, .target = "/events?access_token=q"}, "",
         "the Bearer token is empty"},
        {"a bare Bearer", {.authorization = "Bearer", .authorizationFields = 1, .target = "/events"}, "",
         "the Bearer token is empty"},
        {"an empty cookie", {.cookie = "webhook_sse_token=", .target = "/events"}, "", "the webhook_sse_token cookie is empty"},
        {"an empty parameter", {.target = "/events?access_token="}, "", "the access_token parameter is empty"},
    };
    for (const Case& c : cases) {
        auto token = relay::presentedToken(c.carriers);
        // An empty refusal means that the call must succeed, including the rows whose expected
        // token is empty.
        if (c.refusal.empty()) {
            ASSERT_TRUE(token) << c.name << ": " << token.error().text();
            EXPECT_EQ(*token, c.token) << c.name;
        } else {
            ASSERT_FALSE(token) << c.name;
            EXPECT_EQ(token.error().text(), c.refusal) << c.name;
        }
    }
}

}  // namespace
