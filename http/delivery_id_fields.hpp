#pragma once
// The request fields that name a webhook's delivery, kept by the request
// parser for the webhook (webhook/delivery_id.hpp says which one counts).
#include <array>
#include <string>
#include <string_view>

namespace relay {

// A field as sent (the last one when repeated) and how many came.
struct CountedField {
    std::string value;
    unsigned count = 0;
};

// The fields Git forges name a webhook's delivery with, an id that stays the
// same when they send it again; in the order the webhook prefers them.
inline constexpr std::array<std::string_view, 4> deliveryIdFieldNames = {"X-GitHub-Delivery", "X-Gitea-Delivery",
                                                                         "X-Gitlab-Event-UUID", "Idempotency-Key"};
using DeliveryIdFields = std::array<CountedField, deliveryIdFieldNames.size()>;

}  // namespace relay
