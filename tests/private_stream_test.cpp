// Private streams end to end, with an events key (HS256): the exact 401 for
// a missing and for a refused token, their log lines (the caller and the
// reason, never the token) and their count in /metrics; a stream opened by
// a token in each place a request may carry it, which gets events; and a
// stream that ends cleanly at its token's expiry, on a short keep-alive.
#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "event_stream_client.hpp"
#include "eventually.hpp"
#include "metrics_scrape.hpp"
#include "service_process.hpp"
#include "stream_greeting.hpp"
#include "test_client.hpp"
#include "token_mint.hpp"
#include "webhook_post.hpp"

namespace {

using namespace testing_support;
using namespace std::chrono_literals;

// Shared by the service's key in keyed() and the mint orders below, so tokens made from them carry
// a signature that the service accepts.
const std::string eventsSecret = "events-key";

// Takes the expiry as absolute epoch seconds, so that each test decides whether its token is
// expired, within the leeway or good for an hour.
std::string order(long long exp) {
    return "{\"alg\":\"HS256\",\"key\":\"" + eventsSecret + "\",\"claims\":{\"exp\":" + std::to_string(exp) + "}}";
}

// The admin side is on because the tests read their counts from /metrics there. Topics are not set
// here; a test that needs them sets them on the returned options.
ServiceProcessOptions keyed(std::chrono::milliseconds keepAlive = 30s) {
    return {.keepAlivePeriod = keepAlive, .admin = true, .eventsKey = relay::StreamKey::fromSecret(eventsSecret)};
}

std::string withoutDate(std::string reply) {
    return std::regex_replace(reply, std::regex("\r\nDate: [^\r]*\r\n"), "\r\nDate: -\r\n");
}

// Takes the whole request, because the callers differ in whether and where they carry a token. If
// "Unauthorized\n" never arrives the result is "no reply", which matches no expected answer.
std::string refusalOf(unsigned short port, const std::string& request) {
    TestClient client(port);
    client.send(request);
    return withoutDate(client.readUntil("Unauthorized\n").value_or("no reply"));
}

TEST(PrivateStreams, ARequestWithoutAGoodTokenIs401WithOneLineAndACount) {
    ServiceProcess service(keyed());
    ASSERT_TRUE(service.running());
    // An hour past its expiry is far beyond the 30 s of leeway that the expiry test below counts
    // on, so this token is refused for its age.
    std::vector<std::string> tokens = mintTokens("[" + order(epochSeconds() - 3600) + "]");
    ASSERT_EQ(tokens.size(), 1u);
    const std::string expired = tokens[0];

    const std::string head = "HTTP/1.1 401 Unauthorized\r\n";
    // What both refusals share. Only the WWW-Authenticate line between head and tail differs: a
    // request without a token gets the bare "Bearer", a refused token also gets
    // error="invalid_token".
    const std::string tail =
        "Content-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\n"
        "Access-Control-Allow-Origin: https://dashboard.example.com\r\nDate: -\r\nContent-Length: 13\r\n\r\n"
        "Unauthorized\n";
    EXPECT_EQ(refusalOf(service.port(), "GET /events HTTP/1.1\r\nHost: x\r\n\r\n"),
              head + "WWW-Authenticate: Bearer\r\n" + tail);
    ASSERT_TRUE(service.waitForLog("Unauthorized stream from 127.0.0.1:"));
    std::this_thread::sleep_for(1100ms);  // past the second of the first line
    EXPECT_EQ(refusalOf(service.port(), "GET /events?access_token=" + expired + " HTTP/1.1\r\nHost: x\r\n\r\n"),
              head + "WWW-Authenticate: Bearer error=\"invalid_token\"\r\n" + tail);
    ASSERT_TRUE(service.waitForLog(": the token has expired"));

    // Read only after both waits, so that it holds both refusals' lines.
    const std::string log = service.log();
    EXPECT_TRUE(std::regex_search(log, std::regex(R"(Unauthorized stream from 127\.0\.0\.1:\d+: no token\n)"))) << log;
    EXPECT_TRUE(std::regex_search(log, std::regex(R"(Unauthorized stream from 127\.0\.0\.1:\d+: the token has expired\n)")))
        << log;
    // For a token "h.p.s" this looks for ".s" and the next check for "h". The token came in the
    // request's target, so a log line that quoted the target would be caught here.
    EXPECT_EQ(log.find(expired.substr(expired.rfind('.'))), std::string::npos) << "the token's signature is logged";
    EXPECT_EQ(log.find(expired.substr(0, expired.find('.'))), std::string::npos) << "the token's header is logged";

    auto samples = scrape(service.adminPort());
    // The missing token and the expired one count under the same reason, which makes two.
    EXPECT_EQ(samples["webhook_sse_streams_refused_total{reason=\"token\"}"], 2);
    EXPECT_EQ(samples["webhook_sse_streams_open"], 0);
}

TEST(PrivateStreams, AGoodTokenOpensTheStreamFromEachCarrier) {
    ServiceProcess service(keyed());
    ASSERT_TRUE(service.running());
    std::vector<std::string> tokens = mintTokens("[" + order(epochSeconds() + 3600) + "]");
    ASSERT_EQ(tokens.size(), 1u);
    const std::string token = tokens[0];
    const std::string requests[] = {
        "GET /events HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + token + "\r\n\r\n",
        "GET /events HTTP/1.1\r\nHost: x\r\nCookie: theme=dark; webhook_sse_token=" + token + "\r\n\r\n",
        "GET /events?access_token=" + token + " HTTP/1.1\r\nHost: x\r\n\r\n",
        // The header wins over a bad cookie.
        "GET /events HTTP/1.1\r\nHost: x\r\nCookie: webhook_sse_token=x.y.z\r\nAuthorization: Bearer " + token + "\r\n\r\n",
    };
    // Keeps all four clients connected until the event is posted, so that one post has to reach
    // every one of them.
    std::vector<std::unique_ptr<TestClient>> streams;
    for (const std::string& request : requests) {
        streams.push_back(std::make_unique<TestClient>(service.port()));
        streams.back()->send(request);
        auto opening = streams.back()->readUntil(streamGreeting);
        ASSERT_TRUE(opening) << request;
        EXPECT_TRUE(opening->starts_with("HTTP/1.1 200 OK\r\n")) << *opening;
    }
    letStreamsSettle();
    auto posted = requestOnce(service.port(), postRequest(resultBody("private")));
    ASSERT_TRUE(posted && posted->status == 200);
    for (auto& stream : streams) EXPECT_TRUE(stream->readUntil("\"type\":\"result\"")) << "no event on a stream";
    // The bad cookie beside the good header must not leave a refusal line either.
    EXPECT_EQ(service.log().find("Unauthorized stream"), std::string::npos) << service.log();
}

// A token taken within its leeway (its exp 28 s ago): its grant runs out a
// second or two from now, and the keep-alive tick after that ends the body
// as at shutdown (the last chunk, or the close under HTTP/1.0); nothing
// follows.
TEST(PrivateStreams, AStreamEndsCleanlyOnceItsTokenExpires) {
    // Short, because the stream is ended by a keep-alive tick: the end can then come at most about
    // 200 ms after the grant runs out.
    constexpr auto keepAlive = 200ms;
    ServiceProcess service(keyed(keepAlive));
    ASSERT_TRUE(service.running());
    const long long exp = epochSeconds() - 28;
    std::vector<std::string> tokens = mintTokens("[" + order(exp) + "]");
    ASSERT_EQ(tokens.size(), 1u);
    // The expiry plus 30 s of leeway. If the clock reads 1000 s, exp is 972 and the grant ends at
    // 1002, so the token is still taken now but not for long.
    const auto grantEnd = std::chrono::system_clock::time_point(std::chrono::seconds(exp + 30));
    TestClient chunked(service.port());
    TestClient plain(service.port());
    // The same token opens one stream under each version, as the two mark the end of a body
    // differently.
    for (auto [stream, version] : {std::pair{&chunked, "1.1"}, std::pair{&plain, "1.0"}}) {
        stream->send(std::string("GET /events HTTP/") + version + "\r\nHost: x\r\nAuthorization: Bearer " +
                     tokens[0] + "\r\n\r\n");
        ASSERT_TRUE(stream->readUntil(streamGreeting)) << version;
    }
    auto rest = chunked.readUntil("0\r\n\r\n", 10s);
    ASSERT_TRUE(rest) << "the body did not end";
    EXPECT_GE(std::chrono::system_clock::now(), grantEnd) << "ended early";
    // The text before the last chunk must be a whole keep-alive chunk. Its size "e" is 14 in
    // hexadecimal: the 12 characters of ": keep-alive" and two newlines.
    EXPECT_TRUE(rest->ends_with("e\r\n: keep-alive\n\n\r\n0\r\n\r\n")) << "open until then: " << *rest;
    // Three keep-alive periods, 600 ms, are long enough for a tick that still wrote to the ended
    // stream to show.
    EXPECT_TRUE(chunked.readFor(3 * keepAlive).empty()) << "written after the last chunk";
    // HTTP/1.0 has no chunks, so the closed connection is the only sign that the body is over.
    EXPECT_TRUE(plain.waitForClose(10s)) << "the HTTP/1.0 body did not end";
    chunked.close();
    plain.close();
    // Polled, since the service may notice the end of a stream a little later than the client
    // does. The departures are read once this gauge is at zero, one for each stream.
    EXPECT_TRUE(eventually([&] { return scrape(service.adminPort())["webhook_sse_streams_open"] == 0; }, 5s));
    EXPECT_EQ(scrape(service.adminPort())["webhook_sse_stream_departures_total"], 2);
}

std::string topicsOrder(const std::string& topics) {
    return "{\"alg\":\"HS256\",\"key\":\"" + eventsSecret + "\",\"claims\":{\"exp\":" +
           std::to_string(epochSeconds() + 3600) + ",\"topics\":" + topics + "}}";
}

std::string forbiddenReply(unsigned short port, const std::string& target) {
    TestClient client(port);
    client.send("GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n");
    return withoutDate(client.readUntil("Forbidden\n").value_or("no reply"));
}

// Unlike the 401 it has no WWW-Authenticate line. The length 10 is the 9 letters of "Forbidden"
// and the newline.
const std::string forbidden =
    "HTTP/1.1 403 Forbidden\r\nContent-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\n"
    "Access-Control-Allow-Origin: https://dashboard.example.com\r\nDate: -\r\nContent-Length: 10\r\n\r\nForbidden\n";

// An event of `topic` with `content`.
int postOf(unsigned short port, const std::string& topic, const std::string& content) {
    std::string request = postRequest(resultBody(content));
    // The search includes the spaces around the path, so that it finds the request line's target.
    // Adding 1 steps over the first space, and 8 is the length of "/webhook", so both spaces stay.
    request.replace(request.find(" /webhook ") + 1, 8, "/webhook?topic=" + topic);
    auto reply = requestOnce(port, request);
    // -1 stands for no reply and equals no HTTP status, so the callers' comparison with 200 fails.
    return reply ? reply->status : -1;
}

TEST(PrivateStreams, ATopicsClaimBoundsWhatTheStreamReads) {
    ServiceProcessOptions options = keyed();
    options.topics = true;
    ServiceProcess service(options);
    ASSERT_TRUE(service.running());
    std::vector<std::string> tokens = mintTokens("[" + topicsOrder(R"(["team-a/*"])") + "]");
    ASSERT_EQ(tokens.size(), 1u);
    const std::string query = "access_token=" + tokens[0];

    EXPECT_EQ(forbiddenReply(service.port(), "/events?topic=team-b&" + query), forbidden);
    ASSERT_TRUE(service.waitForLog("lies outside the token's topics\n"));
    std::this_thread::sleep_for(1100ms);  // past the second of the first line
    EXPECT_EQ(forbiddenReply(service.port(), "/events?topic=team-a/x&topic=team-a/*&topic=team-a&" + query), forbidden);
    ASSERT_TRUE(service.waitForLog("\"team-a\" lies outside"));
    const std::string log = service.log();
    EXPECT_TRUE(std::regex_search(
        log, std::regex(R"(Forbidden stream from 127\.0\.0\.1:\d+: "team-b" lies outside the token's topics\n)")))
        << log;
    EXPECT_EQ(log.find(tokens[0].substr(tokens[0].rfind('.'))), std::string::npos) << "the token's signature is logged";

    // Within the claim, asked for or not.
    EventStreamClient unnamed(service.port(), "GET /events?" + query + " HTTP/1.1\r\nHost: x\r\n\r\n");
    // Asks for less than the claim allows, while the stream before it names no topic and gets all
    // that the claim covers.
    EventStreamClient named(service.port(), "GET /events?topic=team-a/x/*&" + query + " HTTP/1.1\r\nHost: x\r\n\r\n");
    for (auto* stream : {&unnamed, &named}) {
        ASSERT_TRUE(stream->head() && stream->head()->status == 200);
        EXPECT_EQ(stream->nextData(), "{\"type\":\"connected\"}");
    }
    letStreamsSettle();
    // The order of the posts matters. The first stream must skip "b" and "a" and begin with "a/y";
    // the second must skip "a/y" too and begin with "a/x/1".
    ASSERT_EQ(postOf(service.port(), "team-b", "b"), 200);
    ASSERT_EQ(postOf(service.port(), "team-a", "a"), 200);
    ASSERT_EQ(postOf(service.port(), "team-a/y", "a/y"), 200);
    ASSERT_EQ(postOf(service.port(), "team-a/x/1", "a/x/1"), 200);
    // Events keep one order: the first each gets shows that none before it came.
    auto first = unnamed.nextData();
    ASSERT_TRUE(first);
    EXPECT_NE(first->find("\"content\":\"a/y\""), std::string::npos) << *first;
    first = named.nextData();
    ASSERT_TRUE(first);
    EXPECT_NE(first->find("\"content\":\"a/x/1\""), std::string::npos) << *first;

    auto samples = scrape(service.adminPort());
    // The two 403 answers count under "topics"; their token was good, so the count for "token"
    // stays at zero.
    EXPECT_EQ(samples["webhook_sse_streams_refused_total{reason=\"topics\"}"], 2);
    EXPECT_EQ(samples["webhook_sse_streams_refused_total{reason=\"token\"}"], 0);
}

// A token that limits its topics is refused where topics are off, rather
// than given every topic; a bad claim is a bad token.
TEST(PrivateStreams, ATopicsClaimWithTopicsOffIsRefused) {
    ServiceProcess service(keyed());
    ASSERT_TRUE(service.running());
    // The first claim is well formed; the second holds a topic with a space, which makes the token
    // itself invalid. Hence 403 for the first and 401 for the second, each counted under its own
    // reason.
    std::vector<std::string> tokens =
        mintTokens("[" + topicsOrder(R"(["team-a"])") + "," + topicsOrder(R"(["team a"])") + "]");
    ASSERT_EQ(tokens.size(), 2u);
    EXPECT_EQ(forbiddenReply(service.port(), "/events?access_token=" + tokens[0]), forbidden);
    ASSERT_TRUE(service.waitForLog(": the token limits its topics, and topics are off\n"));
    EXPECT_TRUE(refusalOf(service.port(), "GET /events?access_token=" + tokens[1] + " HTTP/1.1\r\nHost: x\r\n\r\n")
                    .starts_with("HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Bearer error=\"invalid_token\"\r\n"));
    auto samples = scrape(service.adminPort());
    EXPECT_EQ(samples["webhook_sse_streams_refused_total{reason=\"topics\"}"], 1);
    EXPECT_EQ(samples["webhook_sse_streams_refused_total{reason=\"token\"}"], 1);
}

}  // namespace
