#pragma once
// Numbers written in decimal, as settings, URLs and event ids carry them:
// digits only, with no sign, space or anything after them.
#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>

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

}  // namespace relay
