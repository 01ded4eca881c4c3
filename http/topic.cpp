/*
 * Checks, parses and matches topics and topic selectors. The values of a request's topic
 * parameters go through one byte and length check, whether they name a post's topic or a stream's
 * selectors, and the topic read back out of an event's text passes the same check. Matching then
 * works on plain text prefixes, with no state kept between calls.
 */
#include "http/topic.hpp"

#include <algorithm>

#include "http/query.hpp"

namespace relay {

namespace {

bool topicByte(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '~' || c == '/' || c == '-';
}

}  // namespace

Result<TopicSelector> topicSelector(std::string_view text) {
    TopicSelector selector;
    if (text.ends_with("/*")) {
        text.remove_suffix(2);
        selector.below = true;
    }
    if (!validTopic(text)) return fail("\"" + std::string(text) + (selector.below ? "/*" : "") + "\" is no topic selector");
    selector.topic = std::string(text);
    return selector;
}

bool validTopic(std::string_view topic) {
    return !topic.empty() && topic.size() <= maxTopicBytes && std::all_of(topic.begin(), topic.end(), topicByte);
}

Result<std::string> postTopic(std::string_view target) {
    Result<std::vector<std::string>> values = queryValues(target, "topic");
    if (!values) return values.error();
    if (values->empty()) return std::string(defaultTopic);
    if (values->size() > 1) return fail("more than one topic parameter");
    if (!validTopic(values->front())) return fail("\"" + values->front() + "\" is no topic");
    return std::move(values->front());
}

bool selects(const TopicSelector& selector, std::string_view topic) {
    if (!selector.below) return topic == selector.topic;
    return topic.size() > selector.topic.size() && topic.starts_with(selector.topic) &&
           topic[selector.topic.size()] == '/';
}

// False for an empty list, so a caller for whom no selectors means every topic has to handle that
// case itself.
bool selectsAny(const std::vector<TopicSelector>& selectors, std::string_view topic) {
    return std::any_of(selectors.begin(), selectors.end(),
                       [topic](const TopicSelector& selector) { return selects(selector, topic); });
}

bool within(const std::vector<TopicSelector>& allowed, const TopicSelector& selector) {
    return std::any_of(allowed.begin(), allowed.end(), [&selector](const TopicSelector& wider) {
        return wider == selector || (wider.below && selects(wider, selector.topic));
    });
}

Result<std::vector<TopicSelector>> streamSelectors(std::string_view target) {
    Result<std::vector<std::string>> values = queryValues(target, "topic");
    if (!values) return values.error();
    // Counts the values before repeats are dropped, so 17 copies of one selector are refused.
    if (values->size() > maxTopicSelectors)
        return fail(std::to_string(values->size()) + " topic selectors, more than " + std::to_string(maxTopicSelectors));
    std::vector<TopicSelector> selectors;
    for (const std::string& value : *values) {
        Result<TopicSelector> selector = topicSelector(value);
        if (!selector) return selector.error();
        if (std::find(selectors.begin(), selectors.end(), *selector) == selectors.end())
            selectors.push_back(std::move(*selector));
    }
    return selectors;
}

std::string_view eventTopic(std::string_view text) {
    std::size_t member = text.rfind(topicMember);
    if (member == std::string_view::npos) return {};
    std::string_view rest = text.substr(member + topicMember.size());
    std::string_view topic = rest.substr(0, rest.find('"'));
    // Equal sizes mean that no closing quote was found, as in a text cut short. The view returned
    // points into `text` and is valid only as long as that is.
    if (topic.size() == rest.size() || !validTopic(topic)) return {};
    return topic;
}

}  // namespace relay
