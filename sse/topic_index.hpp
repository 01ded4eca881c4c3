#pragma once
// The members of one event loop that chose topics, kept by topic so that an
// event touches only those that take it: one list per exact topic, and one
// per prefix of the "/*" selectors, both in hash maps. An event's topic
// finds its exact list and, for each '/' in it, the list of the prefix
// before it. Members that read every topic are kept apart by their owner.
//
// Each member with selectors has a Subscription of its own (the only
// allocation topics add to it); a member reached through two of its
// selectors is visited once per look-up.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "http/topic.hpp"

namespace relay {

template <class Member>
class TopicIndex {
public:
    struct Subscription {
        Subscription(Member& owner, std::vector<TopicSelector> chosen) : member(owner), selectors(std::move(chosen)) {}
        Member& member;
        std::vector<TopicSelector> selectors;

    private:
        friend class TopicIndex;
        std::vector<std::size_t> places_;  // of each selector in its list
        std::uint64_t visited_ = 0;        // the look-up that last visited it
    };

    void add(Subscription& subscription) {
        subscription.places_.resize(subscription.selectors.size());
        for (std::size_t i = 0; i < subscription.selectors.size(); ++i) {
            const TopicSelector& selector = subscription.selectors[i];
            auto& list = listsFor(selector)[selector.topic];
            subscription.places_[i] = list.size();
            list.push_back({&subscription, i});
        }
    }

    // Each list is left in another order: the last entry takes the place of
    // the one removed.
    void remove(Subscription& subscription) {
        for (std::size_t i = 0; i < subscription.selectors.size(); ++i) {
            const TopicSelector& selector = subscription.selectors[i];
            Lists& lists = listsFor(selector);
            auto found = lists.find(std::string_view(selector.topic));
            std::vector<Entry>& list = found->second;
            Entry moved = list.back();
            list[subscription.places_[i]] = moved;
            moved.subscription->places_[moved.selector] = subscription.places_[i];
            list.pop_back();
            if (list.empty()) lists.erase(found);
        }
    }

    // Calls `visit(member)` once for each member whose selectors take
    // `topic`. `visit` must not add or remove.
    template <class Visit>
    void forEachTaking(std::string_view topic, Visit visit) {
        const std::uint64_t look = ++looks_;
        auto visitList = [look, &visit](const Lists& lists, std::string_view key) {
            auto found = lists.find(key);
            if (found == lists.end()) return;
            for (const Entry& entry : found->second) {
                if (entry.subscription->visited_ == look) continue;
                entry.subscription->visited_ = look;
                visit(entry.subscription->member);
            }
        };
        visitList(exact_, topic);
        if (below_.empty()) return;
        for (std::size_t slash = topic.find('/'); slash != std::string_view::npos; slash = topic.find('/', slash + 1))
            visitList(below_, topic.substr(0, slash));
    }

    bool empty() const { return exact_.empty() && below_.empty(); }

private:
    struct Entry {
        Subscription* subscription;
        std::size_t selector;
    };
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view key) const { return std::hash<std::string_view>{}(key); }
    };
    using Lists = std::unordered_map<std::string, std::vector<Entry>, Hash, std::equal_to<>>;

    Lists& listsFor(const TopicSelector& selector) { return selector.below ? below_ : exact_; }

    Lists exact_;
    Lists below_;
    std::uint64_t looks_ = 0;
};

}  // namespace relay
