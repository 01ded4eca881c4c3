// The pieces of replay on their own: an event's frame with its id, the
// retained window and where a resuming stream starts in it, and the id a
// request names.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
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
        std::uint64_t after;
        bool known;
    };
    for (const Case& c : {
             Case{"", 8, true},         // no id: live events only
             Case{"7-5", 5, true},      // within the window
             Case{"7-8", 8, true},      // the newest
             Case{"7-3", 3, true},      // just before the oldest: nothing lost
             Case{"7-2", 3, false},     // older than the window
             Case{"6-5", 3, false},     // another process's
             Case{"7-9", 8, true},      // this process's own, past its newest: nothing to replay
             Case{"7-99999", 8, true},  //
             Case{"7-", 3, false},      // malformed
             Case{"7-5x", 3, false},    //
             Case{"bogus", 3, false},   //
             Case{"7-99999999999999999999999", 3, false},
         }) {
        ResumePoint point = window.resumePoint(c.lastEventId);
        EXPECT_EQ(point.after, c.after) << c.lastEventId;
        EXPECT_EQ(point.known, c.known) << c.lastEventId;
    }
}

// Frames of the given text lengths, as sequences 1, 2, ...; their bytes.
struct Sized {
    FrameBatch frames;
    std::vector<std::size_t> bytes;
};
Sized sizedFrames(const std::vector<std::size_t>& lengths) {
    Sized sized;
    for (std::size_t i = 0; i < lengths.size(); ++i) {
        sized.frames.push_back(stamped(std::string(lengths[i], 'b'), i + 1));
        sized.bytes.push_back(sized.frames.back()->chunked().size());
    }
    return sized;
}
// The bytes of sequences `from`..`to` (ids of more digits make larger frames).
std::size_t bytesOf(const Sized& sized, std::uint64_t from, std::uint64_t to) {
    std::size_t sum = 0;
    for (std::uint64_t sequence = from; sequence <= to; ++sequence) sum += sized.bytes[sequence - 1];
    return sum;
}

// The byte bound keeps the most recent events whose frames fit in it (the
// newest whatever its size), below the count bound; retained() says what
// the view holds.
TEST(ReplayWindow, TheByteBoundKeepsTheNewestEventsThatFit) {
    struct Case {
        const char* what;
        std::vector<std::size_t> lengths;
        std::size_t capacity;
        std::size_t fitting;  // the newest `fitting` frames make the bound, plus `slack` bytes
        long slack;
        std::uint64_t retained;
    };
    const std::vector<std::size_t> even(60, 1000), mixed{5, 3000, 10, 10, 700, 1, 9000, 40, 40, 2500, 6, 6};
    const Case cases[] = {
        {"exactly the bound", even, 100, 7, 0, 7},
        {"a byte short of it", even, 100, 7, -1, 6},
        {"a byte past it", even, 100, 7, 1, 7},
        {"the count binds first", even, 5, 7, 0, 5},
        {"mixed sizes", mixed, 100, 4, 0, 4},
        {"mixed, a byte short", mixed, 100, 4, -1, 3},
        {"mixed, over a large one", mixed, 100, 6, 0, 6},
        {"the newest alone is past the bound", {10, 10, 5000}, 100, 1, -4000, 1},
        {"a single event", {100}, 100, 1, -50, 1},
    };
    for (const auto& [what, lengths, capacity, fitting, slack, retained] : cases) {
        SCOPED_TRACE(what);
        Sized sized = sizedFrames(lengths);
        std::size_t bound = 0;
        for (std::size_t i = lengths.size() - fitting; i < lengths.size(); ++i) bound += sized.bytes[i];
        bound = static_cast<std::size_t>(static_cast<long>(bound) + slack);
        ReplayWindow window(capacity, "7-", {.bytes = bound});
        for (const SharedFrame& frame : sized.frames) window.append(FrameBatch{frame});
        WindowView view = window.view();
        EXPECT_EQ(view.newest(), lengths.size());
        EXPECT_EQ(view.newest() - view.oldest() + 1, retained);
        std::uint64_t held = 0;
        for (std::uint64_t sequence = view.oldest(); sequence <= view.newest(); ++sequence) {
            EXPECT_EQ(view.frame(sequence), sized.frames[sequence - 1]);
            held += sized.bytes[sequence - 1];
        }
        EXPECT_EQ(window.retained().events, retained);
        EXPECT_EQ(window.retained().bytes, held);
    }
}

// Blocks that end by count (4 events here) and by bytes (a sixteenth of
// the bound, 1 KiB) in any order: every retained sequence reads back as its
// own frame, through the window's views at each step.
TEST(ReplayWindow, BlocksEndedByCountAndByBytesReadBackInOrder) {
    const std::vector<std::vector<std::size_t>> patterns = {
        {100, 100, 100, 100, 100, 100, 100, 100, 2000, 100, 100, 100, 100, 100, 100},  // count, bytes, count
        {2000, 100, 100, 100, 100, 100, 3000, 3000, 100, 100},                         // bytes first
        {400, 400, 400, 100, 100, 100, 100, 100, 100, 100, 100, 1200},                 // bytes at the edge
    };
    for (const std::vector<std::size_t>& lengths : patterns) {
        std::vector<std::size_t> repeated;
        for (int round = 0; round < 8; ++round) repeated.insert(repeated.end(), lengths.begin(), lengths.end());
        Sized sized = sizedFrames(repeated);
        ReplayWindow window(64, "7-", {.bytes = 16 * 1024});
        for (const SharedFrame& frame : sized.frames) {
            window.append(FrameBatch{frame});
            WindowView view = window.view();
            for (std::uint64_t sequence = view.oldest(); sequence <= view.newest(); ++sequence)
                ASSERT_EQ(view.frame(sequence), sized.frames[sequence - 1]) << sequence << " of " << view.newest();
        }
        EXPECT_LE(window.retained().bytes, 16u * 1024);
        EXPECT_EQ(window.view().newest(), repeated.size());
    }
}

// The same, appended as one batch (a fan-out takes up to the queue's 100 at
// once): the bound holds once the batch is in.
TEST(ReplayWindow, ABatchIsBoundedOnceItIsIn) {
    Sized sized = sizedFrames(std::vector<std::size_t>(100, 500));
    ReplayWindow window(1000, "7-", {.bytes = bytesOf(sized, 91, 100)});
    window.append(sized.frames);
    EXPECT_EQ(window.view().oldest(), 91u);
    EXPECT_EQ(window.view().newest(), 100u);
    EXPECT_EQ(window.retained().bytes, bytesOf(sized, 91, 100));
}

// Dropped frames are freed with their block once no view names it; a view
// taken before still reads every frame it names.
TEST(ReplayWindow, FramesDroppedForBytesAreFreedOnceNoViewNamesThem) {
    constexpr std::size_t eventsInBound = 64;
    Sized sized = sizedFrames(std::vector<std::size_t>(400, 1000));
    ReplayWindow window(1'000'000, "7-", {.bytes = bytesOf(sized, 400 - eventsInBound + 1, 400)});
    for (std::size_t i = 0; i < 100; ++i) window.append(FrameBatch{sized.frames[i]});
    WindowView early = window.view();  // 37..100
    std::vector<std::weak_ptr<const EventFrame>> watched;
    for (const SharedFrame& frame : sized.frames) watched.push_back(frame);
    for (std::size_t i = 100; i < 400; ++i) window.append(FrameBatch{sized.frames[i]});
    sized.frames.clear();
    EXPECT_EQ(early.oldest(), 37u);
    EXPECT_EQ(ids(early).front(), "7-37");
    EXPECT_EQ(ids(early).back(), "7-100");
    std::size_t alive = 0;
    for (const auto& frame : watched) alive += !frame.expired();
    // The window's 64, the early view's, and at most a block of each past them.
    EXPECT_LE(alive, 64u + 64u + 2 * (eventsInBound / 16 + 1));
    early = WindowView();
    alive = 0;
    for (const auto& frame : watched) alive += !frame.expired();
    EXPECT_GE(alive, eventsInBound);
    EXPECT_LE(alive, eventsInBound + eventsInBound / 16 + 1);
    EXPECT_TRUE(watched[336].lock());  // the oldest retained, 337
    EXPECT_FALSE(watched[100].lock());
}

// Age with a driven clock: judged at each append and at dropExpired (as a
// resume does); the newest stays whatever its age.
TEST(ReplayWindow, TheAgeBoundDropsEventsOlderThanItAtAppendAndOnResume) {
    using namespace std::chrono_literals;
    const ReplayWindow::Clock::time_point start{};
    struct Case {
        const char* what;
        std::vector<std::chrono::seconds> appendedAt;  // one event each
        std::optional<std::chrono::seconds> resumedAt;
        std::size_t capacity;
        std::size_t bytes;
        std::vector<std::string> retained;
    };
    const Case cases[] = {
        {"all young", {0s, 1s, 2s, 3s}, std::nullopt, 100, defaultRetainedBytes, {"7-1", "7-2", "7-3", "7-4"}},
        {"dropped as later ones come", {0s, 1s, 2s, 12s}, std::nullopt, 100, defaultRetainedBytes, {"7-3", "7-4"}},
        {"exactly the bound old stays", {0s, 10s}, std::nullopt, 100, defaultRetainedBytes, {"7-1", "7-2"}},
        {"judged on resume", {0s, 5s, 8s}, 16s, 100, defaultRetainedBytes, {"7-3"}},
        {"the newest outlives the bound", {0s, 1s}, 1h, 100, defaultRetainedBytes, {"7-2"}},
        {"the count binds first", {0s, 1s, 2s, 3s}, 4s, 2, defaultRetainedBytes, {"7-3", "7-4"}},
        {"the bytes bind first", {0s, 1s, 2s, 3s}, 4s, 100, 1, {"7-4"}},
        {"age binds before the bytes", {0s, 1s, 2s, 13s}, std::nullopt, 100, 3 * 50, {"7-4"}},
    };
    for (const auto& [what, appendedAt, resumedAt, capacity, bytes, retained] : cases) {
        SCOPED_TRACE(what);
        ReplayWindow window(capacity, "7-", {.bytes = bytes, .age = 10s});
        std::uint64_t sequence = 0;
        for (std::chrono::seconds at : appendedAt)
            window.append(FrameBatch{stamped("e", ++sequence)}, start + at);
        if (resumedAt) window.dropExpired(start + *resumedAt);
        EXPECT_EQ(ids(window.view()), retained);
        EXPECT_EQ(window.retained().events, retained.size());
    }
}

// Where a resume starts once events were dropped for bytes or age: an id
// dropped is one not retained (everything is replayed); this process's own
// id past its newest, nothing; another process's id, everything.
TEST(ReplayWindow, ResumePointsOnceEventsWereDroppedForBytesOrAge) {
    using namespace std::chrono_literals;
    const ReplayWindow::Clock::time_point start{};
    Sized sized = sizedFrames(std::vector<std::size_t>(20, 100));
    ReplayWindow bytes(100, "7-", {.bytes = bytesOf(sized, 16, 20)});
    ReplayWindow aged(100, "7-", {.age = 10s});
    for (std::size_t i = 0; i < sized.frames.size(); ++i) {
        bytes.append(FrameBatch{sized.frames[i]});
        aged.append(FrameBatch{sized.frames[i]}, start + std::chrono::seconds(i));
    }
    aged.dropExpired(start + 25s);  // 16..20 left, as in the byte-bound window
    struct Case {
        std::string lastEventId;
        std::uint64_t after;
        bool known;
    };
    for (ReplayWindow* window : {&bytes, &aged}) {
        SCOPED_TRACE(window == &bytes ? "bytes" : "age");
        ASSERT_EQ(ids(window->view()), (std::vector<std::string>{"7-16", "7-17", "7-18", "7-19", "7-20"}));
        for (const Case& c : {
                 Case{"7-18", 18, true},
                 Case{"7-15", 15, true},   // just before the oldest: nothing lost
                 Case{"7-14", 15, false},  // dropped: everything retained
                 Case{"7-1", 15, false},   //
                 Case{"7-20", 20, true},
                 Case{"7-21", 20, true},   // own, past the newest: nothing
                 Case{"8-21", 15, false},  // another process's: everything
                 Case{"6-3", 15, false},   //
             }) {
            ResumePoint point = window->resumePoint(c.lastEventId);
            EXPECT_EQ(point.after, c.after) << c.lastEventId;
            EXPECT_EQ(point.known, c.known) << c.lastEventId;
        }
    }
}

// Ids given from outside, as Redis gives a stream's entries: "<ms>-<n>",
// n counting from 0 within each millisecond.
SharedFrame given(const std::string& id, std::uint64_t sequence) {
    auto frame = std::make_shared<EventFrame>(std::string("t").append(id), EventFrame::IdRoom{});
    frame->stampId(id);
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

// The same ids under the rules of the Redis stream's history:
// tests/stream_history_test.cpp.
TEST(ReplayWindow, GivenIdsAreLookedUpAsPairsWhateverTheirSpacing) {
    const std::vector<std::string> retained{"1000-7", "1000-8", "1003-0", "1003-1", "2000-0", "10000-0"};
    ReplayWindow window(6, "1-");
    for (std::uint64_t sequence = 1; sequence <= retained.size(); ++sequence)
        window.append(FrameBatch{given(retained[sequence - 1], sequence)});
    struct Case {
        std::string lastEventId;
        std::uint64_t after;
        bool known;
    };
    for (const Case& c : {
             Case{"1000-7", 1, true},
             Case{"1003-0", 3, true},
             Case{"2000-0", 5, true},     // ms of 4 and 5 digits compare as numbers
             Case{"10000-0", 6, true},
             Case{"1000-6", 0, true},     // just before the oldest
             Case{"999-9", 0, false},     // older
             Case{"1003-2", 0, false},    // between two retained: never given
             Case{"10000-1", 0, false},   // past the newest, not this process's: everything
             Case{"1000-07x", 0, false},  // malformed
         }) {
        ResumePoint point = window.resumePoint(c.lastEventId);
        EXPECT_EQ(point.after, c.after) << c.lastEventId;
        EXPECT_EQ(point.known, c.known) << c.lastEventId;
    }
    ReplayWindow empty(6, "1-");
    ResumePoint beforeAnything = empty.resumePoint("1000-7");
    EXPECT_EQ(beforeAnything.after, 0u);
    EXPECT_FALSE(beforeAnything.known);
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
