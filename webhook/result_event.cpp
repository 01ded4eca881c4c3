// Encoder of the result event: one JSON object on one line, members in
// ascending byte order of their keys, each value escaped so that browsers can
// embed it in HTML and the event stream never sees a line break.
#include "webhook/result_event.hpp"

#include <array>
#include <cstdio>
#include <ctime>

#include "http/topic.hpp"
#include "webhook/json_text.hpp"

namespace relay {
namespace {

using json_text::Stop;
using json_text::findStop;
using json_text::utf8SequenceLength;

// How an ASCII byte that stops the encode scan is written.
struct AsciiEscapes {
    std::array<std::array<char, 6>, 128> text{};
    std::array<unsigned char, 128> length{};

    constexpr AsciiEscapes() {
        constexpr char hex[] = "0123456789abcdef";
        for (int c = 0; c < 0x20; ++c) set(c, {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 15]}, 6);
        set('\b', {'\\', 'b'}, 2);
        set('\f', {'\\', 'f'}, 2);
        set('\n', {'\\', 'n'}, 2);
        set('\r', {'\\', 'r'}, 2);
        set('\t', {'\\', 't'}, 2);
        set('"', {'\\', '"'}, 2);
        set('\\', {'\\', '\\'}, 2);
        set('<', {'\\', 'u', '0', '0', '3', 'c'}, 6);
        set('>', {'\\', 'u', '0', '0', '3', 'e'}, 6);
        set('&', {'\\', 'u', '0', '0', '2', '6'}, 6);
    }

private:
    constexpr void set(int c, std::array<char, 6> escaped, unsigned char size) {
        text[static_cast<std::size_t>(c)] = escaped;
        length[static_cast<std::size_t>(c)] = size;
    }
};

constexpr AsciiEscapes kEscapes{};

// Appends `value` as the inside of a JSON string: runs that need no escape
// are copied in bulk.
void appendEscaped(std::string& out, std::string_view value) {
    const char* p = value.data();
    const char* const end = p + value.size();
    const char* run = p;
    for (;;) {
        p = findStop<Stop::Encode>(p, end);
        if (p == end) break;
        const auto c = static_cast<unsigned char>(*p);
        if (c < 0x80) {
            out.append(run, p);
            out.append(kEscapes.text[c].data(), kEscapes.length[c]);
            run = ++p;
            continue;
        }
        const std::size_t length = utf8SequenceLength(p, end);
        if (length == 0) {
            out.append(run, p);
            out.append("\\ufffd");
            run = ++p;
        } else if (length == 3 && c == 0xE2 && p[1] == '\x80' && (p[2] == '\xA8' || p[2] == '\xA9')) {
            out.append(run, p);
            out.append(p[2] == '\xA8' ? "\\u2028" : "\\u2029");
            run = p += 3;
        } else {
            p += length;
        }
    }
    out.append(run, end);
}

// Writes `value` as `width` decimal digits, zero-padded.
char* writeDigits(char* out, long value, int width) {
    for (int i = width - 1; i >= 0; --i) {
        out[i] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
    return out + width;
}

// Longest stamp: a year of up to 11 characters, then 21 more.
constexpr std::size_t maxTimestampLength = 40;

// Writes the stamp of `now` at `text` (room for maxTimestampLength); returns
// its end.
char* writeEventTimestamp(char* text, std::chrono::system_clock::time_point now) {
    const std::time_t seconds =
        std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(now));
    std::tm local{};
    if (localtime_r(&seconds, &local) == nullptr) {
        // Only for instants beyond the years a tm can hold: stamp the epoch.
        const std::time_t epoch = 0;
        gmtime_r(&epoch, &local);
    }
    char* p = text;
    // RFC 3339 has four-digit years; a year outside 0..9999 keeps its digits.
    const long year = static_cast<long>(local.tm_year) + 1900;
    if (year >= 0 && year <= 9999) {
        p = writeDigits(p, year, 4);
    } else {
        p += std::snprintf(p, 12, "%ld", year);
    }
    *p++ = '-';
    p = writeDigits(p, local.tm_mon + 1, 2);
    *p++ = '-';
    p = writeDigits(p, local.tm_mday, 2);
    *p++ = 'T';
    p = writeDigits(p, local.tm_hour, 2);
    *p++ = ':';
    p = writeDigits(p, local.tm_min, 2);
    *p++ = ':';
    p = writeDigits(p, local.tm_sec, 2);
    // The offset comes from the conversion itself, so TZ and daylight time
    // are honoured; seconds of historic offsets are dropped.
    const long offset = local.tm_gmtoff;
    if (offset == 0) {
        *p++ = 'Z';
    } else {
        const long magnitude = offset < 0 ? -offset : offset;
        *p++ = offset < 0 ? '-' : '+';
        p = writeDigits(p, magnitude / 3600, 2);
        *p++ = ':';
        p = writeDigits(p, magnitude / 60 % 60, 2);
    }
    return p;
}

// The event text for `payload` with `timestamp` as its stamp, and `topic`
// as its member between "took" and "type" unless empty.
std::string assembleResultEvent(const WebhookPayload& payload, std::string_view timestamp, std::string_view topic) {
    static constexpr std::string_view kContent = R"({"content":")";
    static constexpr std::string_view kStatus = R"(","status":")";
    static constexpr std::string_view kTimestamp = R"(","timestamp":")";
    static constexpr std::string_view kTook = R"(","took":")";
    static constexpr std::string_view kUrl = R"(","type":"result","url":")";
    static constexpr std::string_view kEnd = R"("})";
    const std::size_t values = payload.content.size() + payload.status.size() + payload.took.size() + payload.url.size();
    // Room for the plain text and an eighth more for escapes; text that
    // needs more grows the buffer geometrically.
    std::string out;
    out.reserve(kContent.size() + kStatus.size() + kTimestamp.size() + kTook.size() + kUrl.size() + kEnd.size() +
                timestamp.size() + values + values / 8 + (topic.empty() ? 0 : topicMember.size() + topic.size()));
    out.append(kContent);
    appendEscaped(out, payload.content);
    out.append(kStatus);
    appendEscaped(out, payload.status);
    out.append(kTimestamp);
    out.append(timestamp);  // digits, '-', ':', 'T', 'Z', '+': nothing to escape
    out.append(kTook);
    appendEscaped(out, payload.took);
    if (!topic.empty()) {
        out.append(topicMember);
        out.append(topic);  // topic bytes need no escape
    }
    out.append(kUrl);
    appendEscaped(out, payload.url);
    out.append(kEnd);
    return out;
}

}  // namespace

std::string formatEventTimestamp(std::chrono::system_clock::time_point now) {
    char text[maxTimestampLength];
    return std::string(text, writeEventTimestamp(text, now));
}

std::string buildResultEvent(const WebhookPayload& payload, std::chrono::system_clock::time_point now,
                             std::string_view topic) {
    char stamp[maxTimestampLength];
    const std::size_t length = static_cast<std::size_t>(writeEventTimestamp(stamp, now) - stamp);
    return assembleResultEvent(payload, std::string_view(stamp, length), topic);
}

// The stamp changes once a second: each thread converts it then and reuses
// it for every event of that second, since localtime_r takes a process-wide
// lock that every webhook on every loop would otherwise queue for.
std::string buildResultEvent(const WebhookPayload& payload, std::string_view topic) {
    struct Cache {
        std::time_t second = -1;
        char text[maxTimestampLength] = {};
        std::size_t length = 0;
    };
    thread_local Cache cache;
    const auto now = std::chrono::system_clock::now();
    const std::time_t second = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(now));
    if (second != cache.second) {
        cache.length = static_cast<std::size_t>(writeEventTimestamp(cache.text, now) - cache.text);
        cache.second = second;
    }
    return assembleResultEvent(payload, std::string_view(cache.text, cache.length), topic);
}

}  // namespace relay
