#pragma once
// Topics, with WEBHOOK_SSE_TOPICS on: a post names the topic of its result
// (`?topic=team-a/api`), and a stream names the topics it reads
// (`?topic=team-a/api&topic=team-b/*`). A topic is 1 to maxTopicBytes bytes
// of A-Z a-z 0-9 . _ ~ / -, so it needs no escape in JSON, in a log line or
// in a URL. A selector is a topic, or a topic followed by "/*": every topic
// that begins with that topic and a '/' ("team-b/*" takes "team-b/x" and
// "team-b/x/y", not "team-b"). A lone "*" is no selector: a stream that
// names none reads every topic.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace relay {

inline constexpr std::size_t maxTopicBytes = 128;
inline constexpr std::size_t maxTopicSelectors = 16;
// The topic of a post that names none.
inline constexpr std::string_view defaultTopic = "default";
// The result event's member that carries its topic, as it stands in the
// text between the members before it and its value.
inline constexpr std::string_view topicMember = R"(","topic":")";

bool validTopic(std::string_view topic);

// A post's topic from its request target: the decoded value of its one
// `topic` parameter, or defaultTopic without one.
Result<std::string> postTopic(std::string_view target);

struct TopicSelector {
    std::string topic;   // without the "/*"
    bool below = false;  // "/*": the topics below `topic`, not itself
    bool operator==(const TopicSelector&) const = default;
};

// One selector's text: "team-a/api", or "team-b/*".
Result<TopicSelector> topicSelector(std::string_view text);

// Whether `selector` takes `topic`.
bool selects(const TopicSelector& selector, std::string_view topic);
bool selectsAny(const std::vector<TopicSelector>& selectors, std::string_view topic);

// Whether every topic `selector` takes, one of `allowed` takes too: an exact
// topic when `allowed` names it or has a "/*" above it, a "/*" when
// `allowed` has the same "/*" or one above it. Judged on the selectors' text
// alone, so no topic that exists or may come later slips through.
bool within(const std::vector<TopicSelector>& allowed, const TopicSelector& selector);

// A stream's selectors from its request target: its decoded `topic`
// parameters, at most maxTopicSelectors, each once (a repeated one is
// dropped); none for a stream that reads every topic.
Result<std::vector<TopicSelector>> streamSelectors(std::string_view target);

// The topic member's value in a result event's text, found from the end:
// only the "type" and "url" members follow it, and no value holds an
// unescaped quote, so the member's text cannot appear inside a value. Empty
// when the text has none (an instance with topics off made it) or a value
// that is no topic.
std::string_view eventTopic(std::string_view text);

}  // namespace relay
