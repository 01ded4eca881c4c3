/*
 * Picks one usable delivery id out of a post's fields, and remembers taken ids to tell a repeat
 * from a new one. The deque owns the id strings in order of age, the set looks them up through
 * views, and both change together under the mutex.
 */
#include "webhook/delivery_id.hpp"

#include <algorithm>

namespace relay {

namespace {

bool isVisibleAscii(char c) { return c > ' ' && c < '\x7f'; }

}  // namespace

std::optional<DeliveryId> deliveryId(const DeliveryIdFields& fields) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
        const CountedField& field = fields[i];
        if (field.count == 0) continue;
        const std::string& id = field.value;
        if (field.count > 1 || id.empty() || id.size() > maxDeliveryIdBytes ||
            !std::all_of(id.begin(), id.end(), isVisibleAscii))
            return std::nullopt;
        return DeliveryId{.field = deliveryIdFieldNames[i], .id = id};
    }
    return std::nullopt;
}

// A capacity of 0 becomes 1, so a full table has a front element to drop.
RecentDeliveries::RecentDeliveries(Clock::duration window, std::size_t capacity)
    : window_(window), capacity_(std::max<std::size_t>(capacity, 1)) {}

bool RecentDeliveries::take(std::string_view id, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    // Ids are taken in time order (each caller reads the clock just before),
    // so those past the window are at the front.
    while (!order_.empty() && now - order_.front().at >= window_) {
        // Erased before the pop, since the set's view points into the string that the pop
        // destroys.
        ids_.erase(order_.front().id);
        order_.pop_front();
    }
    // A repeat does not renew the time: with a 10 minute window, an id taken at 0 and repeated at
    // 9 is new again at 10.
    if (ids_.contains(id)) return false;
    if (order_.size() == capacity_) {
        ids_.erase(order_.front().id);
        order_.pop_front();
    }
    order_.push_back(Taken{.at = now, .id = std::string(id)});
    // The view must be of the deque's own copy, as the caller's text may not outlive the call.
    ids_.insert(order_.back().id);
    return true;
}

std::size_t RecentDeliveries::size() const {
    std::lock_guard lock(mutex_);
    return order_.size();
}

}  // namespace relay
