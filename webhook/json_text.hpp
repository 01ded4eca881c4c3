// Byte-level helpers shared by the payload decoder and the result event
// encoder: finding the next byte of a string that needs attention, sixteen
// bytes at a time where SSE2 is there, and checking one UTF-8 sequence.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace relay::json_text {

// Length of the well-formed UTF-8 sequence starting at `p` (whose first byte
// is 0x80 or above), or 0 when the bytes there are not one (RFC 3629 table:
// no overlong forms, no encoded surrogates, nothing above U+10FFFF).
inline std::size_t utf8SequenceLength(const char* p, const char* end) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(p[i]); };
    const std::size_t left = static_cast<std::size_t>(end - p);
    const unsigned char lead = byte(0);
    const auto isTail = [&](std::size_t i) { return (byte(i) & 0xC0) == 0x80; };
    if (lead >= 0xC2 && lead <= 0xDF) {
        return left >= 2 && isTail(1) ? 2 : 0;
    }
    if (lead >= 0xE0 && lead <= 0xEF) {
        if (left < 3 || !isTail(1) || !isTail(2)) return 0;
        if (lead == 0xE0 && byte(1) < 0xA0) return 0;  // overlong
        if (lead == 0xED && byte(1) > 0x9F) return 0;  // surrogate U+D800..U+DFFF
        return 3;
    }
    if (lead >= 0xF0 && lead <= 0xF4) {
        if (left < 4 || !isTail(1) || !isTail(2) || !isTail(3)) return 0;
        if (lead == 0xF0 && byte(1) < 0x90) return 0;  // overlong
        if (lead == 0xF4 && byte(1) > 0x8F) return 0;  // above U+10FFFF
        return 4;
    }
    return 0;  // continuation byte, C0, C1 or F5..FF as a lead
}

// Which bytes a scan stops at.
enum class Stop : std::uint8_t {
    // '"', '\\', controls below 0x20 and every byte from 0x80 (decoding a
    // string, where non-ASCII bytes must be checked as UTF-8).
    Decode,
    // '"', '\\' and controls below 0x20 (skipping a string unchecked).
    Skip,
    // Decode's set plus '<', '>' and '&' (encoding a string).
    Encode,
};

namespace detail {

template <Stop S>
constexpr bool stopsAt(unsigned char c) {
    if (c == '"' || c == '\\' || c < 0x20) return true;
    if constexpr (S == Stop::Skip) {
        return false;
    } else if constexpr (S == Stop::Encode) {
        return c >= 0x80 || c == '<' || c == '>' || c == '&';
    } else {
        return c >= 0x80;
    }
}

template <Stop S>
struct StopTable {
    bool stops[256];
    constexpr StopTable() : stops() {
        for (int c = 0; c < 256; ++c) stops[c] = stopsAt<S>(static_cast<unsigned char>(c));
    }
};

template <Stop S>
inline constexpr StopTable<S> kStopTable{};

}  // namespace detail

// The first byte in [p, end) that a scan of kind S stops at, or `end`.
template <Stop S>
inline const char* findStop(const char* p, const char* end) {
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i space = _mm_set1_epi8(0x20);
    while (end - p >= 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        // Signed compare: controls and every byte from 0x80 are "below space".
        __m128i hit = _mm_cmplt_epi8(v, space);
        if constexpr (S == Stop::Skip) {
            hit = _mm_andnot_si128(_mm_cmplt_epi8(v, _mm_setzero_si128()), hit);
        }
        hit = _mm_or_si128(hit, _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)));
        if constexpr (S == Stop::Encode) {
            const __m128i lt = _mm_cmpeq_epi8(v, _mm_set1_epi8('<'));
            const __m128i gt = _mm_cmpeq_epi8(v, _mm_set1_epi8('>'));
            const __m128i amp = _mm_cmpeq_epi8(v, _mm_set1_epi8('&'));
            hit = _mm_or_si128(hit, _mm_or_si128(lt, _mm_or_si128(gt, amp)));
        }
        const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(hit));
        if (mask != 0) return p + __builtin_ctz(mask);
        p += 16;
    }
#endif
    const auto& table = detail::kStopTable<S>.stops;
    while (p != end && !table[static_cast<unsigned char>(*p)]) ++p;
    return p;
}

}  // namespace relay::json_text
