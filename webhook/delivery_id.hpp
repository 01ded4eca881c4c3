#pragma once
// A webhook's delivery id: a forge names each delivery with an id that stays
// the same when it sends the delivery again (after a 503, or a reply that
// came late), so that a delivery already taken is answered OK and not
// broadcast a second time. Without Redis this process keeps the ids it took
// in a table of its own (RecentDeliveries); with Redis one key per id does it
// for every instance (backplane/redis_backplane.hpp). A post without an id
// is never looked up.
#include <chrono>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "http/delivery_id_fields.hpp"

namespace relay {

// How long a taken delivery id keeps its delivery from being broadcast
// again: longer than forges keep retrying on their own.
inline constexpr std::chrono::minutes deliveryIdWindow{10};
// The ids this process keeps without Redis, the oldest dropped past it.
inline constexpr std::size_t recentDeliveriesKept = 100'000;
// The longest id taken: forges send UUIDs and hex digests, far shorter.
inline constexpr std::size_t maxDeliveryIdBytes = 128;

struct DeliveryId {
    std::string_view field;  // the field's name, for the log
    std::string_view id;
};

// The id of the first of deliveryIdFieldNames that came; none when none came,
// or when that one came more than once (which one a proxy in front took
// cannot be known), is empty, is longer than maxDeliveryIdBytes or holds a
// byte that is not visible ASCII. Such a post is taken as one without an id:
// it is broadcast, as every post was before ids were looked at, rather than
// refused for a field it need not send. The views are of `fields`.
std::optional<DeliveryId> deliveryId(const DeliveryIdFields& fields);

// The delivery ids taken within the window, at most `capacity` of them (the
// oldest dropped first), shared by every event loop under one lock: only a
// post with an id that was authorised and decoded comes here, for one lookup.
// Ids are at most maxDeliveryIdBytes, so the table is bounded in bytes too.
class RecentDeliveries {
public:
    using Clock = std::chrono::steady_clock;

    explicit RecentDeliveries(Clock::duration window = deliveryIdWindow, std::size_t capacity = recentDeliveriesKept);
    RecentDeliveries(const RecentDeliveries&) = delete;
    RecentDeliveries& operator=(const RecentDeliveries&) = delete;

    // Whether `id` is new, that is not taken within the window before `now`;
    // a new id is taken from `now` on. From any thread.
    bool take(std::string_view id, Clock::time_point now);

    std::size_t size() const;

private:
    struct Taken {
        Clock::time_point at;
        std::string id;
    };

    Clock::duration window_;
    std::size_t capacity_;
    mutable std::mutex mutex_;
    // Oldest first; a deque never moves its elements, so the set's views of
    // their ids stay valid until the element is dropped.
    std::deque<Taken> order_;
    std::unordered_set<std::string_view> ids_;
};

}  // namespace relay
