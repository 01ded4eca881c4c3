// Decoder of webhook bodies: a small strict RFC 8259 scanner for this one
// record.
//
// Why our own scanner and not a JSON library: the intake decodes by rules
// that no library packaged for Debian follows as a whole. Bytes that are not
// valid UTF-8 must become U+FFFD (one per byte) instead of failing the body,
// a lone surrogate escape must become U+FFFD, keys match exactly first and
// then under Unicode simple case folding, the last of repeated keys wins, a
// null leaves its field as it was, and any other value type for a known key
// fails. Bending a general parser into all of that costs more code than this
// file, and a full document tree we would throw away at once.
//
// Shape: one pass over the body, no tree. Members of the top-level object
// whose key names a field are decoded straight into the field; every other
// value is checked for syntax and skipped. Nesting inside skipped values is
// tracked in a fixed bit stack, not by recursion, so a deep body costs no
// native stack on whatever thread or coroutine decodes it.
#include "webhook/payload.hpp"

#include <array>
#include <cstdint>
#include <cstring>

#include "base/hex_digit.hpp"
#include "webhook/json_text.hpp"

namespace relay {
namespace {

using json_text::Stop;
using json_text::findStop;
using json_text::utf8SequenceLength;

// Arrays and objects may nest this deep, the top-level object counting as 1.
constexpr std::size_t kMaxDepth = 10000;

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// Field keys, indexed like fieldOf() below.
constexpr std::array<std::string_view, 4> kKeys = {"status", "took", "url", "content"};
constexpr int kNoField = -1;

std::string* fieldOf(WebhookPayload& payload, int index) {
    switch (index) {
        case 0: return &payload.status;
        case 1: return &payload.took;
        case 2: return &payload.url;
        case 3: return &payload.content;
        default: return nullptr;
    }
}

char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }

// True when `key` equals `name` (lower-case ASCII) under Unicode simple case
// folding. The only characters whose simple folding (CaseFolding.txt status C
// and S) is an ASCII letter are the letters themselves, A-Z, U+017F LATIN
// SMALL LETTER LONG S (folds to "s") and U+212A KELVIN SIGN (folds to "k");
// U+0130 and U+0131 fold onto "i" only under the Turkic or full mappings. Any
// other non-ASCII character in the key rules out a match. `key` is
// well-formed UTF-8, as the string decoder always produces.
bool equalsFolded(std::string_view key, std::string_view name) {
    std::size_t i = 0;
    for (const char want : name) {
        if (i == key.size()) return false;
        char got;
        if (static_cast<unsigned char>(key[i]) < 0x80) {
            got = asciiLower(key[i]);
            i += 1;
        } else if (key.substr(i, 2) == "\xC5\xBF") {
            got = 's';
            i += 2;
        } else if (key.substr(i, 3) == "\xE2\x84\xAA") {
            got = 'k';
            i += 3;
        } else {
            return false;
        }
        if (got != want) return false;
    }
    return i == key.size();
}

// The field a decoded key names: an exact match first, then a match under
// simple case folding.
int matchKey(std::string_view key) {
    for (std::size_t i = 0; i < kKeys.size(); ++i) {
        if (key == kKeys[i]) return static_cast<int>(i);
    }
    for (std::size_t i = 0; i < kKeys.size(); ++i) {
        if (equalsFolded(key, kKeys[i])) return static_cast<int>(i);
    }
    return kNoField;
}

// The same for a key of plain ASCII without escapes (the usual case), where
// simple case folding is ASCII case folding.
int matchAsciiKey(std::string_view key) {
    for (std::size_t i = 0; i < kKeys.size(); ++i) {
        if (key == kKeys[i]) return static_cast<int>(i);
    }
    for (std::size_t i = 0; i < kKeys.size(); ++i) {
        const std::string_view name = kKeys[i];
        if (key.size() != name.size()) continue;
        std::size_t j = 0;
        while (j < key.size() && asciiLower(key[j]) == name[j]) ++j;
        if (j == key.size()) return static_cast<int>(i);
    }
    return kNoField;
}

void appendUtf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        const char bytes[] = {static_cast<char>(0xC0 | (cp >> 6)), static_cast<char>(0x80 | (cp & 0x3F))};
        out.append(bytes, 2);
    } else if (cp < 0x10000) {
        const char bytes[] = {static_cast<char>(0xE0 | (cp >> 12)), static_cast<char>(0x80 | ((cp >> 6) & 0x3F)),
                              static_cast<char>(0x80 | (cp & 0x3F))};
        out.append(bytes, 3);
    } else {
        const char bytes[] = {static_cast<char>(0xF0 | (cp >> 18)), static_cast<char>(0x80 | ((cp >> 12) & 0x3F)),
                              static_cast<char>(0x80 | ((cp >> 6) & 0x3F)), static_cast<char>(0x80 | (cp & 0x3F))};
        out.append(bytes, 4);
    }
}

bool isHighSurrogate(std::uint32_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool isLowSurrogate(std::uint32_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

// Open arrays and objects inside a skipped value, one bit each (1 = object).
// The words are left unset until used, so skipping a scalar costs nothing.
class NestingStack {
public:
    bool push(bool isObject) {
        if (size_ == kCapacity) return false;
        std::uint64_t& word = words_[size_ / 64];
        const unsigned shift = size_ % 64;
        const std::uint64_t kept = shift == 0 ? 0 : word & ((std::uint64_t{1} << shift) - 1);
        word = kept | (std::uint64_t{isObject} << shift);
        ++size_;
        return true;
    }
    void pop() { --size_; }
    bool empty() const { return size_ == 0; }
    bool topIsObject() const { return (words_[(size_ - 1) / 64] >> ((size_ - 1) % 64)) & 1U; }

private:
    // The top-level object takes one of the kMaxDepth levels.
    static constexpr std::size_t kCapacity = kMaxDepth - 1;
    std::array<std::uint64_t, (kCapacity + 63) / 64> words_;
    std::size_t size_ = 0;
};

class Scanner {
public:
    explicit Scanner(std::string_view body)
        : begin_(body.data()), p_(body.data()), end_(body.data() + body.size()) {}

    Result<WebhookPayload> decode() {
        WebhookPayload payload;
        skipWhitespace();
        if (!topLevelValue(payload)) return fail(std::move(error_));
        skipWhitespace();
        if (p_ != end_) {
            reject("data after the top-level value");
            return fail(std::move(error_));
        }
        return payload;
    }

private:
    bool topLevelValue(WebhookPayload& payload) {
        if (p_ == end_) return reject("empty body");
        if (*p_ == '{') return decodeObject(payload);
        if (*p_ == 'n') return literal("null");
        return rejectWrongTopLevel();
    }

    // Records what went wrong and where; always false.
    bool reject(std::string_view what) {
        error_.assign(what);
        error_ += " at offset ";
        error_ += std::to_string(p_ - begin_);
        return false;
    }

    bool rejectWrongTopLevel() {
        switch (*p_) {
            case '[': return reject("top-level value is an array, want an object");
            case '"': return reject("top-level value is a string, want an object");
            case 't':
            case 'f': return reject("top-level value is a boolean, want an object");
            default:
                if (*p_ == '-' || (*p_ >= '0' && *p_ <= '9')) return reject("top-level value is a number, want an object");
                return reject("invalid character at the start of a value");
        }
    }

    void skipWhitespace() {
        while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
    }

    bool expect(char c, std::string_view what) {
        if (p_ == end_ || *p_ != c) return reject(what);
        ++p_;
        return true;
    }

    bool literal(std::string_view word) {
        if (static_cast<std::size_t>(end_ - p_) < word.size() || std::memcmp(p_, word.data(), word.size()) != 0) {
            return reject("invalid literal");
        }
        p_ += word.size();
        return true;
    }

    bool digits() {
        if (p_ == end_ || *p_ < '0' || *p_ > '9') return reject("invalid number");
        while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
        return true;
    }

    bool number() {
        if (*p_ == '-') ++p_;
        if (p_ != end_ && *p_ == '0') {
            ++p_;
        } else if (!digits()) {
            return false;
        }
        if (p_ != end_ && *p_ == '.') {
            ++p_;
            if (!digits()) return false;
        }
        if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
            ++p_;
            if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
            if (!digits()) return false;
        }
        return true;
    }

    // Four hex digits at p_, or -1 (nothing consumed).
    long hex4() const {
        if (end_ - p_ < 4) return -1;
        long value = 0;
        for (int i = 0; i < 4; ++i) {
            const int digit = hexValue(p_[i]);
            if (digit < 0) return -1;
            value = value * 16 + digit;
        }
        return value;
    }

    // One escape, p_ at the reverse solidus; resolved into `out` when given.
    bool escape(std::string* out) {
        ++p_;
        if (p_ == end_) return reject("unterminated string");
        char simple = 0;
        switch (*p_) {
            case '"': simple = '"'; break;
            case '\\': simple = '\\'; break;
            case '/': simple = '/'; break;
            case 'b': simple = '\b'; break;
            case 'f': simple = '\f'; break;
            case 'n': simple = '\n'; break;
            case 'r': simple = '\r'; break;
            case 't': simple = '\t'; break;
            case 'u': return unicodeEscape(out);
            default: return reject("invalid escape in string");
        }
        ++p_;
        if (out) out->push_back(simple);
        return true;
    }

    // \uXXXX, p_ at the 'u'. A high surrogate directly followed by a \u low
    // surrogate makes one character; any other surrogate is U+FFFD and the
    // escape after it is read on its own.
    bool unicodeEscape(std::string* out) {
        ++p_;
        const long unit = hex4();
        if (unit < 0) return reject("invalid \\u escape in string");
        p_ += 4;
        if (!out) return true;
        auto cp = static_cast<std::uint32_t>(unit);
        if (isHighSurrogate(cp) && end_ - p_ >= 2 && p_[0] == '\\' && p_[1] == 'u') {
            p_ += 2;
            const long low = hex4();
            if (low >= 0 && isLowSurrogate(static_cast<std::uint32_t>(low))) {
                p_ += 4;
                cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<std::uint32_t>(low) - 0xDC00);
            } else {
                p_ -= 2;
                cp = 0xFFFD;
            }
        } else if (isHighSurrogate(cp) || isLowSurrogate(cp)) {
            cp = 0xFFFD;
        }
        appendUtf8(*out, cp);
        return true;
    }

    // A string with p_ at its opening quote, decoded into `out` (appended):
    // plain runs are copied in bulk, each byte not part of well-formed UTF-8
    // becomes one U+FFFD.
    bool decodeString(std::string& out) {
        ++p_;
        const char* run = p_;
        for (;;) {
            p_ = findStop<Stop::Decode>(p_, end_);
            if (p_ == end_) return reject("unterminated string");
            const auto c = static_cast<unsigned char>(*p_);
            if (c == '"') {
                out.append(run, p_);
                ++p_;
                return true;
            }
            if (c >= 0x80) {
                if (const std::size_t length = utf8SequenceLength(p_, end_)) {
                    p_ += length;
                    continue;
                }
                out.append(run, p_);
                out.append(kReplacement);
                run = ++p_;
                continue;
            }
            if (c != '\\') return reject("control character in string");
            out.append(run, p_);
            if (!escape(&out)) return false;
            run = p_;
        }
    }

    // A string checked for syntax only; non-ASCII bytes need no check here
    // since a decode would replace the invalid ones.
    bool skipString() {
        ++p_;
        for (;;) {
            p_ = findStop<Stop::Skip>(p_, end_);
            if (p_ == end_) return reject("unterminated string");
            if (*p_ == '"') {
                ++p_;
                return true;
            }
            if (*p_ != '\\') return reject("control character in string");
            if (!escape(nullptr)) return false;
        }
    }

    // The field an object key names, p_ at its opening quote.
    bool key(int& field) {
        if (p_ == end_ || *p_ != '"') return reject("expected a string for an object key");
        const char* start = p_ + 1;
        const char* stop = findStop<Stop::Decode>(start, end_);
        if (stop != end_ && *stop == '"') {
            field = matchAsciiKey(std::string_view(start, static_cast<std::size_t>(stop - start)));
            p_ = stop + 1;
            return true;
        }
        keyBuffer_.clear();
        if (!decodeString(keyBuffer_)) return false;
        field = matchKey(keyBuffer_);
        return true;
    }

    // "key" ws ':' ws, leaving p_ at the value.
    bool memberHead(int& field) {
        if (!key(field)) return false;
        skipWhitespace();
        if (!expect(':', "expected ':' after an object key")) return false;
        skipWhitespace();
        return true;
    }

    // After a value inside a container: ws, then ',' (true, more follows) or
    // the closer (false in `more`).
    bool afterValue(char closer, bool& more) {
        skipWhitespace();
        if (p_ != end_ && *p_ == ',') {
            ++p_;
            skipWhitespace();
            more = true;
            return true;
        }
        if (p_ != end_ && *p_ == closer) {
            ++p_;
            more = false;
            return true;
        }
        return reject(closer == '}' ? "expected ',' or '}' after an object member"
                                  : "expected ',' or ']' after an array element");
    }

    // The top-level object, p_ at '{'.
    bool decodeObject(WebhookPayload& payload) {
        ++p_;
        skipWhitespace();
        if (p_ != end_ && *p_ == '}') {
            ++p_;
            return true;
        }
        for (bool more = true; more;) {
            int field = kNoField;
            if (!memberHead(field)) return false;
            if (std::string* target = fieldOf(payload, field)) {
                if (!fieldValue(*target, kKeys[static_cast<std::size_t>(field)])) return false;
            } else if (!skipValue()) {
                return false;
            }
            if (!afterValue('}', more)) return false;
        }
        return true;
    }

    // The value of a known key: a string replaces the field, null keeps it.
    bool fieldValue(std::string& target, std::string_view key) {
        if (p_ == end_) return reject("expected a value");
        if (*p_ == '"') {
            target.clear();
            return decodeString(target);
        }
        if (*p_ == 'n') return literal("null");
        const char* kind = nullptr;
        switch (*p_) {
            case '{': kind = "an object"; break;
            case '[': kind = "an array"; break;
            case 't':
            case 'f': kind = "a boolean"; break;
            default:
                if (*p_ != '-' && (*p_ < '0' || *p_ > '9')) return reject("invalid character at the start of a value");
                kind = "a number";
        }
        error_ = "cannot decode ";
        error_ += kind;
        error_ += " into the string field \"";
        error_ += key;
        error_ += "\" at offset ";
        error_ += std::to_string(p_ - begin_);
        return false;
    }

    // Any value, checked and skipped; nesting is kept in a bit stack.
    bool skipValue() {
        NestingStack open;
        for (;;) {
            if (p_ == end_) return reject("expected a value");
            bool opened = false;
            switch (*p_) {
                case '"':
                    if (!skipString()) return false;
                    break;
                case '{':
                case '[':
                    if (!openContainer(open, opened)) return false;
                    break;
                case 't':
                    if (!literal("true")) return false;
                    break;
                case 'f':
                    if (!literal("false")) return false;
                    break;
                case 'n':
                    if (!literal("null")) return false;
                    break;
                default:
                    if (*p_ != '-' && (*p_ < '0' || *p_ > '9')) return reject("invalid character at the start of a value");
                    if (!number()) return false;
            }
            if (opened) continue;  // p_ is at the container's first value
            if (!closeFinished(open)) return false;
            if (open.empty()) return true;
        }
    }

    // '{' or '[' at p_: pushes it, or closes it at once when empty. `opened`
    // tells that a first value (after its key, for an object) follows.
    bool openContainer(NestingStack& open, bool& opened) {
        const bool isObject = *p_ == '{';
        if (!open.push(isObject)) return reject("nesting deeper than 10000");
        ++p_;
        skipWhitespace();
        if (p_ != end_ && *p_ == (isObject ? '}' : ']')) {
            ++p_;
            open.pop();
            return true;
        }
        opened = true;
        int ignored = kNoField;
        return !isObject || memberHead(ignored);
    }

    // After a complete value: pops every container that it completes, and
    // reads the separator and, in an object, the next key.
    bool closeFinished(NestingStack& open) {
        while (!open.empty()) {
            const bool isObject = open.topIsObject();
            bool more = false;
            if (!afterValue(isObject ? '}' : ']', more)) return false;
            if (more) {
                int ignored = kNoField;
                return !isObject || memberHead(ignored);
            }
            open.pop();
        }
        return true;
    }

    const char* const begin_;
    const char* p_;
    const char* const end_;
    std::string error_;  // what reject() recorded
    std::string keyBuffer_;
};

}  // namespace

Result<WebhookPayload> decodeWebhookPayload(std::string_view body) { return Scanner(body).decode(); }

}  // namespace relay
