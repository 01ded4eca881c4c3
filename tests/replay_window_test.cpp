// The pieces of replay on their own: an event's frame with its id, the
// retained window and where a resuming stream starts in it, and the id a
// request names.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "sse/event_frame.hpp"
#include "sse/events_handler.hpp"
#include "sse/replay_window.hpp"

namespace relay {
namespace {

SharedFrame stamped(const std::string& text, std::uint64_t sequence, const std::string& prefix = "7-") {
    auto frame = std::make_shared<EventFrame>(text, EventFrame::IdRoom{});
    frame->stamp(prefix, sequence);
    return frame;
}

TEST(EventFrame, AStampedFrameCarriesItsIdLineBeforeTheDataInBothFramings) {
    struct Case {
        std::string text, prefix;
        std::uint64_t sequence;
    };
    for (const Case& c : {Case{"x", "7-", 1}, Case{std::string(300, 'y'), "1797781875277-", 18446744073709551615ull},
                          Case{"", "", 42}}) {
        SharedFrame frame = stamped(c.text, c.sequence, c.prefix);
        std::string id = c.prefix + std::to_string(c.sequence);
        std::string block = "id: " + id + "\ndata: " + c.text + "\n\n";
        char size[32];
        std::snprintf(size, sizeof size, "%zx\r\n", block.size());
        EXPECT_EQ(frame->plain(), block);
        EXPECT_EQ(frame->chunked(), size + block + "\r\n");
        EXPECT_EQ(frame->id(), id);
        EXPECT_EQ(frame->sequence(), c.sequence);
    }
}

TEST(EventFrame, WithoutReplayTheBytesHaveNoIdLine) {
    EventFrame frame("{\"a\":1}");
    EXPECT_EQ(frame.chunked(), "f\r\ndata: {\"a\":1}\n\n\r\n");
    EXPECT_EQ(frame.plain(), "data: {\"a\":1}\n\n");
    EXPECT_EQ(frame.sequence(), 0u);
    EXPECT_EQ(frame.id(), "");
}

// The chunk size in hex across digit counts: "data: " and the blank line
// add 8 bytes to the text.
TEST(EventFrame, TheChunkHeadGivesTheBlockSizeInHex) {
    struct Case {
        std::size_t textLength;
        const char* head;
    };
    for (const Case& c : {Case{0, "8\r\n"}, Case{7, "f\r\n"}, Case{8, "10\r\n"}, Case{247, "ff\r\n"},
                          Case{248, "100\r\n"}, Case{69992, "11170\r\n"}}) {
        const std::string text(c.textLength, 'z');
        EventFrame frame(text);
        EXPECT_EQ(frame.chunked(), c.head + ("data: " + text + "\n\n\r\n")) << c.textLength;
    }
}

// Appends events `from`..`to` one batch each, as fan-outs do.
void appendEvents(ReplayWindow& window, std::uint64_t from, std::uint64_t to) {
    for (std::uint64_t sequence = from; sequence <= to; ++sequence)
        window.append(FrameBatch{stamped("e" + std::to_string(sequence), sequence)});
}

std::vector<std::string> ids(const WindowView& view) {
    std::vector<std::string> found;
    for (std::uint64_t sequence = view.oldest(); sequence <= view.newest(); ++sequence)
        found.emplace_back(view.frame(sequence)->id());
    return found;
}

TEST(ReplayWindow, HoldsExactlyTheLastNEventsInOrderAcrossBlockBoundaries) {
    for (std::size_t capacity : {1u, 3u, 16u, 17u, 40u}) {
        ReplayWindow window(capacity, "7-");
        EXPECT_EQ(window.view().oldest(), 1u);
        EXPECT_EQ(window.view().newest(), 0u);
        appendEvents(window, 1, 100);
        WindowView view = window.view();
        EXPECT_EQ(view.newest(), 100u) << capacity;
        EXPECT_EQ(view.oldest(), 100u - capacity + 1) << capacity;
        std::vector<std::string> expected;
        for (std::uint64_t sequence = 100 - capacity + 1; sequence <= 100; ++sequence)
            expected.push_back("7-" + std::to_string(sequence));
        EXPECT_EQ(ids(view), expected) << capacity;
    }
}

TEST(ReplayWindow, AViewKeepsWhatItNamesWhileTheWindowMovesOn) {
    ReplayWindow window(4, "7-");
    appendEvents(window, 1, 4);
    WindowView old = window.view();
    window.append(FrameBatch{stamped("a", 5), stamped("b", 6)});
    appendEvents(window, 7, 50);
    EXPECT_EQ(ids(old), (std::vector<std::string>{"7-1", "7-2", "7-3", "7-4"}));
    EXPECT_EQ(ids(window.view()), (std::vector<std::string>{"7-47", "7-48", "7-49", "7-50"}));
}

TEST(ReplayWindow, ResumePointForEachKindOfLastEventId) {
    ReplayWindow window(5, "7-");
    appendEvents(window, 1, 8);  // retained: 4..8
    struct Case {
        std::string lastEventId;
        std::uint64_t cursor;
        bool known;
    };
    for (const Case& c : {
             Case{"", 8, true},         // no id: live events only
             Case{"7-5", 5, true},      // within the window
             Case{"7-8", 8, true},      // the newest
             Case{"7-3", 3, true},      // just before the oldest: nothing lost
             Case{"7-2", 3, false},     // older than the window
             Case{"6-5", 3, false},     // another process's
             Case{"7-9", 3, false},     // never given
             Case{"7-", 3, false},      // malformed
             Case{"7-5x", 3, false},    //
             Case{"bogus", 3, false},   //
             Case{"7-99999999999999999999999", 3, false},
         }) {
        ResumePoint point = window.resumePoint(c.lastEventId);
        EXPECT_EQ(point.cursor, c.cursor) << c.lastEventId;
        EXPECT_EQ(point.known, c.known) << c.lastEventId;
    }
}

// Ids given from outside, as Redis gives a stream's entries: "<ms>-<n>",
// n counting from 0 within each millisecond.
SharedFrame given(const std::string& id, std::uint64_t sequence, bool history = false) {
    auto frame = std::make_shared<EventFrame>(std::string("t").append(id), EventFrame::IdRoom{});
    frame->stampId(id);
    if (history) frame->markHistory();
    frame->place(sequence);
    return frame;
}

TEST(EventFrame, AGivenIdIsWrittenAsItIsAndTheSequenceSetApart) {
    SharedFrame frame = given("1797781875277-18446744073709551615", 9);
    EXPECT_EQ(frame->plain(), "id: 1797781875277-18446744073709551615\ndata: t1797781875277-18446744073709551615\n\n");
    EXPECT_EQ(frame->chunked(), "52\r\n" + std::string(frame->plain()) + "\r\n");
    EXPECT_EQ(frame->id(), "1797781875277-18446744073709551615");
    EXPECT_EQ(frame->sequence(), 9u);
}

TEST(ReplayWindow, GivenIdsAreLookedUpAsPairsWhateverTheirSpacing) {
    const std::vector<std::string> retained{"1000-7", "1000-8", "1003-0", "1003-1", "2000-0", "10000-0"};
    for (bool historyLast : {false, true}) {
        SCOPED_TRACE(historyLast ? "the newest is history" : "the newest is live");
        ReplayWindow window(6, "1-");
        for (std::uint64_t sequence = 1; sequence <= retained.size(); ++sequence)
            window.append(FrameBatch{given(retained[sequence - 1], sequence, historyLast)});
        struct Case {
            std::string lastEventId;
            std::uint64_t cursor;
            bool known, ahead;
        };
        for (const Case& c : {
                 Case{"1000-7", 1, true, false},
                 Case{"1003-0", 3, true, false},
                 Case{"2000-0", 5, true, false},     // ms of 4 and 5 digits compare as numbers
                 Case{"10000-0", 6, true, false},
                 Case{"1000-6", 0, true, false},     // just before the oldest
                 Case{"999-9", 0, false, false},     // older
                 Case{"1003-2", 0, false, false},    // between two retained: never given
                 Case{"10000-1", historyLast ? 6u : 0u, false, historyLast},  // past the history: may come yet
                 Case{"1000-07x", 0, false, false},  // malformed
             }) {
            ResumePoint point = window.resumePoint(c.lastEventId);
            EXPECT_EQ(point.cursor, c.cursor) << c.lastEventId;
            EXPECT_EQ(point.known, c.known) << c.lastEventId;
            EXPECT_EQ(point.ahead.has_value(), c.ahead) << c.lastEventId;
        }
    }
    ReplayWindow empty(6, "1-");
    ResumePoint beforeAnything = empty.resumePoint("1000-7");
    EXPECT_EQ(beforeAnything.cursor, 0u);
    EXPECT_FALSE(beforeAnything.known);
    EXPECT_EQ(beforeAnything.ahead, (EventId{1000, 7}));
}

TEST(ReplayWindow, ProcessIdPrefixIsTheStartInMillisecondsAndADash) {
    std::string prefix = processIdPrefix();
    ASSERT_GE(prefix.size(), 2u);
    EXPECT_EQ(prefix.back(), '-');
    EXPECT_EQ(prefix.find_first_not_of("0123456789"), prefix.size() - 1);
    EXPECT_LE(prefix.size(), EventFrame::maxIdPrefixLength);
}

TEST(LastEventId, TheFieldWinsOverTheQueryParameterWhichIsDecoded) {
    EXPECT_EQ(lastEventIdOf("7-3", "/events?lastEventId=7-9"), "7-3");
    EXPECT_EQ(lastEventIdOf("", "/events?lastEventId=7-9"), "7-9");
    EXPECT_EQ(lastEventIdOf("", "/events?a=b&lastEventId=7%2D9"), "7-9");
    EXPECT_EQ(lastEventIdOf("", "/events?lastEventId"), "");
    EXPECT_EQ(lastEventIdOf("", "/events"), "");
}

}  // namespace
}  // namespace relay
