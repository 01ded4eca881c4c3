// The rules of topics: what a post and a stream may name, which topics a
// selector takes, where a result event carries its topic, and the loops'
// index of streams by topic.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "http/topic.hpp"
#include "sse/event_frame.hpp"
#include "sse/topic_index.hpp"
#include "webhook/result_event.hpp"

namespace {

using relay::TopicSelector;

// The two sides of the length bound: the longest topic is accepted below and one byte more is
// refused.
const std::string longest(relay::maxTopicBytes, 'a');
const std::string tooLong(relay::maxTopicBytes + 1, 'a');

TEST(PostTopic, IsTheOneDecodedTopicParameterOrDefault) {
    struct Case {
        std::string target;
        std::string topic;  // empty: refused
    };
    // The rules apply to the decoded value: team-a%2Fapi is accepted as team-a/api, while team/%2A
    // is refused just as a* is. A missing parameter means the default topic, but an empty one is
    // refused, and so is a second one even when it repeats the first.
    const Case cases[] = {
        {"/webhook", "default"},
        {"/webhook?other=1", "default"},
        {"/webhook?topic=team-a/api", "team-a/api"},
        {"/webhook?x=1&topic=A.z_9~-/b&y", "A.z_9~-/b"},
        {"/webhook?topic=team-a%2Fapi", "team-a/api"},
        {"/webhook?topic=" + longest, longest},
        {"/webhook?topic=" + tooLong, ""},
        {"/webhook?topic=", ""},
        {"/webhook?topic", ""},
        {"/webhook?topic=a%20b", ""},
        {"/webhook?topic=a+b", ""},
        {"/webhook?topic=a*", ""},
        {"/webhook?topic=team/%2A", ""},
        {"/webhook?topic=%22%3C", ""},
        {"/webhook?topic=%C3%A9", ""},
        {"/webhook?topic=a%00", ""},
        {"/webhook?topic=a&topic=a", ""},
        {"/webhook?topic=a&topic=b", ""},
    };
    for (const Case& c : cases) {
        relay::Result<std::string> topic = relay::postTopic(c.target);
        if (c.topic.empty()) {
            EXPECT_FALSE(topic) << c.target;
        } else {
            // ASSERT leaves the test here on a refusal, so the value below is read from a result
            // that has one.
            ASSERT_TRUE(topic) << c.target << ": " << topic.error().text();
            EXPECT_EQ(*topic, c.topic) << c.target;
        }
    }
    relay::Result<std::string> twice = relay::postTopic("/webhook?topic=a&topic=b");
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.error().text(), "more than one topic parameter");
}

// Numbers the topics so that no two are equal: query(2) is /events?topic=t0&topic=t1.
std::string query(int selectors) {
    std::string target = "/events";
    for (int i = 0; i < selectors; ++i) target += (i == 0 ? "?topic=t" : "&topic=t") + std::to_string(i);
    return target;
}

TEST(StreamSelectors, AreUpTo16TopicsOrPrefixesEachOnce) {
    struct Case {
        std::string target;
        std::vector<TopicSelector> selectors;
        bool refused = false;
    };
    const Case cases[] = {
        {"/events", {}},
        {"/events?lastEventId=5", {}},
        {"/events?topic=team-a/api", {{"team-a/api", false}}},
        {"/events?topic=team-b/*", {{"team-b", true}}},
        {"/events?topic=team-b%2F%2A", {{"team-b", true}}},
        {"/events?topic=a/b/*&topic=a", {{"a/b", true}, {"a", false}}},
        {"/events?topic=a&topic=a/*&topic=a", {{"a", false}, {"a", true}}},
        {"/events?topic=" + longest, {{longest, false}}},
        {"/events?topic=" + longest + "/*", {{longest, true}}},
        {"/events?topic=" + tooLong, {}, true},
        {"/events?topic=*", {}, true},
        {"/events?topic=/*", {}, true},
        {"/events?topic=a/**", {}, true},
        {"/events?topic=a*", {}, true},
        {"/events?topic=*/a", {}, true},
        {"/events?topic=", {}, true},
        {"/events?topic=ok&topic=b%20ad", {}, true},
    };
    for (const Case& c : cases) {
        auto selectors = relay::streamSelectors(c.target);
        if (c.refused) {
            EXPECT_FALSE(selectors) << c.target;
        } else {
            ASSERT_TRUE(selectors) << c.target << ": " << selectors.error().text();
            EXPECT_EQ(*selectors, c.selectors) << c.target;
        }
    }
    auto sixteen = relay::streamSelectors(query(16));
    ASSERT_TRUE(sixteen);
    EXPECT_EQ(sixteen->size(), 16u);
    auto seventeen = relay::streamSelectors(query(17));
    ASSERT_FALSE(seventeen);
    EXPECT_EQ(seventeen.error().text(), "17 topic selectors, more than 16");
    // Repeats count towards the bound: it bounds what the request names.
    std::string repeated = "/events?topic=a";
    // One selector and sixteen repeats make 17, which is refused although a single distinct
    // selector would be left.
    for (int i = 0; i < 16; ++i) repeated += "&topic=a";
    EXPECT_FALSE(relay::streamSelectors(repeated));
}

TEST(Selector, TakesItsTopicOrTheTopicsBelowIt) {
    struct Case {
        TopicSelector selector;
        std::string topic;
        bool takes;
    };
    // A selector with the flag set needs its topic followed by a slash: team-b takes team-b/x and
    // team-b/x/y, but neither team-b itself nor team-bx/y. Without the flag the whole topic must
    // be equal.
    const Case cases[] = {
        {{"team-a/api", false}, "team-a/api", true},
        {{"team-a/api", false}, "team-a/api2", false},
        {{"team-a/api", false}, "team-a", false},
        {{"team-b", true}, "team-b/x", true},
        {{"team-b", true}, "team-b/x/y", true},
        {{"team-b", true}, "team-b", false},
        {{"team-b", true}, "team-bx/y", false},
        {{"team-b", true}, "team-b/", true},
        {{"a/b", true}, "a/b/c", true},
        {{"a/b", true}, "a/c/b", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(relay::selects(c.selector, c.topic), c.takes) << c.selector.topic << (c.selector.below ? "/*" : "")
                                                                << " on " << c.topic;
}

// Both the url and the content hold text that looks like a topic member. A search that ignored
// JSON escaping could take evil or forged for the event's topic.
relay::WebhookPayload payload() {
    return {.status = "done", .took = "3ms", .url = R"(https://x.test/?a="topic":"evil")",
            .content = R"(","topic":"forged)"};
}

TEST(ResultEvent, CarriesItsTopicAsASortedMemberThatIsFoundAgainFromTheText) {
    // One fixed time for both events, so that the topic is the one thing in which their texts may
    // differ.
    const auto at = std::chrono::system_clock::from_time_t(0);
    const std::string plain = relay::buildResultEvent(payload(), at);
    const std::string topical = relay::buildResultEvent(payload(), at, "team-a/api");
    std::string expected = plain;
    // The inserted text opens with the quote that ends the took value and leaves its own value
    // open, because the quote already standing before the type member closes it.
    expected.insert(expected.find(R"(","type":"result")"), R"(","topic":"team-a/api)");
    EXPECT_EQ(topical, expected);
    EXPECT_EQ(topical.substr(topical.find(R"("took")")), R"("took":"3ms","topic":"team-a/api","type":"result",)"
                                                         R"("url":"https://x.test/?a=\"topic\":\"evil\""})");
    // Found behind the values that hold its text escaped; none in a text
    // without it.
    EXPECT_EQ(relay::eventTopic(topical), "team-a/api");
    EXPECT_EQ(relay::eventTopic(plain), "");
    // A member whose value is not a valid topic, or whose text ends before the closing quote,
    // yields no topic.
    EXPECT_EQ(relay::eventTopic(R"({"topic":"a b","type":"result"})"), "");
    EXPECT_EQ(relay::eventTopic(R"({"took":"","topic":"cut)"), "");
}

TEST(EventFrameTopic, IsKnownWhereverItsIdGoes) {
    const std::string text = relay::buildResultEvent(payload(), std::chrono::system_clock::from_time_t(0), "a/b");
    relay::EventFrame plain(text);
    plain.setTopic(text, relay::eventTopic(text));
    EXPECT_EQ(plain.topic(), "a/b");
    // This frame is built with room for an id that is stamped in later. The topic is set before
    // the stamp and must read the same after it.
    relay::EventFrame stamped(text, relay::EventFrame::IdRoom{});
    stamped.setTopic(text, relay::eventTopic(text));
    stamped.stamp("1700000000000-", 12345);
    EXPECT_EQ(stamped.topic(), "a/b");
    relay::EventFrame none(R"({"type":"result"})");
    EXPECT_EQ(none.topic(), "default");
}

struct Member {
    std::string name;
};
using Index = relay::TopicIndex<Member>;

// Names are sorted because the order of visits is not under test. Duplicates are kept, so a member
// visited twice shows up as a repeated name.
std::vector<std::string> taking(Index& index, std::string_view topic) {
    std::vector<std::string> names;
    index.forEachTaking(topic, [&names](Member& member) { names.push_back(member.name); });
    std::sort(names.begin(), names.end());
    return names;
}

TEST(TopicIndex, VisitsEachMemberOnceThatTakesTheTopic) {
    Member overlapping{"overlapping"}, exact{"exact"}, deep{"deep"}, other{"other"};
    Index::Subscription overlappingSub(overlapping, {{"a", true}, {"a/b", false}, {"a/b", true}});
    Index::Subscription exactSub(exact, {{"a/b", false}});
    Index::Subscription deepSub(deep, {{"a/b/c", true}});
    Index::Subscription otherSub(other, {{"z", false}, {"a", false}});
    // Declared after the subscriptions, so it is destroyed before them.
    Index index;
    for (Index::Subscription* sub : {&overlappingSub, &exactSub, &deepSub, &otherSub}) index.add(*sub);

    EXPECT_EQ(taking(index, "a/b"), (std::vector<std::string>{"exact", "overlapping"}));
    EXPECT_EQ(taking(index, "a/b/c/d"), (std::vector<std::string>{"deep", "overlapping"}));
    EXPECT_EQ(taking(index, "a"), (std::vector<std::string>{"other"}));
    EXPECT_EQ(taking(index, "b"), std::vector<std::string>{});

    // Removal takes a member off every list, and the members moved into
    // its places stay reachable and removable.
    index.remove(overlappingSub);
    EXPECT_EQ(taking(index, "a/b"), (std::vector<std::string>{"exact"}));
    EXPECT_EQ(taking(index, "a/b/c/d"), (std::vector<std::string>{"deep"}));
    EXPECT_EQ(taking(index, "a/x"), std::vector<std::string>{});
    index.remove(otherSub);
    EXPECT_EQ(taking(index, "a"), std::vector<std::string>{});
    EXPECT_EQ(taking(index, "z"), std::vector<std::string>{});
    index.remove(exactSub);
    index.remove(deepSub);
    // Holds once each subscription added above has been removed.
    EXPECT_TRUE(index.empty());
}

TEST(TopicIndex, RemovalFromTheMiddleOfALongListKeepsTheRest) {
    // Sized up front and never grown, so the references to its elements given to the subscriptions
    // stay valid.
    std::vector<Member> members(50);
    std::vector<std::unique_ptr<Index::Subscription>> subs;
    Index index;
    for (std::size_t i = 0; i < members.size(); ++i) {
        members[i].name = std::to_string(i);
        subs.push_back(std::make_unique<Index::Subscription>(
            members[i], std::vector<TopicSelector>{{"t", false}, {"t", true}}));
        index.add(*subs.back());
    }
    std::vector<std::string> left;
    for (std::size_t i = 0; i < members.size(); ++i) {
        // Removes members 0, 3, 6 and so on up to 48, which is 17 of the 50. The other 33 must
        // still be found through both selectors.
        if (i % 3 == 0) index.remove(*subs[i]);
        else left.push_back(members[i].name);
    }
    // Sorted as strings, with 10 before 2, to match the order taking() returns.
    std::sort(left.begin(), left.end());
    EXPECT_EQ(taking(index, "t"), left);
    EXPECT_EQ(taking(index, "t/x"), left);
}

}  // namespace
