#pragma once
// An event id as the pair it is ordered by, "<ms>-<n>" in decimal: the
// shape of the ids one process gives (its start in ms, then a count) and of
// the ids Redis gives the entries of a stream. Ids compare as the pair, so
// one order holds whichever gave them.
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/decimal.hpp"
#include "base/result.hpp"

namespace relay {

struct EventId {
    std::uint64_t ms = 0;
    std::uint64_t n = 0;
    auto operator<=>(const EventId&) const = default;

    std::string text() const { return std::to_string(ms) + "-" + std::to_string(n); }
};

inline Result<EventId> parseEventId(std::string_view text) {
    std::size_t dash = text.find('-');
    std::optional<std::uint64_t> ms, n;
    if (dash != std::string_view::npos) {
        ms = parseDecimal(text.substr(0, dash));
        n = parseDecimal(text.substr(dash + 1));
    }
    if (!ms || !n) return fail("not an event id of the form <ms>-<n>");
    return EventId{*ms, *n};
}

// Where a text that may not be an id stands: (0, 0), before every id, when
// it is not one.
inline EventId eventIdOrZero(std::string_view text) {
    Result<EventId> id = parseEventId(text);
    return id ? *id : EventId{};
}

}  // namespace relay
