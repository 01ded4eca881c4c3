// The HTTP front as a client sees it: framing, routing, limits, persistence.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "http/connection.hpp"
#include "reply_then_next.hpp"
#include "service_process.hpp"
#include "test_client.hpp"

namespace {

using namespace testing_support;

// One service process serves the whole suite: gtest runs SetUpTestSuite before the first test and
// TearDownTestSuite after the last. Tests therefore share the server's state, and isolation comes
// only from each test making its own connections. A test that brings the service down affects
// those that run after it.
class HttpFront : public ::testing::Test {
protected:
    static void SetUpTestSuite() { service = new ServiceProcess(); }
    static void TearDownTestSuite() { delete service; }
    // A fatal failure in SetUp makes gtest skip the test body, so a service that did not start, or
    // that an earlier test brought down, is reported here and not as a string of connection
    // errors.
    void SetUp() override { ASSERT_TRUE(service->running()); }
    unsigned short port() const { return service->port(); }
    static ServiceProcess* service;
};
// A static member that is not inline needs this definition outside the class; it stays null until
// SetUpTestSuite runs.
ServiceProcess* HttpFront::service = nullptr;

TEST_F(HttpFront, HealthAnswersOkToAnyMethodWithAnyQuery) {
    for (const char* request : {"GET /health HTTP/1.1\r\nHost: x\r\n\r\n",
                                "POST /health HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc",
                                "DELETE /health HTTP/1.1\r\nHost: x\r\n\r\n",
                                "GET /health?probe=1&x HTTP/1.1\r\nHost: x\r\n\r\n"}) {
        auto reply = requestOnce(port(), request);
        ASSERT_TRUE(reply) << request;
        EXPECT_EQ(reply->status, 200) << request;
        EXPECT_EQ(reply->body, "OK");
        EXPECT_EQ(reply->header("content-type"), "text/plain; charset=utf-8");
        EXPECT_EQ(reply->header("content-length"), "2");
        EXPECT_TRUE(reply->has("date"));
    }
    // A reply to HEAD states the length a GET would have, 2 for "OK", but carries no body bytes. A
    // reader that went by Content-Length alone would wait for two bytes that never come.
    auto head = requestOnce(port(), "HEAD /health HTTP/1.1\r\nHost: x\r\n\r\n", true);
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 200);
    EXPECT_EQ(head->header("content-length"), "2");
}

TEST_F(HttpFront, RoutesMatchExactDecodedPathsAndRedirectUncleanOnes) {
    struct Case {
        std::string target;
        int status;
        std::string location;  // for redirects
    };
    // Cleaning looks at the path as sent, matching at the decoded one. "/heal%74h" decodes to
    // "/health" and matches. "/%2e/health" decodes to "/./health", yet gets 404 and no redirect,
    // because the dot was escaped; "/./nothing//" holds a plain dot and is redirected. The
    // redirect does not depend on the target existing, keeps the query and keeps one trailing
    // slash. An escape that is not hex, "%zz", is a 400.
    const Case cases[] = {
        {"/health", 200, ""},
        {"/heal%74h", 200, ""},
        {"/health/", 404, ""},
        {"/health%2F", 404, ""},
        {"/%2e/health", 404, ""},
        {"/nothing", 404, ""},
        {"/", 404, ""},
        {"//health", 301, "/health"},
        {"/a/../health?x=1", 301, "/health?x=1"},
        {"/./nothing//", 301, "/nothing/"},
        {"/bad%zz", 400, ""},
        {"http://example.com/health", 200, ""},
    };
    for (const auto& c : cases) {
        auto reply = requestOnce(port(), "GET " + c.target + " HTTP/1.1\r\nHost: x\r\n\r\n");
        ASSERT_TRUE(reply) << c.target;
        EXPECT_EQ(reply->status, c.status) << c.target;
        // Only redirects have an expected location; for other statuses the field in the table is
        // empty and is not compared.
        if (c.status == 301) {
            EXPECT_EQ(reply->header("location"), c.location) << c.target;
        }
        if (c.status == 404) {
            EXPECT_EQ(reply->body, "404 page not found\n") << c.target;
            EXPECT_EQ(reply->header("content-type"), "text/plain; charset=utf-8");
            EXPECT_EQ(reply->header("x-content-type-options"), "nosniff");
        }
    }
}

TEST_F(HttpFront, HeadersAreBoundedExactly) {
    const std::string start = "GET /health HTTP/1.1\r\nHost: x\r\nX-Fill: ";
    // Builds a head of exactly `total` bytes, the final blank line included; the 4 is the closing
    // "\r\n\r\n". `start` is 39 bytes, so a total of 100 gives 57 fill characters: 39 + 57 + 4. A
    // total under 43 would wrap the unsigned subtraction.
    auto requestOfSize = [&](std::size_t total) {
        return start + std::string(total - start.size() - 4, 'a') + "\r\n\r\n";
    };
    // The bound is inclusive: a head of maxHeaderBytes passes, and one byte more gets 431 below.
    auto atLimit = requestOnce(port(), requestOfSize(relay::maxHeaderBytes));
    ASSERT_TRUE(atLimit);
    EXPECT_EQ(atLimit->status, 200);

    TestClient over(port());
    over.send(requestOfSize(relay::maxHeaderBytes + 1));
    auto refused = over.readReply();
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 431);
    EXPECT_TRUE(over.waitForClose());

    // A single header line far longer than 64 KiB is legal under the bound.
    auto cookie = requestOnce(port(), "GET /health HTTP/1.1\r\nHost: x\r\nCookie: " + std::string(200'000, 'c') + "\r\n\r\n");
    ASSERT_TRUE(cookie);
    EXPECT_EQ(cookie->status, 200);
}

TEST_F(HttpFront, MalformedRequestsGet400AndTheConnectionCloses) {
    // A version that is well formed but not served, HTTP/2.0, is answered with 400 just like one
    // that cannot be parsed.
    for (const char* request : {"GARBAGE\r\n\r\n", "GET /health HTTP/9.x\r\n\r\n", "GET /health HTTP/2.0\r\n\r\n",
                                "GET /health HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n",
                                "GET /health HTTP/1.1\r\nBad Header\r\n\r\n"}) {
        // None of these requests asks for a close, so the end of the connection seen below is the
        // server's own doing.
        TestClient client(port());
        client.send(request);
        auto reply = client.readReply();
        ASSERT_TRUE(reply) << request;
        EXPECT_EQ(reply->status, 400) << request;
        EXPECT_TRUE(client.waitForClose()) << request;
    }
}

// The head as a proxy in front would read it: an HTTP/1.1 request names one
// Host, no request more than one, and no field continues on the next line.
// A refused head closes the connection, so the request sent after it on the
// same connection is never answered.
TEST_F(HttpFront, HeadsWithoutOneHostOrWithAFoldedLineGet400) {
    struct Case {
        std::string name;
        std::string request;
        // Also decides what must follow the reply: 400 expects the connection to end, any other
        // value expects it to read on. An accepted case must therefore be persistent, which is why
        // the accepted HTTP/1.0 ones send keep-alive.
        int status;
    };
    // Just the request line, so each case adds its own fields and the blank line; `get + "\r\n"`
    // is a head with no fields at all.
    const std::string get = "GET /health HTTP/1.1\r\n";
    const Case cases[] = {
        {"1.1 with Host", get + "Host: x\r\n\r\n", 200},
        {"1.1 with host in lower case", get + "host: x\r\n\r\n", 200},
        {"1.1 with an empty Host", get + "Host:\r\n\r\n", 200},
        {"1.1 without Host", get + "\r\n", 400},
        {"1.1 POST without Host", "POST /health HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}", 400},
        {"1.1 webhook without Host", "POST /webhook HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}", 400},
        {"1.0 without Host", "GET /health HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", 200},
        {"1.0 with Host", "GET /health HTTP/1.0\r\nHost: x\r\nConnection: keep-alive\r\n\r\n", 200},
        {"1.1 with two Host", get + "Host: x\r\nHost: y\r\n\r\n", 400},
        {"1.1 with the same Host twice", get + "Host: x\r\nHost: x\r\n\r\n", 400},
        {"1.1 with two Host apart", get + "Host: x\r\nAccept: */*\r\nhost: x\r\n\r\n", 400},
        {"1.0 with two Host", "GET /health HTTP/1.0\r\nHost: x\r\nHost: y\r\n\r\n", 400},
        // Folded lines (obs-fold), in fields the service reads and in others.
        {"fold by a space", get + "Host: x\r\nX-Other: a\r\n b\r\n\r\n", 400},
        {"fold by a tab", get + "Host: x\r\nX-Other: a\r\n\tb\r\n\r\n", 400},
        {"fold of Host", get + "Host: x\r\n y\r\n\r\n", 400},
        {"fold of an empty value", get + "X-Other:\r\n b\r\nHost: x\r\n\r\n", 400},
        {"fold of Content-Length", "POST /health HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n 0\r\n\r\n{}", 400},
        {"fold of Transfer-Encoding",
         "POST /health HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n , gzip\r\n\r\n0\r\n\r\n", 400},
        {"fold of Authorization", "POST /webhook HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer\r\n  s\r\n"
                                  "Content-Length: 2\r\n\r\n{}", 400},
        {"fold on HTTP/1.0", "GET /health HTTP/1.0\r\nX-Other: a\r\n b\r\n\r\n", 400},
        {"a blank before the first field", get + " Host: x\r\n\r\n", 400},
        // A body may hold anything, a line that starts with a blank included.
        {"blank-led line in a body", "POST /health HTTP/1.1\r\nHost: x\r\nContent-Length: 7\r\n\r\na\r\n b\r\n", 200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A refusal ends the connection; what is accepted reads on.
        expectReplyThenCloseOrNext(port(), c.request, c.status, c.status == 400);
    }
}

TEST_F(HttpFront, PipelinedRequestsAreAnsweredInOrder) {
    TestClient client(port());
    // All four go out in one send. The five bytes of "hello" must be skipped although /health does
    // not use them, or the next request line would start with "helloGET". The 404 must not end the
    // connection, as a fourth reply is still due.
    client.send("GET /health HTTP/1.1\r\nHost: x\r\n\r\n"
                "POST /health HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello"
                "GET /nothing HTTP/1.1\r\nHost: x\r\n\r\n"
                "GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    // The 404 in third place is what makes the order visible among the 200s.
    for (int expected : {200, 200, 404, 200}) {
        auto reply = client.readReply();
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, expected);
    }
    EXPECT_TRUE(client.waitForClose());
}

// The end of the request and the client's FIN arrive together, after the
// server has read the start and waits: the reply comes, then the close
// (the FIN raises no readiness of its own once those bytes are read).
TEST_F(HttpFront, AClientThatHalfClosesWithItsLastBytesGetsTheReplyAndTheClose) {
    using namespace std::chrono_literals;
    // Each value is the missing end of one request: the blank line that completes the GET head, or
    // the two body bytes the POST has announced.
    for (const std::string& rest : {std::string("\r\n"), std::string("{}")}) {
        const bool withBody = rest == "{}";
        TestClient client(port());
        client.send(withBody ? "POST /health HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n"
                             : "GET /health HTTP/1.1\r\nHost: x\r\n");
        std::this_thread::sleep_for(50ms);  // the server reads the start on its own
        client.send(rest);
        // Closes only the sending direction, so the reply can still be read.
        client.shutdownWrite();
        auto reply = client.readReply();
        ASSERT_TRUE(reply) << rest;
        EXPECT_EQ(reply->status, 200) << rest;
        // Neither request asks for a close and HTTP/1.1 persists by default, so it is the FIN that
        // must bring it about.
        EXPECT_TRUE(client.waitForClose(2s)) << rest;
    }
}

TEST_F(HttpFront, Http10ClosesUnlessAskedToKeepAlive) {
    TestClient plain(port());
    plain.send("GET /health HTTP/1.0\r\n\r\n");
    auto reply = plain.readReply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->statusLine, "HTTP/1.0 200 OK");
    EXPECT_TRUE(plain.waitForClose());

    TestClient kept(port());
    kept.send("GET /health HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    ASSERT_TRUE(kept.readReply());
    // A second answer on the same connection is the proof that it was kept.
    kept.send("GET /health HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    auto second = kept.readReply();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->status, 200);
}

TEST_F(HttpFront, ContinueIsSentOnlyWhenTheHandlerReadsTheBody) {
    TestClient client(port());
    const std::string body = R"({"status":"ok"})";
    // Sends only the head and holds back the 15 body bytes until the interim reply has arrived. A
    // server that waited for the body in silence would fail the two-second wait below.
    client.send("POST /webhook HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: " +
                std::to_string(body.size()) + "\r\n\r\n");
    ASSERT_TRUE(client.readUntil("HTTP/1.1 100 Continue\r\n\r\n", std::chrono::seconds(2)));
    client.send(body);
    auto reply = client.readReply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);

    // /health never reads the body, so the client's body may or may not
    // follow: the connection cannot be reused and is closed after the reply.
    TestClient unread(port());
    unread.send("POST /health HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 10\r\n\r\n");
    auto ok = unread.readReply();
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->status, 200);
    // Ten body bytes were announced and never sent. Were the connection kept, the first ten bytes
    // of a following request could be taken for that body.
    EXPECT_EQ(ok->header("connection"), "close");
    EXPECT_TRUE(unread.waitForClose());
}

}  // namespace
