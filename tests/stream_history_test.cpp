// The resume rules of the Redis stream's history on their own: where a
// stream starts while the window holds history, and which of the events at
// its position it passes over, before and after the first entry appended
// since the history was read.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "service/stream_history.hpp"

namespace relay {
namespace {

// The entries `ids` as the reader hands them over (history or not) and as
// the window then holds them, from sequence 1.
struct Fed {
    StreamHistory rules;
    ReplayWindow window{100, "1-"};

    void feed(const std::vector<std::string>& ids, bool history) {
        for (const std::string& id : ids) {
            rules.note(StreamEntry{id, "t", history});
            window.append(FrameBatch{frame(id, window.view().newest() + 1)});
        }
    }
    static SharedFrame frame(const std::string& id, std::uint64_t sequence) {
        auto frame = std::make_shared<EventFrame>(id, EventFrame::IdRoom{});
        frame->stampId(id);
        frame->place(sequence);
        return frame;
    }
};

constexpr EventId pastEveryId{UINT64_MAX, UINT64_MAX};

// The window's own answers (tests/replay_window_test.cpp), except where the
// id lies past a newest event of the history, or the window is empty: the
// rest of the history may bring it, so the stream passes over the history
// up to it.
TEST(StreamHistory, WhereAStreamStartsWhileTheWindowHoldsHistory) {
    Fed fed;
    StartPoint beforeAnything = fed.rules.startPoint(fed.window, "1000-7");
    EXPECT_EQ(beforeAnything.after, 0u);
    EXPECT_FALSE(beforeAnything.known);
    EXPECT_EQ(beforeAnything.passUpTo, (EventId{1000, 7}));

    fed.feed({"1000-7", "1000-8", "1003-0", "1003-1", "2000-0", "10000-0"}, true);
    struct Case {
        std::string lastEventId;
        std::uint64_t after;
        bool known;
        std::optional<EventId> passUpTo;
    };
    for (const Case& c : {
             Case{"", 6, true, pastEveryId},  // live events only: none of the history
             Case{"1000-7", 1, true, std::nullopt},
             Case{"2000-0", 5, true, std::nullopt},
             Case{"1000-6", 0, true, std::nullopt},   // just before the oldest
             Case{"999-9", 0, false, std::nullopt},   // older
             Case{"1003-2", 0, false, std::nullopt},  // between two retained: never given
             Case{"10000-1", 6, false, EventId{10000, 1}},  // past the history: may come yet
             Case{"1000-07x", 0, false, std::nullopt},      // malformed
         }) {
        StartPoint point = fed.rules.startPoint(fed.window, c.lastEventId);
        EXPECT_EQ(point.after, c.after) << c.lastEventId;
        EXPECT_EQ(point.known, c.known) << c.lastEventId;
        EXPECT_EQ(point.passUpTo, c.passUpTo) << c.lastEventId;
    }
    // Until the history ends every event is of it, whatever its id.
    EXPECT_TRUE(fed.rules.passesOver(pastEveryId, *Fed::frame("99999-0", 7)));
    EXPECT_FALSE(fed.rules.passesOver({10000, 1}, *Fed::frame("99999-0", 7)));
}

// The history ends with the first entry appended since. Its last entries
// may still be on their way to the window then: a live stream that starts
// before they reach it passes them over, one that starts after has nothing
// to pass. Past the end, an id beyond the newest live event is the window's
// to judge.
TEST(StreamHistory, TheFirstEntryAppendedSinceEndsTheHistory) {
    Fed fed;
    fed.feed({"5-0"}, true);
    fed.rules.note(StreamEntry{"5-1", "t", true});   // in the broker's queue, not yet in the window
    fed.rules.note(StreamEntry{"6-0", "t", false});
    StartPoint live = fed.rules.startPoint(fed.window, "");
    EXPECT_EQ(live.passUpTo, pastEveryId) << "5-1 is still to come";

    struct Pass {
        EventId upTo;
        std::string id;
        bool passed;
    };
    for (const Pass& c : {
             Pass{pastEveryId, "5-1", true},
             Pass{pastEveryId, "6-0", false},  // appended since: news to every stream
             Pass{{5, 0}, "5-0", true},
             Pass{{5, 0}, "5-1", false},       // past the id the client sent
         })
        EXPECT_EQ(fed.rules.passesOver(c.upTo, *Fed::frame(c.id, 1)), c.passed) << c.id;

    fed.window.append(FrameBatch{Fed::frame("5-1", 2), Fed::frame("6-0", 3)});
    EXPECT_EQ(fed.rules.startPoint(fed.window, "").passUpTo, std::nullopt) << "the history is all in";
    StartPoint ahead = fed.rules.startPoint(fed.window, "7-0");
    EXPECT_EQ(ahead.after, 0u) << "another instance's id past the newest: everything";
    EXPECT_FALSE(ahead.known);
    EXPECT_EQ(ahead.passUpTo, std::nullopt);
}

}  // namespace
}  // namespace relay
