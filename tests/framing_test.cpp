// Request framing as a client sees it: every way of declaring a body either
// frames it exactly or is refused with the connection closed, so that no body
// is ever read as a request of its own.
#include <gtest/gtest.h>

#include "event_stream_client.hpp"
#include "reply_then_next.hpp"
#include "service_process.hpp"
#include "test_client.hpp"

namespace {

using namespace testing_support;
using namespace std::chrono_literals;

// A whole webhook whose status names it; found in the log or on a stream, it
// was acted on.
std::string webhookPost(const std::string& status) {
    std::string body = R"({"status":")" + status + R"(","took":"1ms","url":"https://x.test/","content":"c"})";
    return "POST /webhook HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

const std::string hidden = webhookPost("smuggled");

std::string chunk(const std::string& data) {
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", data.size());
    return size + data + "\r\n";
}

// `hidden` as a chunked body: read as one, it is a body and not a request.
const std::string hiddenChunked = chunk(hidden) + "0\r\n\r\n";

const std::string validJson = R"({"status":"framed","took":"1ms","url":"https://x.test/","content":"c"})";
const std::string jsonChunked = chunk(validJson.substr(0, 10)) + chunk(validJson.substr(10)) + "0\r\n\r\n";

struct Case {
    std::string name;
    std::string request;
    int status;
    bool closes;  // the connection ends after the reply, nothing after it answered
};

std::string head(const std::string& target, const std::string& fields, const std::string& version = "HTTP/1.1") {
    return "POST " + target + " " + version + "\r\nHost: x\r\nContent-Type: application/json\r\n" + fields + "\r\n";
}

std::vector<Case> framingCases() {
    std::vector<Case> cases;
    for (std::string target : {"/webhook", "/health"}) {
        const int accepted = 200;
        auto add = [&](std::string name, std::string request, int status, bool closes) {
            cases.push_back({target + " " + name, std::move(request), status, closes});
        };
        auto framed = [&](const std::string& fields, const std::string& body) { return head(target, fields) + body; };
        // Refused codings: the body (a whole webhook) must never be read as a request.
        add("TE identity", framed("Transfer-Encoding: identity\r\n", hidden), 400, true);
        add("TE gzip", framed("Transfer-Encoding: gzip\r\n", hidden), 400, true);
        add("TE chunked, gzip", framed("Transfer-Encoding: chunked, gzip\r\n", hiddenChunked), 400, true);
        add("TE chunked, chunked", framed("Transfer-Encoding: chunked, chunked\r\n", hiddenChunked), 400, true);
        add("TE chunked twice", framed("Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", hiddenChunked),
            400, true);
        add("TE chunked then identity",
            framed("Transfer-Encoding: chunked\r\nTransfer-Encoding: identity\r\n", hiddenChunked), 400, true);
        add("TE empty", framed("Transfer-Encoding: \r\n", hidden), 400, true);
        add("TE ,", framed("Transfer-Encoding: ,\r\n", hidden), 400, true);
        add("TE chunked;x=1", framed("Transfer-Encoding: chunked;x=1\r\n", hiddenChunked), 400, true);
        add("TE on HTTP/1.0", head(target, "Transfer-Encoding: chunked\r\n", "HTTP/1.0") + hiddenChunked, 400, true);
        // A coding the service does not decode, under a final chunked: framed,
        // but not implemented.
        add("TE gzip, chunked", framed("Transfer-Encoding: gzip, chunked\r\n", hiddenChunked), 501, true);
        add("TE gzip then chunked", framed("Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", hiddenChunked),
            501, true);
        // Transfer-Encoding frames alone, whichever field comes first, and the
        // connection closes after the reply. A length of 4 read as the frame
        // would make /webhook fail its JSON.
        add("TE chunked + CL", framed("Transfer-Encoding: chunked\r\nContent-Length: 4\r\n", jsonChunked), accepted, true);
        add("CL + TE chunked", framed("content-length: 4\r\nTransfer-Encoding: Chunked\r\n", jsonChunked), accepted, true);
        add("CL bad + TE chunked", framed("Content-Length: x\r\nTransfer-Encoding: chunked\r\n", jsonChunked), accepted,
            true);
        add("CL + TE gzip", framed("Content-Length: 4\r\nTransfer-Encoding: gzip\r\n", hidden), 400, true);
        // Content-Length: a plain decimal; several only when they agree.
        const std::string length = std::to_string(validJson.size());
        for (const std::string& value : std::vector<std::string>{"+" + length, "-1", "0x" + length, length + "a", "", length + " " + length, "1e2",
                                  "99999999999999999999999"})
            add("CL '" + value + "'", framed("Content-Length: " + value + "\r\n", validJson), 400, true);
        add("CL differing", framed("Content-Length: " + length + "\r\nContent-Length: 4\r\n", validJson), 400, true);
        add("CL differing in a list", framed("Content-Length: " + length + ", 4\r\n", validJson), 400, true);
        add("CL identical twice", framed("Content-Length: " + length + "\r\nContent-Length: " + length + "\r\n", validJson),
            accepted, false);
        add("CL identical in a list", framed("Content-Length: " + length + ", " + length + "\r\n", validJson), accepted,
            false);
        // No blank between a field's name and its colon.
        add("space before colon (TE)", framed("Transfer-Encoding : chunked\r\n", hiddenChunked), 400, true);
        add("tab before colon (CL)", framed("Content-Length\t: " + length + "\r\n", validJson), 400, true);
        add("space before colon (other)", framed("X-Other : 1\r\nContent-Length: " + length + "\r\n", validJson), 400,
            true);
        // The forms that stay, for contrast.
        add("chunked", framed("Transfer-Encoding: chunked\r\n", jsonChunked), accepted, false);
        add("CL", framed("Content-Length: " + length + "\r\n", validJson), accepted, false);
    }
    return cases;
}

class Framing : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(service.running()); }
    unsigned short port() const { return service.port(); }
    ServiceProcess service;
};

TEST_F(Framing, EachFormIsFramedExactlyOrRefusedWithTheConnectionClosed) {
    for (const auto& c : framingCases()) {
        SCOPED_TRACE(c.name);
        auto reply = expectReplyThenCloseOrNext(port(), c.request, c.status, c.closes);
        if (reply && c.status >= 400) {
            EXPECT_EQ(reply->header("content-type"), "text/plain; charset=utf-8");
        }
    }
    // No hidden webhook was ever acted on: none logged.
    EXPECT_EQ(service.log().find("status=smuggled"), std::string::npos) << service.log();
}

TEST_F(Framing, AWebhookHiddenInABodyIsNeitherAnsweredNorBroadcast) {
    EventStreamClient stream(port());
    ASSERT_TRUE(stream.head());
    ASSERT_TRUE(stream.next());  // the greeting
    letStreamsSettle();

    TestClient smuggler(port());
    smuggler.send(head("/webhook", "Transfer-Encoding: identity\r\n") + hidden);
    auto reply = smuggler.readReply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 400);
    EXPECT_EQ(smuggler.readFor(300ms), "");
    EXPECT_TRUE(smuggler.waitForClose());

    // The first event the stream sees is the next honest one.
    ASSERT_TRUE(requestOnce(port(), webhookPost("honest")));
    auto event = stream.nextData();
    ASSERT_TRUE(event);
    EXPECT_EQ(jsonMember(*event, "status"), "honest");
}

}  // namespace
