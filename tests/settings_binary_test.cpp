// The built binary with its settings and arguments: what it prints and how it
// exits when asked for help or given something wrong, where it listens, the
// origins its replies name, signed webhooks, and Redis over TLS with a
// password, end to end.
#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <regex>
#include <thread>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "event_stream_client.hpp"
#include "eventually.hpp"
#include "metrics_scrape.hpp"
#include "redis_server.hpp"
#include "service/settings.hpp"
#include "service_binary.hpp"
#include "test_client.hpp"
#include "tls_certificate.hpp"
#include "webhook_post.hpp"

namespace {

using namespace testing_support;
using namespace std::chrono_literals;

constexpr auto exitWait = 5s;

// `text` matched literally inside a regular expression.
std::string literally(const std::string& text) {
    // $& in the replacement is the matched character, so each special one gets a backslash in
    // front: [::1] becomes \[::1\]. Without this the dots and brackets in messages would match
    // other text.
    return std::regex_replace(text, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
}

TEST(SettingsBinary, HelpVersionAndBadArgumentsExitWithoutServing) {
    struct Case {
        std::vector<std::string> arguments;
        int exitCode;
        std::string out;
        std::string err;
    };
    // Usage that was asked for goes to the output with status 0; usage that follows a complaint
    // goes to the log with status 2. The last row shows that a known option does not excuse an
    // extra word after it: the complaint names "now", not "--help".
    const Case cases[] = {
        {{"--help"}, 0, relay::usageText(), ""},
        {{"-h"}, 0, relay::usageText(), ""},
        {{"--port", "9000"}, 2, "", "webhook-sse-server: unexpected argument \"--port\"\n" + relay::usageText()},
        {{"--help", "now"}, 2, "", "webhook-sse-server: unexpected argument \"now\"\n" + relay::usageText()},
    };
    for (const auto& c : cases) {
        ServiceBinary service({}, c.arguments);
        ASSERT_TRUE(service.started());
        EXPECT_EQ(service.waitForExit(exitWait), c.exitCode) << c.arguments[0];
        EXPECT_EQ(service.output(), c.out) << c.arguments[0];
        EXPECT_EQ(service.log(), c.err) << c.arguments[0];
    }

    ServiceBinary version({}, {"--version"});
    EXPECT_EQ(version.waitForExit(exitWait), 0);
    EXPECT_TRUE(std::regex_match(version.output(), std::regex(R"(webhook-sse-server \S+\n)"))) << version.output();
    EXPECT_EQ(version.log(), "");
}

TEST(SettingsBinary, AMalformedSettingIsOneLineAndExitOneBeforeListening) {
    struct Case {
        std::vector<std::string> environment;
        std::string line;
    };
    // Each line is the whole message expected. The Redis URL is shown with stars in place of its
    // user and password, and a malformed secret is named without its value. Two rows pair a
    // well-formed rediss URL with a CA file that cannot be used: one is missing, the other is this
    // very source file, which exists but holds no certificate.
    const Case cases[] = {
        {{"WEBHOOK_SSE_LISTEN=:http"},
         "WEBHOOK_SSE_LISTEN \":http\" is malformed: the port must be a number from 1 to 65535"},
        {{"WEBHOOK_SSE_EVENTS_ORIGINS=https://a.test/"},
         "WEBHOOK_SSE_EVENTS_ORIGINS \"https://a.test/\" is malformed: \"https://a.test/\": an origin has no path, query "
         "or fragment"},
        {{"WEBHOOK_SSE_WEBHOOK_ORIGINS="}, "WEBHOOK_SSE_WEBHOOK_ORIGINS \"\" is malformed: an empty origin in the list"},
        {{"WEBHOOK_SSE_REDIS_URL=redis://u:hunter2@h/x"},
         "WEBHOOK_SSE_REDIS_URL \"redis://***@h/x\" is malformed: the database must be a number, as in /0"},
        {{"WEBHOOK_SSE_REDIS_CA=ca.pem"},
         "WEBHOOK_SSE_REDIS_CA \"ca.pem\" is malformed: only a rediss:// WEBHOOK_SSE_REDIS_URL uses a CA file"},
        {{"WEBHOOK_SSE_REDIS_URL=rediss://:hunter2@127.0.0.1:1", "WEBHOOK_SSE_REDIS_CA=no-such-ca.pem"},
         "WEBHOOK_SSE_REDIS_CA: cannot load the CA file \"no-such-ca.pem\": no such file or directory"},
        {{"WEBHOOK_SSE_REDIS_URL=rediss://:hunter2@127.0.0.1:1", "WEBHOOK_SSE_REDIS_CA=" + std::string(__FILE__)},
         "WEBHOOK_SSE_REDIS_CA: cannot load the CA file \"" + std::string(__FILE__) + "\": no certificate or crl found"},
        {{"WEBHOOK_SSE_SECRET=hunter 2"}, "WEBHOOK_SSE_SECRET is malformed: only visible ASCII characters, no spaces"},
        {{"WEBHOOK_SSE_IDLE_TIMEOUT=0s"}, "WEBHOOK_SSE_IDLE_TIMEOUT \"0s\" is malformed: it must lie between 1ms and 24h"},
        {{"WEBHOOK_SSE_LOG_FORMAT=syslog"}, "WEBHOOK_SSE_LOG_FORMAT \"syslog\" is malformed: it must be plain or journal"},
    };
    for (const auto& c : cases) {
        ServiceBinary service(c.environment);
        ASSERT_TRUE(service.started());
        EXPECT_EQ(service.waitForExit(exitWait), 1) << c.line;
        // The match covers the whole log, so the message is the only line. The start line, which
        // the service writes before it binds, is thus absent, and that is what shows the setting
        // was refused before listening.
        std::regex oneLine(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )" + literally(c.line) + "\n");
        EXPECT_TRUE(std::regex_match(service.log(), oneLine)) << service.log();
        // Every credential in the rows above begins with this word, so one search shows that none
        // of them was logged.
        EXPECT_EQ(service.log().find("hunter"), std::string::npos);
        EXPECT_EQ(service.output(), "");
    }
}

TEST(SettingsBinary, ListensOnlyWhereTold) {
    struct Case {
        std::string listen;
        const char* reached;
        const char* unreached;
    };
    const Case cases[] = {
        {"127.0.0.1:8081", "127.0.0.1", "::1"},
        {"[::1]:8081", "::1", "127.0.0.1"},
    };
    for (const auto& c : cases) {
        ServiceBinary service({"WEBHOOK_SSE_LISTEN=" + c.listen});
        ASSERT_TRUE(service.waitUntilServing(10s, c.reached)) << service.log();
        EXPECT_TRUE(service.waitForLog("Webhook SSE server starting on " + c.listen + "\n")) << service.log();
        TestClient client(servicePort, c.reached);
        client.send("GET /health HTTP/1.1\r\nHost: x\r\n\r\n");
        auto health = client.readReply();
        ASSERT_TRUE(health) << c.listen;
        EXPECT_EQ(health->body, "OK");
        // The same port on the other family's loopback address must refuse, which shows that the
        // listener does not cover both families.
        EXPECT_FALSE(TestClient(servicePort, c.unreached).connected()) << c.listen;
    }
}

// For journald: the priority in front, no time, whatever the line is; and a
// failure at the start is an error in that format too.
TEST(SettingsBinary, TheJournalFormatOpensEachLineWithItsPriorityInsteadOfItsTime) {
    const std::string journal = "WEBHOOK_SSE_LOG_FORMAT=journal";
    {
        ServiceBinary service({journal, "WEBHOOK_SSE_LISTEN=127.0.0.1:8081", "WEBHOOK_SSE_SECRET=s3cret"});
        ASSERT_TRUE(service.waitUntilServing()) << service.log();
        EventStreamClient stream(servicePort);
        ASSERT_EQ(stream.nextData(), R"({"type":"connected"})");
        // The stream's line has to be in the log before the post is sent, since the expected text
        // below fixes the order of the lines.
        ASSERT_TRUE(service.waitForLog("Total: 1\n")) << service.log();
        auto refused = requestOnce(servicePort, postRequest(R"({"status":"passed"})"));
        ASSERT_TRUE(refused);
        EXPECT_EQ(refused->status, 401);
        ASSERT_TRUE(service.waitForLog("Unauthorized")) << service.log();
        // In syslog's numbering 6 is informational, 4 a warning and 3 an error. Only the fixed
        // text goes through literally(); the caller's port differs from run to run and stays a
        // pattern, so it is added after the escaping.
        std::regex expected(literally("<6>Webhook SSE server starting on 127.0.0.1:8081\n"
                                      "<6>New SSE client connected. Total: 1\n"
                                      "<4>Unauthorized webhook from 127.0.0.1:") +
                            R"(\d+: no X-Hub-Signature-256 and no Authorization\n)");
        EXPECT_TRUE(std::regex_match(service.log(), expected)) << service.log();
    }
    {
        ServiceBinary malformed({journal, "WEBHOOK_SSE_IDLE_TIMEOUT=0s"});
        EXPECT_EQ(malformed.waitForExit(exitWait), 1);
        // The priority is there although the start failed on another setting, so the log format
        // must already be in force when the malformed one is reported.
        EXPECT_EQ(malformed.log(), "<3>WEBHOOK_SSE_IDLE_TIMEOUT \"0s\" is malformed: it must lie between 1ms and 24h\n");
    }
    // Port 8081 held by another socket: the listener cannot bind.
    // SO_REUSEADDR: the connections of the instance above may still be in
    // TIME_WAIT on the port; a listener the service would bind is refused all
    // the same.
    int holder = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(holder, 0);
    int reuse = 1;
    ASSERT_EQ(::setsockopt(holder, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse), 0);
    sockaddr_in address{.sin_family = AF_INET, .sin_port = htons(servicePort), .sin_addr = {htonl(INADDR_LOOPBACK)}, .sin_zero = {}};
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
    // The holder has to listen, not just bind: Linux lets two sockets that both set SO_REUSEADDR
    // share a port while neither listens, and then the service's own bind might succeed.
    ASSERT_EQ(::listen(holder, 1), 0);
    ServiceBinary unbound({journal, "WEBHOOK_SSE_LISTEN=127.0.0.1:8081"});
    EXPECT_EQ(unbound.waitForExit(exitWait), 1);
    ::close(holder);
    // The start line comes before the bind, so both lines appear. In the second, [^\n<]* leaves
    // the wording before the reason open but crosses neither a line end nor another priority,
    // which keeps the match to two lines.
    std::regex bindFailed(R"(<6>Webhook SSE server starting on 127\.0\.0\.1:8081\n<3>[^\n<]*address already in use\n)");
    EXPECT_TRUE(std::regex_match(unbound.log(), bindFailed)) << unbound.log();
}

// An empty origin leaves the Origin field out altogether, unlike sending it with no value. The
// length of 0 is sent whatever the method, so a POST built here has an empty body, which the
// webhook answers with 400.
std::string originRequest(const std::string& method, const std::string& path, const std::string& origin) {
    std::string request = method + " " + path + " HTTP/1.1\r\nHost: x\r\n";
    if (!origin.empty()) request += "Origin: " + origin + "\r\n";
    return request + "Content-Length: 0\r\n\r\n";
}

TEST(SettingsBinary, ListedOriginsAreEchoedAndOthersGetNone) {
    ServiceBinary service({"WEBHOOK_SSE_EVENTS_ORIGINS=https://a.test, http://localhost:3000",
                           "WEBHOOK_SSE_WEBHOOK_ORIGINS=*"});
    ASSERT_TRUE(service.waitUntilServing()) << service.log();

    struct Case {
        std::string origin;
        std::string allowed;  // empty: no Access-Control-Allow-Origin
    };
    const Case events[] = {{"https://a.test", "https://a.test"},
                           {"http://localhost:3000", "http://localhost:3000"},
                           {"https://b.test", ""},
                           {"", ""}};
    for (const auto& c : events) {
        TestClient client(servicePort);
        client.send(originRequest("GET", "/events", c.origin));
        auto head = client.readHead();
        ASSERT_TRUE(head) << c.origin;
        EXPECT_EQ(head->status, 200);
        EXPECT_EQ(head->header("access-control-allow-origin"), c.allowed) << c.origin;
        EXPECT_EQ(head->has("access-control-allow-origin"), !c.allowed.empty()) << c.origin;
        // Vary is expected even where no origin is allowed or sent: a shared cache that kept such
        // a reply without it could hand it to a page of a listed origin, whose browser would then
        // refuse it.
        EXPECT_EQ(head->header("vary"), "Origin") << c.origin;
    }

    auto preflight = requestOnce(servicePort, originRequest("OPTIONS", "/webhook", "https://anyone.test"));
    ASSERT_TRUE(preflight);
    EXPECT_EQ(preflight->status, 204);
    EXPECT_EQ(preflight->header("access-control-allow-origin"), "*");
    EXPECT_FALSE(preflight->has("vary"));
}

// The webhook's replies, an accepted post's among them, name the request's
// Origin only when it is listed, and say that they vary by it.
TEST(SettingsBinary, WebhookRepliesEchoOnlyListedOrigins) {
    ServiceBinary service({"WEBHOOK_SSE_WEBHOOK_ORIGINS=https://a.test,https://b.test"});
    ASSERT_TRUE(service.waitUntilServing()) << service.log();

    struct Case {
        std::string method;
        std::string origin;
        int status;
        std::string allowed;  // empty: no Access-Control-Allow-Origin
    };
    // The status depends on the method and body, not on the origin: an unlisted preflight still
    // gets 204 and a GET 405. Leaving the allow field out is the whole refusal, and it is the
    // browser that acts on it.
    const Case cases[] = {{"OPTIONS", "https://a.test", 204, "https://a.test"},
                          {"POST", "https://b.test", 400, "https://b.test"},  // empty body: bad JSON
                          {"GET", "https://b.test", 405, "https://b.test"},
                          {"OPTIONS", "https://c.test", 204, ""},
                          {"GET", "", 405, ""}};
    for (const auto& c : cases) {
        auto reply = requestOnce(servicePort, originRequest(c.method, "/webhook", c.origin));
        ASSERT_TRUE(reply) << c.method << " " << c.origin;
        EXPECT_EQ(reply->status, c.status) << c.method << " " << c.origin;
        EXPECT_EQ(reply->header("access-control-allow-origin"), c.allowed) << c.method << " " << c.origin;
        EXPECT_EQ(reply->has("access-control-allow-origin"), !c.allowed.empty()) << c.method << " " << c.origin;
        EXPECT_EQ(reply->header("vary"), "Origin") << c.method << " " << c.origin;
    }
    // The four bytes null are valid JSON, and the webhook takes them. Both origins get 200, so a
    // post from an unlisted page is still accepted; only the field that would let the page read
    // the reply is missing.
    for (const std::string origin : {"https://a.test", "https://c.test"}) {
        std::string request = "POST /webhook HTTP/1.1\r\nHost: x\r\nOrigin: " + origin +
                              "\r\nContent-Length: 4\r\n\r\nnull";
        auto accepted = requestOnce(servicePort, request);
        ASSERT_TRUE(accepted) << origin;
        EXPECT_EQ(accepted->status, 200) << origin;
        EXPECT_EQ(accepted->body, "OK") << origin;
        EXPECT_EQ(accepted->has("access-control-allow-origin"), origin == "https://a.test") << origin;
        if (origin == "https://a.test") {
            EXPECT_EQ(accepted->header("access-control-allow-origin"), origin);
        }
        EXPECT_EQ(accepted->header("vary"), "Origin") << origin;
    }
}

// Given both to the service and to opensslHmac(), which must agree on it. It goes into a shell
// command between single quotes, so it must hold none itself, and the setting takes only visible
// ASCII without spaces.
constexpr std::string_view secret = "0penSesame-42";

// The HMAC-SHA256 of `body` in hex, computed by `openssl dgst`.
std::string opensslHmac(const std::string& body) {
    std::string path = (std::filesystem::temp_directory_path() / "signed_body_XXXXXX").string();
    // mkstemp() writes the chosen name over the X's in path, so the string must be writable, and
    // the later command and unlink() use the changed name. On failure the result is empty, which
    // the length check on the first signature would show.
    int fd = mkstemp(path.data());
    if (fd < 0) return "";
    bool whole = write(fd, body.data(), body.size()) == static_cast<ssize_t>(body.size());
    close(fd);
    std::string output;
    if (whole) {
        // Signing with a separate program keeps the service's HMAC from being checked against
        // itself. With -r the digest comes first, then a space and the file name, which is why the
        // return below cuts at the first space.
        std::string command = "openssl dgst -sha256 -hmac '" + std::string(secret) + "' -r " + path;
        // pclose() runs at the end of this block, before the file is unlinked, and waits for the
        // command to finish. When popen() fails the pointer is null, the deleter is not called and
        // the output stays empty.
        std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
        std::array<char, 256> buffer{};
        while (pipe && fgets(buffer.data(), buffer.size(), pipe.get())) output += buffer.data();
    }
    unlink(path.c_str());
    return output.substr(0, output.find(' '));
}

std::string post(const std::string& body, const std::string& headers) {
    return "POST /webhook HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n" + headers +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The same post with a chunked body, and `trailer` (whole field lines) after
// its last chunk.
std::string chunkedPost(const std::string& body, const std::string& headers, const std::string& trailer) {
    char size[32];
    // The chunk size is in hex: a body of 90 bytes is announced as 5a. The body must not be empty,
    // since a chunk of size 0 is the last one and the rest would then be read as trailer.
    std::snprintf(size, sizeof size, "%zx\r\n", body.size());
    return "POST /webhook HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n" + headers +
           "Transfer-Encoding: chunked\r\n\r\n" + size + body + "\r\n0\r\n" + trailer + "\r\n";
}

TEST(SettingsBinary, WithASecretOnlySignedOrBearerWebhooksReachTheStreams) {
    ServiceBinary service({"WEBHOOK_SSE_SECRET=" + std::string(secret)});
    ASSERT_TRUE(service.waitUntilServing()) << service.log();
    EventStreamClient stream(servicePort);
    ASSERT_TRUE(stream.head());
    ASSERT_EQ(stream.nextData(), R"({"type":"connected"})");
    ASSERT_TRUE(service.waitForLog("New SSE client connected. Total: 1"));

    auto body = [](const std::string& content) {
        return R"({"status":"passed","took":"1s","url":"https://ci.test/","content":")" + content + "\"}";
    };
    const std::string signature = "sha256=" + opensslHmac(body("signed"));
    // Seven characters of sha256= and 64 hex digits make 71. This stops the test if openssl gave
    // nothing, and it makes the 70-character cut in the truncated row exactly one digit short.
    ASSERT_EQ(signature.size(), 71u);
    const std::string signedTwice = "sha256=" + opensslHmac(body("twice"));
    const std::string signedBoth = "sha256=" + opensslHmac(body("both"));
    const std::string bearer = "Authorization: Bearer " + std::string(secret) + "\r\n";

    struct Case {
        std::string name;
        std::string request;
        int status;
        std::string reason;  // of the log line; empty when taken
        const char* from = "127.0.0.1";
    };
    // The contents signed, bearer, both and trailed belong to the four taken rows, in that order;
    // a refused row that got through would add an event and break the sequence read at the end.
    // Rows that reuse the first signature change one thing at a time: a digit less, or another
    // body under it. Duplicates are refused even when both copies are right.
    const Case cases[] = {
        {"unsigned", post(body("unsigned"), ""), 401, "no X-Hub-Signature-256 and no Authorization"},
        {"unsigned, over IPv6", post(body("unsigned"), ""), 401, "no X-Hub-Signature-256 and no Authorization", "::1"},
        {"signed", post(body("signed"), "X-Hub-Signature-256: " + signature + "\r\n"), 200, ""},
        {"truncated", post(body("signed"), "X-Hub-Signature-256: " + signature.substr(0, 70) + "\r\n"), 401,
         "X-Hub-Signature-256 is not 64 hexadecimal digits after sha256="},
        {"changed after signing", post(body("changed"), "X-Hub-Signature-256: " + signature + "\r\n"), 401,
         "X-Hub-Signature-256 does not match the body"},
        {"bearer", post(body("bearer"), "Authorization: Bearer " + std::string(secret) + "\r\n"), 200, ""},
        {"wrong bearer", post(body("wrong"), "Authorization: Bearer " + std::string(secret.substr(1)) + "\r\n"), 401,
         "the Bearer token is wrong"},
        // A proof field sent twice: a proxy checking the first would disagree
        // with a service taking the last, so neither is taken.
        {"signed twice",
         post(body("twice"), "X-Hub-Signature-256: " + signedTwice + "\r\nX-Hub-Signature-256: " + signedTwice + "\r\n"),
         401, "more than one X-Hub-Signature-256 field"},
        {"a bad signature, then a good one",
         post(body("twice"), "X-Hub-Signature-256: sha256=00\r\nX-Hub-Signature-256: " + signedTwice + "\r\n"), 401,
         "more than one X-Hub-Signature-256 field"},
        {"a wrong bearer, then the right one",
         post(body("twice"), "Authorization: Bearer nope\r\n" + bearer), 401, "more than one Authorization field"},
        {"signed, bearer twice", post(body("twice"), "X-Hub-Signature-256: " + signedTwice + "\r\n" + bearer + bearer),
         401, "more than one Authorization field"},
        {"one of each", post(body("both"), "X-Hub-Signature-256: " + signedBoth + "\r\n" + bearer), 200, ""},
        // Trailer fields are no proof: a proxy reads the header alone.
        {"bearer in the trailer only", chunkedPost(body("trailer"), "", bearer), 401,
         "no X-Hub-Signature-256 and no Authorization"},
        {"signature in the trailer only",
         chunkedPost(body("trailer"), "", "X-Hub-Signature-256: sha256=" + opensslHmac(body("trailer")) + "\r\n"), 401,
         "no X-Hub-Signature-256 and no Authorization"},
        {"bearer, and another in the trailer", chunkedPost(body("trailed"), bearer, bearer), 200, ""},
    };
    // A refusal is logged at most once a second: each refused case comes a
    // second after the last.
    auto lastRefused = std::chrono::steady_clock::now() - 1s;
    for (const auto& c : cases) {
        if (c.status == 401) {
            // lastRefused starts a second in the past, so the first refusal waits for nothing.
            // Taken cases skip the wait, as the limit concerns refusals alone.
            std::this_thread::sleep_until(lastRefused + 1s);
            lastRefused = std::chrono::steady_clock::now();
        }
        std::size_t logBefore = service.log().size();
        TestClient client(servicePort, c.from);
        client.send(c.request);
        auto reply = client.readReply();
        ASSERT_TRUE(reply) << c.name;
        EXPECT_EQ(reply->status, c.status) << c.name;
        if (c.status == 401) {
            EXPECT_EQ(reply->body, "Unauthorized\n") << c.name;
            EXPECT_EQ(reply->header("content-type"), "text/plain; charset=utf-8");
            // An IPv6 address has colons of its own, so the log puts it in brackets to set the
            // port apart; a colon in the address is what decides here.
            std::string caller = std::string(c.from).find(':') == std::string::npos ? c.from : "[" + std::string(c.from) + "]";
            // The line may follow the reply: its loop writes it with the others of its turn.
            std::string needle = "Unauthorized webhook from " + caller + ":";
            // Earlier refusals from the same address have left the same words in the log. They are
            // counted first and one more is asked for, so that the wait ends on this case's line:
            // after three refusals it waits for the fourth.
            int earlier = testing_support::countOccurrences(service.log().substr(0, logBefore), needle);
            ASSERT_TRUE(service.waitForLog(needle, earlier + 1)) << c.name << service.log();
            std::string logged = service.log().substr(logBefore);
            std::regex line("Unauthorized webhook from " + literally(caller) + ":[0-9]+: " + literally(c.reason) + "\n");
            EXPECT_TRUE(std::regex_search(logged, line)) << c.name << ": " << logged;
        } else {
            EXPECT_EQ(reply->body, "OK") << c.name;
        }
        letStreamsSettle();
    }
    // Only the taken posts reached the stream, in order.
    for (const char* content : {"signed", "bearer", "both", "trailed"}) {
        auto event = stream.nextData();
        ASSERT_TRUE(event) << content;
        EXPECT_EQ(jsonMember(*event, "content"), content);
    }
    EXPECT_FALSE(stream.nextData(200ms));

    // A browser sends its preflight without the proof, so the secret must not apply to OPTIONS.
    auto preflight = requestOnce(servicePort, "OPTIONS /webhook HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(preflight);
    EXPECT_EQ(preflight->status, 204);
    EXPECT_EQ(service.log().find(secret), std::string::npos) << service.log();
}

// The port a client's connection has on its side: the peer's port as the
// service sees it.
unsigned short localPort(const TestClient& client) {
    // sockaddr_storage has room for either family, and the family that getsockname() fills in
    // decides how it is read. The port is in network byte order, hence ntohs(). A failure gives 0,
    // a port no logged connection can have, so the comparison fails.
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (getsockname(client.descriptor(), reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
    if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
    return ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
}

// Behind a trusted proxy the log names the sender it forwards, with the
// connection it came by; a connection from anywhere else, or a header that
// cannot be read, is named as it was without the setting.
TEST(SettingsBinary, BehindATrustedProxyTheLogNamesTheForwardedSender) {
    // Only the IPv4 loopback address is trusted, so the same kind of header sent over IPv6 must be
    // ignored. The events key makes a stream without a token a refusal, which lets both endpoints
    // be checked in each case.
    ServiceBinary service({"WEBHOOK_SSE_SECRET=" + std::string(secret), "WEBHOOK_SSE_TRUSTED_PROXIES=127.0.0.1",
                           "WEBHOOK_SSE_EVENTS_KEY=events-key"});
    ASSERT_TRUE(service.waitUntilServing()) << service.log();
    struct Case {
        const char* from;
        std::string headers;
        std::string caller;  // "%p" stands for the connection's own port
    };
    // The forwarded list is read from its end, the part added by the nearest hop. Row by row: of
    // two fields the last counts; a trusted address at the end is passed over for the one before
    // it; an entry with a port cannot be read, and the whole list is dropped rather than the entry
    // skipped; no header leaves the connection; and an untrusted connection has its header
    // ignored.
    const Case cases[] = {
        {"127.0.0.1", "X-Forwarded-For: 198.51.100.9\r\nX-Forwarded-For: 203.0.113.7\r\n", "203.0.113.7 via 127.0.0.1:%p"},
        {"127.0.0.1", "X-Forwarded-For: 2001:db8::7, 127.0.0.1\r\n", "2001:db8::7 via 127.0.0.1:%p"},
        {"127.0.0.1", "X-Forwarded-For: 203.0.113.7, 127.0.0.1:80\r\n", "127.0.0.1:%p"},
        {"127.0.0.1", "", "127.0.0.1:%p"},
        {"::1", "X-Forwarded-For: 203.0.113.7\r\n", "[::1]:%p"},
    };
    // One refusal a second is logged: each case waits for the next second.
    auto lastRefused = std::chrono::steady_clock::now() - 1s;
    for (const auto& c : cases) {
        std::this_thread::sleep_until(lastRefused + 1s);
        lastRefused = std::chrono::steady_clock::now();
        std::size_t logBefore = service.log().size();
        TestClient client(servicePort, c.from);
        client.send(post("{}", c.headers));
        auto reply = client.readReply();
        ASSERT_TRUE(reply) << c.headers;
        EXPECT_EQ(reply->status, 401) << c.headers;
        std::string caller = c.caller;
        // The port is known only once the client has connected, so the placeholder is filled in
        // here. Every caller must contain it: replace() throws when find() gives npos.
        caller.replace(caller.find("%p"), 2, std::to_string(localPort(client)));
        std::string line = "Unauthorized webhook from " + caller + ": no X-Hub-Signature-256 and no Authorization\n";
        EXPECT_TRUE(eventually([&] { return service.log().find(line, logBefore) != std::string::npos; }, 5s))
            << c.headers << "\n" << service.log().substr(logBefore);

        // A stream refused for want of a token names its caller the same way.
        TestClient reader(servicePort, c.from);
        reader.send("GET /events HTTP/1.1\r\nHost: relay.test\r\n" + c.headers + "\r\n");
        auto refusal = reader.readReply();
        ASSERT_TRUE(refusal) << c.headers;
        EXPECT_EQ(refusal->status, 401) << c.headers;
        std::string readerCaller = c.caller;
        readerCaller.replace(readerCaller.find("%p"), 2, std::to_string(localPort(reader)));
        // This refusal follows the webhook's at once, with no pause between them, and must be
        // logged all the same, so the test counts on the two kinds being limited apart.
        std::string streamLine = "Unauthorized stream from " + readerCaller + ": no token\n";
        EXPECT_TRUE(eventually([&] { return service.log().find(streamLine, logBefore) != std::string::npos; }, 5s))
            << c.headers << "\n" << service.log().substr(logBefore);
    }
}

constexpr unsigned short originsAdminPort = 9094;

double refusedOrigins(const char* endpoint) {
    auto samples = scrape(originsAdminPort);
    std::string name = "webhook_sse_origins_refused_total{endpoint=\"" + std::string(endpoint) + "\"}";
    return samples.count(name) ? samples[name] : -1;
}

// A request from a page the list leaves out is counted, and its origin
// logged once (not again within the minute, however often it comes), with
// the setting to change; an origin the setting could not list says so.
TEST(SettingsBinary, OriginsAListRefusesAreCountedAndLoggedOncePerOrigin) {
    ServiceBinary service({"WEBHOOK_SSE_EVENTS_ORIGINS=https://a.test", "WEBHOOK_SSE_WEBHOOK_ORIGINS=https://a.test",
                           "WEBHOOK_SSE_ADMIN_LISTEN=127.0.0.1:" + std::to_string(originsAdminPort)});
    ASSERT_TRUE(service.waitUntilServing()) << service.log();
    auto openStream = [](const std::string& origin) {
        TestClient client(servicePort);
        // Returning closes the connection, so each call is one short-lived stream. A refused
        // origin still gets status 200, so true says nothing about whether the page was allowed.
        client.send(originRequest("GET", "/events", origin));
        auto head = client.readHead();
        return head && head->status == 200;
    };
    auto webhook = [](const std::string& method, const std::string& origin) {
        auto reply = requestOnce(servicePort, originRequest(method, "/webhook", origin));
        return reply ? reply->status : 0;
    };
    const std::string eventsB = "Origin https://b.test is not allowed for /events; add it to WEBHOOK_SSE_EVENTS_ORIGINS\n";
    const std::string eventsNull =
        "Origin null is not allowed for /events; WEBHOOK_SSE_EVENTS_ORIGINS cannot list it, only * would let its pages "
        "in\n";
    const std::string webhookB =
        "Origin https://b.test is not allowed for /webhook; add it to WEBHOOK_SSE_WEBHOOK_ORIGINS\n";
    // The log is expected to spell the raw byte as the four characters \xff, hence the doubled
    // backslash here; the request further down sends the byte itself.
    const std::string webhookOdd =
        "Origin https://\\xff.test is not allowed for /webhook; WEBHOOK_SSE_WEBHOOK_ORIGINS cannot list it, only * "
        "would let its pages in\n";

    // Three refusals of one origin raise the counter three times but are logged once. The listed
    // origin and the request without one, next, must do neither.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(openStream("https://b.test"));
    ASSERT_TRUE(openStream("https://a.test"));
    ASSERT_TRUE(openStream(""));
    EXPECT_EQ(webhook("OPTIONS", "https://b.test"), 204);
    EXPECT_EQ(webhook("OPTIONS", "https://a.test"), 204);
    EXPECT_EQ(webhook("GET", "https://b.test"), 405);
    ASSERT_TRUE(service.waitForLog(eventsB)) << service.log();
    ASSERT_TRUE(service.waitForLog(webhookB)) << service.log();
    // A second later, other origins, and the first again: only the others.
    std::this_thread::sleep_for(1100ms);
    ASSERT_TRUE(openStream("https://b.test"));
    ASSERT_TRUE(openStream("null"));
    EXPECT_EQ(webhook("OPTIONS", "https://\xff.test"), 204);
    ASSERT_TRUE(service.waitForLog(eventsNull)) << service.log();
    ASSERT_TRUE(service.waitForLog(webhookOdd)) << service.log();

    // For /events that is three streams at the start, one repeat and null: 3 + 1 + 1 = 5. For
    // /webhook it is the OPTIONS and the GET from one origin and the OPTIONS with the odd byte: 3.
    // The scrape is retried, since the counters may trail the replies.
    EXPECT_TRUE(eventually([] { return refusedOrigins("events") == 5 && refusedOrigins("webhook") == 3; }, 3s))
        << refusedOrigins("events") << " " << refusedOrigins("webhook");
    std::this_thread::sleep_for(200ms);  // room for a line that should not come
    std::string log = service.log();
    for (const std::string& line : {eventsB, eventsNull, webhookB, webhookOdd})
        EXPECT_EQ(countOccurrences(log, line), 1) << line << log;
    EXPECT_EQ(countOccurrences(log, "Origin "), 4) << log;
    EXPECT_EQ(log.find("more in the last second"), std::string::npos) << "a repeat is not held back, just not logged";
}

// With the built-in origins nothing is judged: the reply names its origin
// whatever the page, and nothing is counted or logged.
TEST(SettingsBinary, BuiltInOriginsCountAndLogNoRefusal) {
    ServiceBinary service({"WEBHOOK_SSE_ADMIN_LISTEN=127.0.0.1:" + std::to_string(originsAdminPort)});
    ASSERT_TRUE(service.waitUntilServing()) << service.log();
    TestClient client(servicePort);
    client.send(originRequest("GET", "/events", "https://b.test"));
    auto head = client.readHead();
    ASSERT_TRUE(head);
    EXPECT_EQ(head->header("access-control-allow-origin"), relay::eventsAllowedOrigin);
    auto preflight = requestOnce(servicePort, originRequest("OPTIONS", "/webhook", "https://b.test"));
    ASSERT_TRUE(preflight);
    EXPECT_EQ(preflight->header("access-control-allow-origin"), relay::webhookAllowedOrigin);
    ASSERT_TRUE(service.waitForLog("New SSE client connected. Total: 1"));
    // 0 rather than the -1 of a missing sample: both counters must be exposed before anything was
    // refused. The wait above makes sure the stream was handled before they are read.
    EXPECT_EQ(refusedOrigins("events"), 0);
    EXPECT_EQ(refusedOrigins("webhook"), 0);
    EXPECT_EQ(service.log().find("Origin "), std::string::npos) << service.log();
}

TEST(SettingsBinary, RedissWithAPasswordCarriesWebhooksThroughRedis) {
    TlsCertificate certificate;
    ASSERT_TRUE(certificate.made());
    unsigned short tlsPort = freeLoopbackPort();
    const std::string password = "redis-pa55";
    // --tls-auth-clients no lets a client in without a certificate of its own, as the service is
    // given none; the password is then what admits it.
    RedisServer redis({"--tls-port", std::to_string(tlsPort), "--tls-cert-file", certificate.cert(), "--tls-key-file",
                       certificate.key(), "--tls-auth-clients", "no", "--requirepass", password});
    ASSERT_TRUE(redis.running());
    const std::string shown = "rediss://127.0.0.1:" + std::to_string(tlsPort);
    const std::string body = R"({"status":"passed","took":"1s","url":"https://ci.test/","content":"over tls"})";

    {
        ServiceBinary service({"WEBHOOK_SSE_REDIS_URL=rediss://:" + password + "@127.0.0.1:" + std::to_string(tlsPort),
                               "WEBHOOK_SSE_REDIS_CA=" + certificate.cert()});
        ASSERT_TRUE(service.waitUntilServing()) << service.log();
        // The post has to wait for the subscription: an event published earlier could miss this
        // service, and the stream would stay silent.
        ASSERT_TRUE(service.waitForLog("Redis backplane: subscribed to webhook-sse:events on " + shown + "\n"))
            << service.log();
        EventStreamClient stream(servicePort);
        ASSERT_EQ(stream.nextData(), R"({"type":"connected"})");
        letStreamsSettle();
        auto reply = requestOnce(servicePort, post(body, ""));
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, 200) << service.log();
        auto event = stream.nextData();
        ASSERT_TRUE(event) << service.log();
        EXPECT_EQ(jsonMember(*event, "content"), "over tls");
        EXPECT_EQ(service.log().find(password), std::string::npos) << service.log();
    }
    {
        // The wrong password ends with the right one, so the search of the log at the end covers
        // both.
        ServiceBinary service({"WEBHOOK_SSE_REDIS_URL=rediss://:wrong-" + password + "@127.0.0.1:" +
                                   std::to_string(tlsPort),
                               "WEBHOOK_SSE_REDIS_CA=" + certificate.cert()});
        // The service starts and serves although Redis turns it down; what fails is the post,
        // answered with 503 since its event could not be passed on, rather than with an OK for
        // something that reaches no stream.
        ASSERT_TRUE(service.waitUntilServing()) << service.log();
        EXPECT_TRUE(service.waitForLog("Redis backplane: cannot reach " + shown + ": AUTH: WRONGPASS")) << service.log();
        auto reply = requestOnce(servicePort, post(body, ""));
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, 503);
        EXPECT_EQ(service.log().find(password), std::string::npos) << service.log();
    }
}

}  // namespace
