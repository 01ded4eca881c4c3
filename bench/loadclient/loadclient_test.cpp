// The load client's own correctness: a parser or histogram fault would make
// every figure of the benchmark wrong without any visible failure.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "histogram.hpp"
#include "response_parser.hpp"
#include "support.hpp"

namespace loadclient {
namespace {

// Handler that the parser calls back while it reads. The views passed in are copied into strings,
// so a test can check them after the fed bytes are gone.
struct Recorder {
    int status = 0;
    std::vector<std::string> events;
    std::vector<std::string> comments;
    // A count rather than a flag, so that a reply reported complete twice would show.
    int completions = 0;
    void onHead(int s) { status = s; }
    void onEvent(std::string_view data) { events.emplace_back(data); }
    void onComment(std::string_view text) { comments.emplace_back(text); }
    void onComplete() { ++completions; }
};

// The two ways a stream body is framed: chunk sizes here, and in closeHead neither a length nor
// chunks, so that only the end of the connection ends the body.
const std::string chunkedHead =
    "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n";
const std::string closeHead = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream; charset=utf-8\r\n\r\n";

// Frames the payload as one HTTP chunk: its size in hex, CRLF, the bytes, CRLF. An empty payload
// would yield "0\r\n\r\n", which ends the body, so pass only non-empty text for data.
std::string chunk(const std::string& payload) {
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", payload.size());
    return size + payload + "\r\n";
}

// Feeds `wire` in pieces of `step` bytes, as the network may cut it.
Recorder feedInPieces(ResponseParser& parser, const std::string& wire, std::size_t step) {
    Recorder recorder;
    for (std::size_t at = 0; at < wire.size(); at += step) {
        std::string_view piece = std::string_view(wire).substr(at, step);
        // Every byte belongs to the one open stream, so the parser has to take each piece whole. A
        // short count is reported but does not stop the loop.
        EXPECT_EQ(parser.feed(piece, recorder), piece.size()) << "at " << at;
    }
    return recorder;
}

TEST(ResponseParser, EventsSurviveEveryCutOfTheWire) {
    struct Case {
        const char* name;
        std::string wire;
    };
    // 28 bytes long, which the chunk extension case below spells by hand as 1c; a change to this
    // text needs a new size there.
    const std::string greeting = "data: {\"type\":\"connected\"}\n\n";
    const std::string event = "data: {\"content\":\"seq=7 t=99\"}\n\n";
    std::vector<Case> cases = {
        {"chunked, one event per chunk", chunkedHead + chunk(greeting) + chunk(event)},
        {"chunked, event split across chunks", chunkedHead + chunk(greeting + "data: {\"content\":") +
                                                   chunk("\"seq=7 t=99\"}\n") + chunk("\n")},
        {"close-delimited with id lines", closeHead + ": hi\n\n" + "data: {\"type\":\"connected\"}\n\n" +
                                              "id: 1:0\ndata: {\"content\":\"seq=7 t=99\"}\n\n"},
        {"CRLF line ends", closeHead + "data: {\"type\":\"connected\"}\r\n\r\ndata: {\"content\":\"seq=7 t=99\"}\r\n\r\n"},
        {"chunk extension", chunkedHead + "1c;name=value\r\n" + greeting + "\r\n" + chunk(event)},
    };
    for (const auto& c : cases) {
        // One byte at a time puts a cut at every position, including between CR and LF and inside
        // a chunk size; 3 and 7 make uneven cuts, and the full size is a single feed.
        for (std::size_t step : {std::size_t{1}, std::size_t{3}, std::size_t{7}, c.wire.size()}) {
            ResponseParser parser(true);
            Recorder r = feedInPieces(parser, c.wire, step);
            SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(step));
            EXPECT_FALSE(parser.failed()) << parser.error();
            EXPECT_EQ(r.status, 200);
            // Must stop the test on failure, since the next lines index both events.
            ASSERT_EQ(r.events.size(), 2u);
            EXPECT_EQ(r.events[0], "{\"type\":\"connected\"}");
            EXPECT_EQ(r.events[1], "{\"content\":\"seq=7 t=99\"}");
        }
    }
}

TEST(ResponseParser, CommentsAndMultiLineData) {
    ResponseParser parser(true);
    Recorder r;
    parser.feed(closeHead + ": keep-alive\n\ndata: a\ndata:b\n\nevent: x\n\n", r);
    // A comment keeps the space after its colon, while a data field loses one: "data: a" and
    // "data:b" give "a" and "b".
    EXPECT_EQ(r.comments, std::vector<std::string>{" keep-alive"});
    // Lines joined with a line feed; a block with no data field dispatches nothing.
    EXPECT_EQ(r.events, std::vector<std::string>{"a\nb"});
}

// The resume benchmark names the id a stream saw with an event: it must be
// the id of that event, whatever came before, split however the wire is cut.
TEST(ResponseParser, KeepsTheIdOfEachEventWhenAsked) {
    using namespace std::string_literals;
    struct IdRecorder {
        ResponseParser* parser = nullptr;
        std::vector<std::string> ids;  // the last id as each event is dispatched
        void onHead(int) {}
        // The id has to be read inside the callback, because later lines of the same feed may
        // already replace it.
        void onEvent(std::string_view) { ids.push_back(parser->lastEventId()); }
        void onComment(std::string_view) {}
        void onComplete() {}
    };
    // The s suffix keeps the literal's full length; as a plain C string it would end at the NUL
    // and drop the rest of that block, event d included.
    const std::string wire = closeHead + "data: {\"type\":\"connected\"}\n\n" + "id: 17-1\ndata: a\n\n" +
                             "data: b\nid:17-2\n\n" + "data: c\n\n" + "id: 17-3\n\n" + "id: 9\0x\ndata: d\n\n"s +
                             "id\ndata: e\n\n";
    // No id yet, its own id, an id after the data line, no id (the last
    // stays), an id on a block without data, an id holding NUL (ignored), an
    // empty id (clears it).
    const std::vector<std::string> expected = {"", "17-1", "17-2", "17-2", "17-3", ""};
    for (std::size_t step : {std::size_t{1}, std::size_t{5}, wire.size()}) {
        SCOPED_TRACE("pieces of " + std::to_string(step));
        // The second argument turns on the keeping of ids; the parser named plain further down
        // leaves it out and must still deliver the same six events.
        ResponseParser parser(true, true);
        IdRecorder r{&parser, {}};
        for (std::size_t at = 0; at < wire.size(); at += step) parser.feed(std::string_view(wire).substr(at, step), r);
        ASSERT_FALSE(parser.failed()) << parser.error();
        EXPECT_EQ(r.ids, expected);
    }
    ResponseParser plain(true);
    IdRecorder r{&plain, {}};
    plain.feed(wire, r);
    EXPECT_EQ(r.ids, std::vector<std::string>(6, "")) << "ids are kept only when asked for";
}

TEST(ResponseParser, StreamEnds) {
    ResponseParser chunked(true);
    Recorder r1;
    // The zero-size chunk ends the body by itself, without feedEof.
    chunked.feed(chunkedHead + chunk("data: x\n\n") + "0\r\n\r\n", r1);
    EXPECT_TRUE(chunked.complete());
    EXPECT_EQ(r1.completions, 1);

    ResponseParser untilClose(true);
    Recorder r2;
    untilClose.feed(closeHead + "data: x\n\n", r2);
    EXPECT_FALSE(untilClose.complete());
    untilClose.feedEof(r2);
    EXPECT_TRUE(untilClose.complete());

    ResponseParser cut(true);
    Recorder r3;
    // The size 10 is hex, so 16 bytes are promised and 7 arrive. The end of the connection inside
    // a chunk is a failure, not a completion.
    cut.feed(chunkedHead + "10\r\ndata: x", r3);
    cut.feedEof(r3);
    EXPECT_TRUE(cut.failed());
}

TEST(ResponseParser, KeepAliveRepliesLeaveTheNextReplyUnread) {
    const std::string ours = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nOK";
    const std::string peer = "HTTP/1.1 202 Accepted\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n\r\nqueue";
    // A 204 has no body, so it must complete at the blank line although it carries no
    // Content-Length.
    const std::string empty = "HTTP/1.1 204 No Content\r\n\r\n";
    std::string wire = ours + peer + empty;
    ResponseParser parser(false);
    Recorder r;
    std::vector<int> statuses;
    std::string_view rest = wire;
    while (!rest.empty()) {
        // feed returns the bytes it used and stops at the end of a reply, so the rest starts with
        // the next status line. The assertion after it also ends the loop should a reply never
        // complete.
        rest.remove_prefix(parser.feed(rest, r));
        ASSERT_TRUE(parser.complete()) << parser.error();
        // Read the status before reset, which readies the same parser for the next reply.
        statuses.push_back(parser.status());
        parser.reset();
    }
    EXPECT_EQ(statuses, (std::vector<int>{200, 202, 204}));
    EXPECT_TRUE(r.events.empty());
}

TEST(ResponseParser, RejectsBrokenFraming) {
    // In order: a status that is not a number, a line that is not HTTP, a chunk size that is not
    // hex, and a 3-byte chunk followed by X where its CRLF belongs.
    for (const std::string& wire : {std::string("HTTP/1.1 2x0 OK\r\n\r\n"), std::string("SSH-2.0\r\n\r\n"),
                                    chunkedHead + "zz\r\n", chunkedHead + "3\r\nabcX"}) {
        ResponseParser parser(true);
        Recorder r;
        parser.feed(wire, r);
        EXPECT_TRUE(parser.failed()) << wire;
    }
}

TEST(Histogram, QuantilesWithinBucketResolution) {
    Histogram h;
    for (std::uint64_t v = 1; v <= 100'000; ++v) h.add(v * 1000);  // 1 us .. 100 ms
    EXPECT_EQ(h.total(), 100'000u);
    EXPECT_EQ(h.max(), 100'000'000u);
    // Rank 50,000 is the value 50,000,000. Its bucket is 2^19 = 524,288 wide and starts at
    // 49,807,360, so the middle returned is 50,069,504, well inside the 2 %.
    EXPECT_NEAR(static_cast<double>(h.quantile(0.5)), 50e6, 50e6 * 0.02);
    EXPECT_NEAR(static_cast<double>(h.quantile(0.99)), 99e6, 99e6 * 0.02);
    // The last bucket's middle is 100,139,008; equality holds only because quantile caps its
    // result at the exact maximum.
    EXPECT_EQ(h.quantile(1.0), h.max());

    Histogram small;
    for (std::uint64_t v : {3, 5, 7}) small.add(v);
    // Rank ceil(0.5 * 3) = 2, the second smallest sample.
    EXPECT_EQ(small.quantile(0.5), 5u);  // exact below 128
}

TEST(Histogram, BucketsAreContiguousAndOrdered) {
    // 127 is the last exact value; 128 and 129 share the first bucket of width 2, index 128, and
    // the next one starts at 130.
    for (std::uint64_t v : {127ull, 128ull, 129ull, 1000ull, 123456789ull, 1ull << 45}) {
        std::size_t index = Histogram::indexOf(v);
        EXPECT_LE(Histogram::lowerBoundOf(index), v);
        // The last bucket has no successor to compare with. 1ull << 45 lands on index 2560 of
        // 2688, so every value here still gets the check.
        if (index + 1 < Histogram::bucketCount) {
            EXPECT_GT(Histogram::lowerBoundOf(index + 1), v) << v;
        }
    }
}

TEST(Histogram, SerializedFormMergesAcrossProcesses) {
    Histogram a, b, merged;
    a.add(1'000);
    a.add(2'000'000);
    b.add(5'000, 3);
    // parse adds to its target instead of replacing it, which lets one histogram collect several
    // serialized ones.
    ASSERT_TRUE(Histogram::parse(a.serialize(), merged));
    ASSERT_TRUE(Histogram::parse(b.serialize(), merged));
    // An empty histogram is written as "0 0 -"; the dash gives parse the third field it insists
    // on.
    ASSERT_TRUE(Histogram::parse(Histogram().serialize(), merged));
    EXPECT_EQ(merged.total(), 5u);
    EXPECT_EQ(merged.max(), 2'000'000u);
    // Rank 3 of the five samples is a 5,000, whose bucket covers 4,992 to 5,055 and reports 5,024.
    EXPECT_NEAR(static_cast<double>(merged.quantile(0.5)), 5'000, 100);
}

TEST(EventStamp, FoundInBothServersEventShapes) {
    // The time needs more than 32 bits, so a truncated stamp would not compare equal.
    std::string content = eventContent(42, 123456789012345);
    // Our result event and the raw posted body that nchan relays.
    for (const std::string& data :
         {"{\"content\":\"" + content + "\",\"status\":\"success\",\"type\":\"result\"}",
          "{\"status\":\"success\",\"content\":\"" + content + "\"}"}) {
        auto stamp = findEventStamp(data);
        ASSERT_TRUE(stamp) << data;
        EXPECT_EQ(stamp->seq, 42u);
        EXPECT_EQ(stamp->sentNs, 123456789012345u);
    }
    EXPECT_FALSE(findEventStamp("{\"type\":\"connected\"}"));
    EXPECT_FALSE(findEventStamp("seq=12"));
}

TEST(EventStamp, WebhookRequestDeclaresItsBodyLength) {
    std::string request = webhookRequest("127.0.0.1:8081", 3, 99);
    std::size_t split = request.find("\r\n\r\n");
    ASSERT_NE(split, std::string::npos);
    std::string body = request.substr(split + 4);
    // The CRLF after the digits makes the match exact; without it a declared 120 would pass for a
    // body of 12.
    EXPECT_NE(request.find("Content-Length: " + std::to_string(body.size()) + "\r\n"), std::string::npos);
    EXPECT_NE(body.find("\"content\":\"seq=3 t=99\""), std::string::npos);
}

TEST(Addresses, TargetListsAndSourceOffsets) {
    auto targets = parseAddressList("10.9.0.11,10.9.0.12,10.9.0.13", 8081);
    ASSERT_TRUE(targets);
    ASSERT_EQ(targets->size(), 3u);
    EXPECT_EQ(hostHeader((*targets)[0]), "10.9.0.11:8081");
    EXPECT_EQ(hostHeader((*targets)[2]), "10.9.0.13:8081");
    ASSERT_TRUE(parseAddressList("127.0.0.1", 8082));
    EXPECT_EQ(parseAddressList("127.0.0.1", 8082)->size(), 1u);
    // One bad entry rejects the whole list: an empty item at either end or in the middle, an octet
    // above 255, or a host name.
    for (const char* bad : {"", "10.9.0.11,", ",10.9.0.11", "10.9.0.11,,10.9.0.12", "10.9.0.300", "localhost"})
        EXPECT_FALSE(parseAddressList(bad, 8081)) << bad;

    // The offset carries into the higher octets, in network byte order.
    auto base = parseAddress("127.0.0.254", 0);
    ASSERT_TRUE(base);
    EXPECT_EQ(hostHeader(offsetAddress(*base, 0)), "127.0.0.254:0");
    // 254 + 3 = 257, which leaves 1 in the last octet and carries 1 into the third.
    EXPECT_EQ(hostHeader(offsetAddress(*base, 3)), "127.0.1.1:0");
}

}  // namespace
}  // namespace loadclient
