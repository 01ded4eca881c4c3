#pragma once
// Numbers written in decimal, as settings, URLs and event ids carry them:
// digits only, with no sign, space or anything after them; and the two
// quantities settings give with a unit, durations and byte sizes.
#include <charconv>
#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>
#include <utility>

namespace relay {

// The number `text` spells, if it is digits only and fits 64 bits.
inline std::optional<std::uint64_t> parseDecimal(std::string_view text) {
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// The same, at most `max`.
inline std::optional<std::uint64_t> parseDecimal(std::string_view text, std::uint64_t max) {
    std::optional<std::uint64_t> value = parseDecimal(text);
    if (!value || *value > max) return std::nullopt;
    return value;
}

// A port as written: 1 to 65535.
inline std::optional<unsigned short> parsePort(std::string_view text) {
    std::optional<std::uint64_t> port = parseDecimal(text, 65535);
    if (!port || *port == 0) return std::nullopt;
    return static_cast<unsigned short>(*port);
}

namespace detail {

// `text` split into its leading digits and the unit after them.
inline std::pair<std::string_view, std::string_view> splitUnit(std::string_view text) {
    std::size_t digits = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
    return {text.substr(0, digits), text.substr(digits)};
}

// `count` times `scale`, unless that overflows 64 bits.
inline std::optional<std::uint64_t> scaled(std::uint64_t count, std::uint64_t scale) {
    if (count > std::numeric_limits<std::uint64_t>::max() / scale) return std::nullopt;
    return count * scale;
}

}  // namespace detail

// A duration as settings write it: digits and one unit, "500ms", "30s",
// "5m", "2h"; no sign, space or fraction.
inline std::optional<std::chrono::milliseconds> parseDuration(std::string_view text) {
    auto [digits, unit] = detail::splitUnit(text);
    std::optional<std::uint64_t> count = parseDecimal(digits);
    if (!count) return std::nullopt;
    std::uint64_t scale = unit == "ms" ? 1 : unit == "s" ? 1'000 : unit == "m" ? 60'000 : unit == "h" ? 3'600'000 : 0;
    if (scale == 0) return std::nullopt;
    std::optional<std::uint64_t> ms = detail::scaled(*count, scale);
    if (!ms || *ms > static_cast<std::uint64_t>(std::numeric_limits<std::chrono::milliseconds::rep>::max()))
        return std::nullopt;
    return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(*ms));
}

// A size in bytes as settings write it: digits alone, or with one binary
// unit, "65536", "64KiB", "256MiB", "1GiB".
inline std::optional<std::uint64_t> parseByteSize(std::string_view text) {
    auto [digits, unit] = detail::splitUnit(text);
    std::optional<std::uint64_t> count = parseDecimal(digits);
    if (!count) return std::nullopt;
    std::uint64_t scale = unit.empty()     ? 1
                          : unit == "KiB" ? std::uint64_t{1} << 10
                          : unit == "MiB" ? std::uint64_t{1} << 20
                          : unit == "GiB" ? std::uint64_t{1} << 30
                                          : 0;
    if (scale == 0) return std::nullopt;
    return detail::scaled(*count, scale);
}

}  // namespace relay
