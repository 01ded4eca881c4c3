// The /webhook endpoint end to end: replies, log lines, the body bound, and
// delivery of posted results to the open streams.
#include <gtest/gtest.h>

#include <future>
#include <thread>
#include <map>
#include <set>

#include "event_stream_client.hpp"
#include "service_process.hpp"
#include "test_client.hpp"
#include "webhook_post.hpp"

namespace {

using namespace testing_support;
using namespace std::chrono_literals;

// Each test gets its own fixture object, and with it a new service process, log and marker count,
// so log offsets and expected stream totals start afresh.
class Webhook : public ::testing::Test {
protected:
    // A fatal failure in SetUp keeps the test body from running, so no test talks to a port nobody
    // serves.
    void SetUp() override { ASSERT_TRUE(service.running()); }
    unsigned short port() const { return service.port(); }
    // What the service logged from offset `from` up to a marker post made
    // now. Every line a request logs is written before its reply, so once a
    // later request's line is in, an earlier one's can no longer come.
    std::string loggedBeforeMarker(std::size_t from) {
        // The number makes each marker unique within a test; otherwise the wait below could be met
        // by an earlier marker's line.
        std::string status = "marker" + std::to_string(markers_++);
        auto reply = requestOnce(port(), postRequest(R"({"status":")" + status + R"("})"));
        EXPECT_TRUE(reply && reply->status == 200);
        // The trailing comma ends the status, so looking for marker1 does not match marker10.
        std::string line = "Received webhook: status=" + status + ",";
        EXPECT_TRUE(service.waitForLog(line));
        std::string logged = service.log().substr(from);
        std::size_t at = logged.find(line);
        // Cuts at the newline before the marker, which also drops anything the logger puts ahead
        // of the message on that line. With "A\nP Received webhook: status=marker0," the newline
        // is at 1 and "A\n" is returned. No newline before the marker means nothing else was
        // logged, hence the empty string.
        std::size_t lineStart = logged.rfind('\n', at);
        return logged.substr(0, lineStart == std::string::npos ? 0 : lineStart + 1);
    }
    ServiceProcess service;

private:
    int markers_ = 0;
};

TEST_F(Webhook, RepliesByMethodAndBody) {
    struct Case {
        std::string request;
        int status;
        std::string body;
        std::string logLine;  // empty: nothing may be logged
        bool headOnly = false;
    };
    // The 400 rows fail in different ways: an empty body, a number for a known string field, and
    // an array at the top level. A top-level null decodes to a payload with empty fields and is
    // accepted, and keys match whatever their ASCII case.
    const Case cases[] = {
        {"OPTIONS /webhook HTTP/1.1\r\nHost: x\r\n\r\n", 204, "", ""},
        {"GET /webhook HTTP/1.1\r\nHost: x\r\n\r\n", 405, "Method not allowed\n", ""},
        {"HEAD /webhook HTTP/1.1\r\nHost: x\r\n\r\n", 405, "", "", true},
        {postRequest("{}", "post"), 405, "Method not allowed\n", ""},
        {postRequest(""), 400, "Bad request\n", "Error parsing webhook JSON: "},
        {postRequest(R"({"status":1})"), 400, "Bad request\n", "Error parsing webhook JSON: "},
        {postRequest("[]"), 400, "Bad request\n", "Error parsing webhook JSON: "},
        {postRequest("null"), 200, "OK", "Received webhook: status=, url=, took=\n"},
        {postRequest(R"({"STATUS":"a","url":"u","Took":"t"})"), 200, "OK", "Received webhook: status=a, url=u, took=t\n"},
    };
    for (const auto& c : cases) {
        // Taken before the request, so lines from earlier cases and their markers stay out of this
        // case's slice.
        std::size_t logBefore = service.log().size();
        auto reply = requestOnce(port(), c.request, c.headOnly);
        // Fatal, since the checks below dereference the reply.
        ASSERT_TRUE(reply) << c.request;
        EXPECT_EQ(reply->status, c.status) << c.request;
        EXPECT_EQ(reply->body, c.body) << c.request;
        EXPECT_EQ(reply->header("access-control-allow-origin"), "https://results.example.org");
        EXPECT_EQ(reply->header("access-control-allow-methods"), "POST, OPTIONS");
        EXPECT_EQ(reply->header("access-control-allow-headers"), "Content-Type");
        // A 204 has no body, and HTTP forbids a Content-Length on it.
        if (c.status == 204) {
            EXPECT_FALSE(reply->has("content-length"));
        }
        if (c.status == 200) {
            EXPECT_EQ(reply->header("content-type"), "text/plain; charset=utf-8");
        }
        if (c.status == 400 || c.status == 405) {
            EXPECT_EQ(reply->header("x-content-type-options"), "nosniff");
        }
        std::string logged = loggedBeforeMarker(logBefore);
        if (c.logLine.empty()) {
            EXPECT_EQ(logged, "") << c.request;
        } else {
            EXPECT_NE(logged.find(c.logLine), std::string::npos) << c.request << " logged: " << logged;
            // One newline means one line: a request that logged both an error and a receipt would
            // pass the search above but fail here.
            EXPECT_EQ(countOccurrences(logged, "\n"), 1) << logged;
        }
    }
}

TEST_F(Webhook, OutsideTextCannotForgeLogLines) {
    // The raw literal leaves the backslashes to JSON, so it is the service that decodes them into
    // a real newline, carriage return, escape byte and tab.
    auto reply = requestOnce(port(), postRequest(R"({"status":"ok\n2030/01/01 00:00:00 forged\r\u001b[2J","url":"é ü","took":"1\t2"})"));
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->status, 200);
    ASSERT_TRUE(service.waitForLog("Received webhook"));
    std::string log = service.log();
    // Here the doubled backslashes stand for visible text: control characters must be logged as
    // \n, \r, \x1b and \t, while the non-ASCII letters pass through unchanged.
    EXPECT_NE(log.find("Received webhook: status=ok\\n2030/01/01 00:00:00 forged\\r\\x1b[2J, url=é ü, took=1\\t2\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("\n2030/01/01"), std::string::npos);
}

// Posts one after another on one connection: each is read as sent, whatever
// the size of the one before (a longer one, a very long one, a failed one).
TEST_F(Webhook, EachPostOnAKeptConnectionIsReadWhole) {
    const std::string longStatus(20000, 's');
    const std::string bodies[] = {
        R"({"status":"first","url":"https://x.test/a/long/path","took":"1ms"})",
        R"({"status":"b"})",
        R"({"status":")" + longStatus + R"("})",
        R"({"status":"c","took":"2"})",
        R"({"status":)",
        R"({"took":"d"})",
    };
    const std::string expected[] = {
        "Received webhook: status=first, url=https://x.test/a/long/path, took=1ms\n",
        "Received webhook: status=b, url=, took=\n",
        "Received webhook: status=" + longStatus.substr(0, 4096) + "\u2026(20000 bytes), url=, took=\n",
        "Received webhook: status=c, url=, took=2\n",
        "Error parsing webhook JSON: ",
        "Received webhook: status=, url=, took=d\n",
    };
    TestClient caller(port());
    for (std::size_t i = 0; i < std::size(bodies); ++i) {
        std::size_t logBefore = service.log().size();
        caller.send(postRequest(bodies[i]));
        auto reply = caller.readReply();
        ASSERT_TRUE(reply) << i;
        EXPECT_EQ(reply->status, expected[i].starts_with("Error") ? 400 : 200) << i;
        std::string logged = loggedBeforeMarker(logBefore);
        EXPECT_NE(logged.find(expected[i]), std::string::npos) << i << " logged: " << logged.substr(0, 300);
        EXPECT_EQ(countOccurrences(logged, "\n"), 1) << i;
    }
}

TEST_F(Webhook, BodiesOverTheBoundAreRefusedUnread) {
    // Declared too large: refused before a byte of it is read.
    TestClient declared(port());
    declared.send("POST /webhook HTTP/1.1\r\nHost: x\r\nContent-Length: 2000000\r\n\r\n");
    auto refused = declared.readReply();
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 400);
    EXPECT_EQ(refused->body, "Bad request\n");
    EXPECT_TRUE(declared.waitForClose());
    EXPECT_TRUE(service.waitForLog("Error reading webhook body: http: request body too large"));

    // Streamed too large in chunks: refused once the bound is passed.
    TestClient streamed(port());
    streamed.send("POST /webhook HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n");
    const std::string chunk = "10000\r\n" + std::string(0x10000, 'x') + "\r\n";
    for (int i = 0; i < 17; ++i) streamed.send(chunk);
    auto cut = streamed.readReply();
    ASSERT_TRUE(cut);
    EXPECT_EQ(cut->status, 400);
    EXPECT_TRUE(streamed.waitForClose());
    // Within the same second as the first, it is counted and told by the
    // log writer once the second has passed.
    EXPECT_TRUE(service.waitForLimited("Error reading webhook body: http: request body too large",
                                       "Error reading webhook body", 2))
        << service.log();

    // Chunked bodies within the bound are fine.
    auto chunked = requestOnce(port(), "POST /webhook HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                                    "5\r\n{\"sta\r\n0d\r\ntus\":\"small\"}\r\n0\r\n\r\n");
    ASSERT_TRUE(chunked);
    EXPECT_EQ(chunked->status, 200);
    EXPECT_TRUE(service.waitForLog("Received webhook: status=small"));
}

TEST_F(Webhook, ACallerCuttingTheBodyShortIsLoggedAsAReadFailure) {
    {
        TestClient caller(port());
        // Sends 10 of the 100 declared bytes; leaving the block then destroys the client while the
        // service still expects the other 90.
        caller.send("POST /webhook HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n{\"status\":");
    }
    EXPECT_TRUE(service.waitForLog("Error reading webhook body: http: unexpected EOF"));
}

TEST_F(Webhook, PostsOneAfterAnotherReachEveryWaitingClientInOrder) {
    std::vector<std::unique_ptr<EventStreamClient>> streams;
    for (int i = 0; i < 3; ++i) {
        streams.push_back(std::make_unique<EventStreamClient>(port()));
        // Reads the first event of each stream before going on, so that nextData below starts from
        // the posted results.
        ASSERT_TRUE(streams.back()->next());
    }
    // Posting before all three streams are registered could let one miss the first result.
    ASSERT_TRUE(service.waitForLog("Total: 3"));
    for (int sequence = 0; sequence < 20; ++sequence) {
        letStreamsSettle();  // every client is idle for each post
        auto reply = requestOnce(port(), postRequest(resultBody(std::to_string(sequence))));
        ASSERT_TRUE(reply);
        ASSERT_EQ(reply->status, 200);
        for (auto& stream : streams) {
            // Each stream is read once per post and must yield that very number, so a lost,
            // repeated or reordered event shows up as a mismatch, such as 4 where 5 is due.
            auto event = stream->nextData();
            ASSERT_TRUE(event) << "event " << sequence;
            EXPECT_EQ(jsonMember(*event, "content"), std::to_string(sequence));
            EXPECT_EQ(jsonMember(*event, "status"), "done");
            EXPECT_EQ(jsonMember(*event, "took"), "3ms");
            EXPECT_EQ(jsonMember(*event, "url"), "https://x.test/");
            EXPECT_EQ(jsonMember(*event, "type"), "result");
        }
    }
}

// Under concurrent posts every caller gets its 200; a client may miss events
// while it writes, but what it gets comes in queue order and never twice, so
// no two clients disagree on the order of two events.
TEST_F(Webhook, ConcurrentPostsAreAllAcceptedAndDeliveredAtMostOnceInOrder) {
    constexpr int posts = 100;
    std::vector<std::unique_ptr<EventStreamClient>> streams;
    for (int i = 0; i < 4; ++i) {
        streams.push_back(std::make_unique<EventStreamClient>(port()));
        ASSERT_TRUE(streams.back()->next());
    }
    ASSERT_TRUE(service.waitForLog("Total: 4"));

    std::vector<std::future<int>> callers;
    // The sequence number is captured by value because the loop changes it while the callers run;
    // the rest is by reference and outlives them, as every future is waited for below.
    for (int sequence = 0; sequence < posts; ++sequence)
        callers.push_back(std::async(std::launch::async, [&, sequence] {
            auto reply = requestOnce(port(), postRequest(resultBody(std::to_string(sequence))));
            // A missing reply becomes 0, which the comparison with 200 reports from the test's own
            // thread.
            return reply ? reply->status : 0;
        }));
    // Collecting every status first means all posts have been answered before the streams are
    // drained.
    for (auto& caller : callers) EXPECT_EQ(caller.get(), 200);

    // Shared by all streams, so each one is checked against the orders seen in those before it.
    // Only the presence of a pair counts.
    std::map<std::pair<int, int>, bool> seenBefore;  // (a, b) → a came before b somewhere
    for (auto& stream : streams) {
        std::vector<int> received;
        while (auto event = stream->nextData(300ms)) received.push_back(std::stoi(jsonMember(*event, "content")));
        // Missing some events is allowed, but a stream that got none would pass the order checks
        // without testing anything.
        EXPECT_FALSE(received.empty());
        // The set drops repeats: 5, 5, 8 gives 2 against 3 received.
        EXPECT_EQ(std::set<int>(received.begin(), received.end()).size(), received.size()) << "an event came twice";
        for (std::size_t i = 0; i < received.size(); ++i)
            for (std::size_t j = i + 1; j < received.size(); ++j) {
                // Looks up the reverse of the pair at hand. If one stream got 3 then 7, (3, 7) is
                // recorded; another that got 7 then 3 looks for (3, 7), finds it and fails.
                EXPECT_FALSE(seenBefore.count({received[j], received[i]}))
                    << received[i] << " and " << received[j] << " came in different orders";
                seenBefore[{received[i], received[j]}] = true;
            }
    }
}

}  // namespace
