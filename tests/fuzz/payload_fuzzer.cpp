// libFuzzer target for the webhook payload decoder.
//
// On every input:
// - no crash, leak or undefined behaviour (the build adds the sanitizers);
// - a failed decode has a description;
// - a decode that succeeds gives a result event that is one line of valid
//   JSON (Boost.JSON, strict) with exactly the six members, and that decodes
//   back to the same four fields;
// - where Boost.JSON's tokenizer can judge the body (no surrogate escapes,
//   which it rejects and we turn into U+FFFD), it is an independent oracle:
//   the decode succeeds exactly when the body is one JSON value that is null
//   or an object whose members naming a field hold strings or null, and each
//   field then holds the last such string, with invalid UTF-8 replaced.
//   Numbers are judged by their syntax only (see withNumbersAsZero).
#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/src.hpp>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "webhook/payload.hpp"
#include "webhook/result_event.hpp"

namespace {

namespace json = boost::json;

[[noreturn]] void failCheck(const char* what, std::string_view body) {
    std::fprintf(stderr, "check failed: %s (body of %zu bytes)\n", what, body.size());
    std::abort();
}

void require(bool ok, const char* what, std::string_view body) {
    if (!ok) failCheck(what, body);
}

// The code point at s[i] and its length, or length 0 when the bytes there are
// not well-formed UTF-8.
std::pair<std::uint32_t, std::size_t> codePointAt(std::string_view s, std::size_t i) {
    const auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
    const unsigned char lead = at(0);
    std::size_t length = lead < 0x80 ? 1 : lead >= 0xC0 && lead < 0xE0 ? 2 : lead >= 0xE0 && lead < 0xF0 ? 3
                                          : lead >= 0xF0 && lead < 0xF8 ? 4 : 0;
    if (length == 0 || i + length > s.size()) return {0, 0};
    std::uint32_t cp = length == 1 ? lead : lead & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k) {
        if ((at(k) & 0xC0) != 0x80) return {0, 0};
        cp = (cp << 6) | (at(k) & 0x3F);
    }
    static constexpr std::uint32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kSmallest[length] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {0, 0};
    return {cp, length};
}

// `s` with each byte that is not part of well-formed UTF-8 replaced by U+FFFD.
std::string replaceInvalid(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size();) {
        const auto [cp, length] = codePointAt(s, i);
        if (length == 0) {
            out += "\xEF\xBF\xBD";
            ++i;
        } else {
            out.append(s.substr(i, length));
            i += length;
        }
    }
    return out;
}

bool isValidUtf8(std::string_view s) { return replaceInvalid(s) == s; }

constexpr std::string_view kNames[] = {"status", "took", "url", "content"};

// The field a key names under Unicode simple case folding, or -1.
int fieldOfKey(std::string_view rawKey) {
    const std::string key = replaceInvalid(rawKey);
    for (int field = 0; field < 4; ++field) {
        const std::string_view name = kNames[field];
        std::size_t i = 0, j = 0;
        for (; i < key.size() && j < name.size(); ++j) {
            auto [cp, length] = codePointAt(key, i);
            i += length;
            if (cp >= 'A' && cp <= 'Z') cp += 'a' - 'A';
            if (cp == 0x17F) cp = 's';
            if (cp == 0x212A) cp = 'k';
            if (cp != static_cast<unsigned char>(name[j])) break;
        }
        if (i == key.size() && j == name.size()) return field;
    }
    return -1;
}

// Boost.JSON parse events, reduced to what the decode of a body must give.
struct Oracle {
    static constexpr std::size_t max_array_size = -1;
    static constexpr std::size_t max_object_size = -1;
    static constexpr std::size_t max_string_size = -1;
    static constexpr std::size_t max_key_size = -1;

    enum class Top { None, Null, Object, Other } top = Top::None;
    int depth = 0;               // open arrays and objects
    int field = -1;              // field of the current top-level member
    bool wrongType = false;      // a field given something other than a string or null
    std::string key, text;       // parts gathered so far
    std::string fields[4];

    // A scalar value: at the top level, or as the value of a top-level member.
    void scalar(Top kind) {
        if (depth == 0) top = kind;
        if (depth == 1 && field >= 0 && kind == Top::Other) wrongType = true;
    }
    void open(bool isObject) {
        if (depth == 0) top = isObject ? Top::Object : Top::Other;
        if (depth == 1 && field >= 0) wrongType = true;
        ++depth;
    }

    bool on_document_begin(json::error_code&) { return true; }
    bool on_document_end(json::error_code&) { return true; }
    bool on_array_begin(json::error_code&) { return open(false), true; }
    bool on_array_end(std::size_t, json::error_code&) { return --depth, true; }
    bool on_object_begin(json::error_code&) { return open(true), true; }
    bool on_object_end(std::size_t, json::error_code&) { return --depth, true; }
    bool on_string_part(json::string_view s, std::size_t, json::error_code&) {
        if (depth == 1 && field >= 0) text.append(s.data(), s.size());
        return true;
    }
    bool on_string(json::string_view s, std::size_t, json::error_code&) {
        if (depth == 0) top = Top::Other;
        if (depth == 1 && field >= 0) {
            text.append(s.data(), s.size());
            fields[field] = replaceInvalid(text);
        }
        text.clear();
        return true;
    }
    bool on_key_part(json::string_view s, std::size_t, json::error_code&) {
        if (depth == 1) key.append(s.data(), s.size());
        return true;
    }
    bool on_key(json::string_view s, std::size_t, json::error_code&) {
        if (depth == 1) {
            key.append(s.data(), s.size());
            field = fieldOfKey(key);
            key.clear();
        }
        return true;
    }
    bool on_number_part(json::string_view, json::error_code&) { return true; }
    bool on_int64(std::int64_t, json::string_view, json::error_code&) { return scalar(Top::Other), true; }
    bool on_uint64(std::uint64_t, json::string_view, json::error_code&) { return scalar(Top::Other), true; }
    bool on_double(double, json::string_view, json::error_code&) { return scalar(Top::Other), true; }
    bool on_bool(bool, json::error_code&) { return scalar(Top::Other), true; }
    bool on_null(json::error_code&) { return scalar(Top::Null), true; }
    bool on_comment_part(json::string_view, json::error_code&) { return true; }
    bool on_comment(json::string_view, json::error_code&) { return true; }
};

// Boost.JSON cannot judge bodies with surrogate escapes; this errs on the
// side of skipping (an escaped reverse solidus before "ud8" counts too).
bool hasSurrogateEscape(std::string_view body) {
    for (std::size_t i = 0; i + 3 < body.size(); ++i) {
        if (body[i] == '\\' && body[i + 1] == 'u' && (body[i + 2] == 'd' || body[i + 2] == 'D') &&
            std::string_view("89abcdefABCDEF").find(body[i + 3]) != std::string_view::npos) {
            return true;
        }
    }
    return false;
}

bool isJsonWhitespace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Whether `s` is one number by the JSON grammar:
// -? (0 | [1-9][0-9]*) (. [0-9]+)? ([eE] [+-]? [0-9]+)?
bool isJsonNumber(std::string_view s) {
    std::size_t i = 0;
    const auto digits = [&] {
        const std::size_t from = i;
        while (i < s.size() && isDigit(s[i])) ++i;
        return i > from;
    };
    if (i < s.size() && s[i] == '-') ++i;
    if (i < s.size() && s[i] == '0') {
        ++i;
    } else if (!digits()) {
        return false;
    }
    if (i < s.size() && s[i] == '.' && (++i, !digits())) return false;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        if (!digits()) return false;
    }
    return i == s.size();
}

// The decoder judges numbers by their syntax only, never by their range, but
// Boost.JSON fails on an exponent beyond int (and offers no option against
// it). So each number outside a string is checked here and handed on as 0:
// the parser then judges only where numbers stand. A run of number characters
// that is not one number is left for the parser to reject; in a well-formed
// body a number is always followed by a character that cannot continue it.
std::string withNumbersAsZero(std::string_view body) {
    const auto isNumberChar = [](char c) {
        return isDigit(c) || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
    };
    std::string out;
    out.reserve(body.size());
    bool inString = false;
    for (std::size_t i = 0; i < body.size();) {
        const char c = body[i];
        if (inString) {
            const std::size_t step = c == '\\' && i + 1 < body.size() ? 2 : 1;
            if (c == '"') inString = false;
            out.append(body.substr(i, step));
            i += step;
        } else if (c == '-' || isDigit(c)) {
            std::size_t end = i;
            while (end < body.size() && isNumberChar(body[end])) ++end;
            const std::string_view run = body.substr(i, end - i);
            out.append(isJsonNumber(run) ? std::string_view("0") : run);
            i = end;
        } else {
            inString = c == '"';
            out.push_back(c);
            ++i;
        }
    }
    return out;
}

void checkAgainstOracle(std::string_view body, const relay::Result<relay::WebhookPayload>& got) {
    const std::string text = withNumbersAsZero(body);
    json::parse_options options;
    options.max_depth = 10000;
    options.allow_invalid_utf8 = true;  // the decoder replaces such bytes, it does not fail
    json::basic_parser<Oracle> parser(options);
    json::error_code ec;
    const std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
    bool wellFormed = !ec && parser.done();
    for (std::size_t i = used; wellFormed && i < text.size(); ++i) wellFormed = isJsonWhitespace(text[i]);
    const Oracle& oracle = parser.handler();
    const bool wantSuccess = wellFormed && !oracle.wrongType &&
                             (oracle.top == Oracle::Top::Null || oracle.top == Oracle::Top::Object);
    require(got.has_value() == wantSuccess, wantSuccess ? "rejected a body that should decode"
                                                        : "accepted a body that should fail",
            body);
    if (!got) return;
    require(got->status == oracle.fields[0], "Status differs from the oracle", body);
    require(got->took == oracle.fields[1], "Took differs from the oracle", body);
    require(got->url == oracle.fields[2], "URL differs from the oracle", body);
    require(got->content == oracle.fields[3], "Content differs from the oracle", body);
}

void checkEvent(std::string_view body, const relay::WebhookPayload& payload) {
    const std::string event = relay::buildResultEvent(payload, std::chrono::system_clock::now());
    require(event.find_first_of("\r\n") == std::string::npos, "event has a line break", body);
    require(isValidUtf8(event), "event is not UTF-8", body);

    json::error_code ec;
    const json::value parsed = json::parse(event, ec);  // strict RFC 8259
    require(!ec && parsed.is_object(), "event is not a JSON object", body);
    const json::object& members = parsed.get_object();
    constexpr std::string_view kOrder[] = {"content", "status", "timestamp", "took", "type", "url"};
    require(members.size() == 6, "event does not have six members", body);
    std::size_t i = 0;
    for (const auto& member : members) {
        require(std::string_view(member.key()) == kOrder[i++], "event members out of order", body);
        require(member.value().is_string(), "event member is not a string", body);
    }
    const auto text = [&](const char* key) { return std::string_view(members.at(key).get_string()); };
    require(text("content") == payload.content && text("status") == payload.status && text("took") == payload.took &&
                text("url") == payload.url && text("type") == "result",
            "event values differ from the payload", body);

    const auto back = relay::decodeWebhookPayload(event);
    require(back.has_value(), "event does not decode", body);
    require(back->status == payload.status && back->took == payload.took && back->url == payload.url &&
                back->content == payload.content,
            "event decodes to other fields", body);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    const relay::Result<relay::WebhookPayload> payload = relay::decodeWebhookPayload(body);
    if (!payload) {
        require(!payload.error().text().empty(), "failure without a description", body);
    } else {
        require(isValidUtf8(payload->status) && isValidUtf8(payload->took) && isValidUtf8(payload->url) &&
                    isValidUtf8(payload->content),
                "a field is not UTF-8", body);
        checkEvent(body, *payload);
    }
    if (!hasSurrogateEscape(body)) checkAgainstOracle(body, payload);
    return 0;
}
