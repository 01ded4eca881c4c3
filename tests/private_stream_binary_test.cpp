// The built binary with each events key setting: a stream opens for a token
// of the key's algorithm and is refused (the exact 401, one line without
// the token) otherwise; a key file it cannot use stops the start with one
// line and status 1.
#include <gtest/gtest.h>

#include <regex>
#include <sstream>

#include "service_binary.hpp"
#include "stream_greeting.hpp"
#include "test_client.hpp"
#include "token_mint.hpp"

namespace {

using namespace testing_support;
using namespace std::chrono_literals;

// Puts "-" in place of the Date header's value, which changes from run to run, so that the rest of
// a reply can be compared byte for byte. A reply without the header comes back as it was.
std::string withoutDate(std::string reply) {
    return std::regex_replace(reply, std::regex("\r\nDate: [^\r]*\r\n"), "\r\nDate: -\r\n");
}

// The non-empty segments of a token (an unsigned one has no signature).
std::vector<std::string> segmentsOf(const std::string& token) {
    std::vector<std::string> segments;
    std::istringstream parts(token);
    // Empty parts are dropped because the log check below searches for each segment, and an empty
    // string is found in every log. The token "h.p." gives "h" and "p".
    for (std::string part; std::getline(parts, part, '.');)
        if (!part.empty()) segments.push_back(part);
    return segments;
}

// One member of a mint order, without the order's braces, to be spliced in after a comma. The
// expiry lies an hour ahead, so that an expected refusal cannot come from the token's age.
std::string exp() { return "\"claims\":{\"exp\":" + std::to_string(epochSeconds() + 3600) + "}"; }

// Carries the token in the Authorization header. If the greeting does not come, the empty optional
// makes the result false before the status line is looked at.
bool streamOpens(const std::string& token) {
    TestClient client(servicePort);
    client.send("GET /events HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + token + "\r\n\r\n");
    auto opening = client.readUntil(streamGreeting);
    return opening && opening->starts_with("HTTP/1.1 200 OK\r\n");
}

// Carries the token in the cookie, unlike streamOpens. Without the refusal's body the result is
// "no reply", which then shows in the failed comparison.
std::string refusalOf(const std::string& token) {
    TestClient client(servicePort);
    client.send("GET /events HTTP/1.1\r\nHost: x\r\nCookie: webhook_sse_token=" + token + "\r\n\r\n");
    return withoutDate(client.readUntil("Unauthorized\n").value_or("no reply"));
}

// Compared whole with what refusalOf returns, hence the "-" as the date. The length 13 is the 12
// letters of "Unauthorized" and the newline.
const std::string refusedReply =
    "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Bearer error=\"invalid_token\"\r\n"
    "Content-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\n"
    "Access-Control-Allow-Origin: https://dashboard.example.com\r\nDate: -\r\nContent-Length: 13\r\n\r\nUnauthorized\n";

class PrivateStreamBinary : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        keys_ = new TokenKeys();
        ASSERT_TRUE(keys_->made());
    }
    static void TearDownTestSuite() {
        delete keys_;
        keys_ = nullptr;
    }
    static TokenKeys* keys_;
};

TokenKeys* PrivateStreamBinary::keys_ = nullptr;

TEST_F(PrivateStreamBinary, EachKeyOpensStreamsForItsOwnTokensOnly) {
    struct Case {
        const char* name;
        std::string setting;
        std::string good;   // an order for a token the key takes
        std::string wrong;  // and for one it refuses
        std::string reason;
    };
    // Orders a token whose HMAC key is the RSA public key file that the service is given too. The
    // refusal must therefore name the algorithm and not the signature.
    const std::string hmacWithPem =
        "{\"forge\":\"hmac_key_file\",\"hmac_key_file\":\"" + keys_->path("rsa.pub") + "\"," + exp() + "}";
    const Case cases[] = {
        {"a secret", "WEBHOOK_SSE_EVENTS_KEY=events-key", "{\"alg\":\"HS256\",\"key\":\"events-key\"," + exp() + "}",
         "{\"alg\":\"HS256\",\"key\":\"webhook-secret\"," + exp() + "}", "the token's signature does not verify"},
        {"an RSA key file", "WEBHOOK_SSE_EVENTS_KEY_FILE=" + keys_->path("rsa.pub"),
         "{\"alg\":\"RS256\",\"key_file\":\"" + keys_->path("rsa.pem") + "\"," + exp() + "}", hmacWithPem,
         "the token's alg \"HS256\" is not the key's RS256"},
        {"an EC key file", "WEBHOOK_SSE_EVENTS_KEY_FILE=" + keys_->path("ec.pub"),
         "{\"alg\":\"ES256\",\"key_file\":\"" + keys_->path("ec.pem") + "\"," + exp() + "}",
         "{\"forge\":\"none\"," + exp() + "}", "the token's alg \"none\" is not the key's ES256"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both orders go into one array and the tokens are taken in its order: tokens[0] is the
        // good one, tokens[1] the wrong one.
        std::vector<std::string> tokens = mintTokens("[" + c.good + "," + c.wrong + "]");
        ASSERT_EQ(tokens.size(), 2u);
        // The key setting comes from the environment, so each case needs a process of its own. It
        // lives for one pass of the loop, as every case uses the same servicePort.
        ServiceBinary service({c.setting});
        ASSERT_TRUE(service.waitUntilServing());
        EXPECT_TRUE(streamOpens(tokens[0]));
        EXPECT_EQ(refusalOf(tokens[1]), refusedReply);
        ASSERT_TRUE(service.waitForLog("Unauthorized stream from 127.0.0.1:"));
        const std::string log = service.log();
        // The reason is plain text inside a pattern, so its dots, parentheses and backslashes get
        // a backslash first: "a.b" becomes "a\.b". The client's port differs each time and is
        // matched as digits.
        EXPECT_TRUE(std::regex_search(log, std::regex("Unauthorized stream from 127\\.0\\.0\\.1:\\d+: " +
                                                      std::regex_replace(c.reason, std::regex(R"([.()\\])"), R"(\$&)") +
                                                      "\n")))
            << log;
        // The accepted token is looked for as well as the refused one, and by segment, so that a
        // partly logged token is noticed too.
        for (const std::string& token : tokens)
            for (const std::string& segment : segmentsOf(token))
                EXPECT_EQ(log.find(segment), std::string::npos) << "a token's segment is logged";
    }
}

TEST_F(PrivateStreamBinary, AKeyItCannotUseStopsTheStart) {
    struct Case {
        std::vector<std::string> environment;
        std::string line;
    };
    const std::string missing = keys_->path("missing.pub");
    const Case cases[] = {
        {{"WEBHOOK_SSE_EVENTS_KEY_FILE=" + missing},
         "WEBHOOK_SSE_EVENTS_KEY_FILE \"" + missing + "\" is malformed: cannot be read: no such file or directory"},
        {{"WEBHOOK_SSE_EVENTS_KEY_FILE=" + keys_->path("ec.pem")},
         "WEBHOOK_SSE_EVENTS_KEY_FILE \"" + keys_->path("ec.pem") +
             "\" is malformed: not a PEM public key (BEGIN PUBLIC KEY; openssl pkey -in KEY -pubout writes one)"},
        {{"WEBHOOK_SSE_EVENTS_KEY=events-key", "WEBHOOK_SSE_EVENTS_KEY_FILE=" + keys_->path("ec.pub")},
         "WEBHOOK_SSE_EVENTS_KEY_FILE \"" + keys_->path("ec.pub") +
             "\" is malformed: set with WEBHOOK_SSE_EVENTS_KEY: give one of the two"},
        {{"WEBHOOK_SSE_EVENTS_KEY=events key"}, "WEBHOOK_SSE_EVENTS_KEY is malformed: only visible ASCII characters, no spaces"},
    };
    for (const Case& c : cases) {
        ServiceBinary service(c.environment);
        ASSERT_TRUE(service.started());
        EXPECT_EQ(service.waitForExit(5s), 1) << c.line;
        // regex_match must cover the whole log, so a second line, or anything before the time,
        // fails the test. The escaping takes in every special character, since the expected lines
        // hold dots in paths and parentheses.
        EXPECT_TRUE(std::regex_match(service.log(), std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )" +
                                                               std::regex_replace(c.line, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") +
                                                               "\n")))
            << service.log();
    }
}

}  // namespace
