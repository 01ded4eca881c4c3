/*
 * Checks webhook decoding and event encoding against exact expected text, mostly from tables whose
 * rows become separately named tests. Bodies go through decodeWebhookPayload, where a row either
 * lists the four fields it must yield or expects a failure with a non-empty description. Payloads
 * go through buildResultEvent, whose output is compared byte for byte, so member order and
 * escaping are fixed too. Timestamps depend on the process-wide TZ variable, so tests that expect
 * a literal stamp hold a ScopedZone, which sets the zone and restores it afterwards. Very deep
 * nesting is decoded on a thread with a small stack, where one call frame per level would
 * overflow.
 */
#include "webhook/payload.hpp"
#include "webhook/result_event.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace relay {
namespace {

using namespace std::string_literals;
using std::chrono::seconds;
using std::chrono::system_clock;

// The expected text of a successful decode. Rows fill it by position, status first and content
// last, so Fields{"", "1s", "", ""} expects only took; a member the body doesn't set is expected
// to be empty.
struct Fields {
    std::string status, took, url, content;
};

// The body is a std::string, not a C string, so that it can hold NUL bytes; a row that contains
// one uses the s literal suffix, since without it the text would end at the first NUL.
struct DecodeCase {
    const char* name;
    std::string body;
    std::optional<Fields> want;  // nullopt: the decode must fail
};

// Reserves the full size first, so the bodies of several megabytes are built without repeated
// reallocation. Zero times gives an empty string.
std::string repeat(std::string_view piece, std::size_t times) {
    std::string out;
    out.reserve(piece.size() * times);
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
}

// {"x": <depth - 1 nested arrays>}: `depth` levels counting the object.
std::string nestedBody(std::size_t depth) {
    // The object itself is one level, hence depth - 1 arrays: nestedBody(10000) holds 9999 of
    // them. Depth must be at least 2, as 1 leaves "x" without a value and 0 wraps around. The
    // status member comes after the nesting, so reading "deep" shows that the decoder got back to
    // the outer object.
    return R"({"x":)" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + R"(,"status":"deep"})";
}

// A case description as a test name.
std::string testName(std::string_view description) {
    // GoogleTest accepts only letters, digits and underscores here and aborts on duplicate names
    // in a suite, so two descriptions must differ in more than punctuation: "top-level array" and
    // "top level array" would both become top_level_array.
    std::string name;
    // The cast matters for bytes above 0x7F: where char is signed they are negative, and isalnum
    // is undefined for negative values other than EOF.
    for (const char ch : description) name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
    return name;
}

// {"x": <levels nested arrays and objects, objects at every third level>},
// with the closer at `wrongAt` levels from the inside swapped for the other kind.
std::string mixedNesting(std::size_t levels, std::size_t wrongAt = SIZE_MAX) {
    // Openers are appended and closers put in front, so both strings grow from the outermost level
    // inwards. Four levels give {"k":[[{"k": and }]]}, around a 0 as the innermost value.
    std::string open, close;
    for (std::size_t i = 0; i < levels; ++i) {
        // A period of three puts two arrays after each object, so the sequence of kinds isn't a
        // plain alternation that a decoder could get right without remembering each level.
        const bool isObject = i % 3 == 0;
        open += isObject ? R"({"k":)" : "[";
        // i counts from the outside and wrongAt from the inside. For 300 levels and wrongAt 130
        // the match is i = 169, and 169 % 3 is 1, so an array there is closed with a brace. The
        // default SIZE_MAX matches no level.
        const bool swap = levels - 1 - i == wrongAt;
        // The comparison acts as an exclusive or: without a swap an object gets its brace and an
        // array its bracket, with a swap each gets the other's.
        close.insert(close.begin(), isObject != swap ? '}' : ']');
    }
    return R"({"x":)" + open + "0" + close + R"(,"took":"t"})";
}

// U+FFFD, the replacement character, as its three UTF-8 bytes.
const std::string kFffd = "\xEF\xBF\xBD";
// 48 plain bytes that need no decoding or escaping, so a special byte placed between copies is met
// in the middle of a long ordinary run.
const std::string kLong = repeat("0123456789abcdef", 3);  // longer than one 16-byte block

std::vector<DecodeCase> decodeCases() {
    // Wanted where the decode succeeds but sets nothing, which is a different outcome from
    // nullopt: null and {} are accepted, while an empty body is an error.
    const Fields empty{};
    // Take care when editing the byte strings: a hex escape runs on through any hex digits that
    // follow. That is why the ligature row spells its next letter a as \x61; "\x86a" would be read
    // as a single escape.
    return {
        // Top level.
        {"null", "null", empty},
        {"null in whitespace", " \t\r\n null \n", empty},
        {"empty object", "{}", empty},
        {"all fields", R"({"status":"ok","took":"1.5s","url":"https://a.example/x","content":"hi"})",
         Fields{"ok", "1.5s", "https://a.example/x", "hi"}},
        {"whitespace between tokens", " {\n\t\"status\" :\r\n \"ok\" , \"took\"\t:\"2s\" }\n ", Fields{"ok", "2s", "", ""}},
        {"empty body", "", std::nullopt},
        {"whitespace only", " \n\t\r", std::nullopt},
        {"top-level array", R"([{"status":"ok"}])", std::nullopt},
        {"top-level string", R"("status")", std::nullopt},
        {"top-level number", "0", std::nullopt},
        {"top-level true", "true", std::nullopt},
        {"top-level false", "false", std::nullopt},
        {"second value after object", R"({"status":"ok"} {})", std::nullopt},
        {"second value after null", "null null", std::nullopt},
        {"trailing garbage", R"({"status":"ok"}x)", std::nullopt},
        {"trailing NUL", "{}\0"s, std::nullopt},
        {"byte order mark", "\xEF\xBB\xBF{}", std::nullopt},
        {"form feed is not whitespace", "\f{}", std::nullopt},

        // Key matching.
        {"capital keys", R"({"STATUS":"a","TOOK":"b","URL":"c","CONTENT":"d"})", Fields{"a", "b", "c", "d"}},
        {"mixed-case keys", R"({"StAtUs":"a","tOoK":"b","Url":"c","conTENT":"d"})", Fields{"a", "b", "c", "d"}},
        {"escaped key matches exactly", R"({"\u0073tatus":"a","\u0055RL":"c"})", Fields{"a", "", "c", ""}},
        {"long s folds to s (escaped)", R"({"\u017ftatu\u017F":"a"})", Fields{"a", "", "", ""}},
        {"long s folds to s (raw)", "{\"\xC5\xBFtatus\":\"a\"}", Fields{"a", "", "", ""}},
        {"kelvin sign folds to k", "{\"TOO\xE2\x84\xAA\":\"b\",\"coNtent\":\"d\"}", Fields{"", "b", "", "d"}},
        {"full-folding ligature st does not match", "{\"\xEF\xAC\x86\x61tus\":\"a\"}", empty},
        {"fullwidth s does not match", "{\"\xEF\xBD\x93tatus\":\"a\"}", empty},
        {"near misses do not match", R"({"statu":"a","statuss":"a","status ":"a","ur l":"c","":"x"})", empty},
        {"invalid byte in key does not match", "{\"stat\xFF" "us\":\"a\"}", empty},
        {"later duplicate wins", R"({"status":"a","status":"b"})", Fields{"b", "", "", ""}},
        {"folded duplicate after exact wins", R"({"status":"a","STATUS":"b"})", Fields{"b", "", "", ""}},
        {"exact duplicate after folded wins", R"({"STATUS":"b","status":"a"})", Fields{"a", "", "", ""}},
        {"null keeps earlier value", R"({"status":"a","Status":null,"took":null})", Fields{"a", "", "", ""}},
        {"unknown keys skipped whatever their value",
         R"({"x":{"a":[1,-2.5e+3,0.0,1E-2,true,false,null,{"b":"\u00e9\/"}],"c":{}},"status":"ok","y":[],"z":[[],[{}]]})",
         Fields{"ok", "", "", ""}},
        {"non-string value for a known key", R"({"status":1})", std::nullopt},
        {"true for a known key", R"({"took":true})", std::nullopt},
        {"false for a known key", R"({"url":false})", std::nullopt},
        {"object for a known key", R"({"content":{}})", std::nullopt},
        {"array for a known key", R"({"status":["a"]})", std::nullopt},
        {"number for a folded key", R"({"STATUS":-1.5})", std::nullopt},
        {"number for a key after its string", R"({"status":"a","status":0})", std::nullopt},

        // Strings.
        {"every simple escape", R"({"content":"\"\\\/\b\f\n\r\t"})", Fields{"", "", "", "\"\\/\b\f\n\r\t"}},
        {"unicode escapes", R"({"content":"\u0041\u00e9\u20AC\u0000"})",
         Fields{"", "", "", "A\xC3\xA9\xE2\x82\xAC\0"s}},
        {"surrogate pair is one character", R"({"content":"\ud83d\uDE00"})", Fields{"", "", "", "\xF0\x9F\x98\x80"}},
        {"lone high surrogate", R"({"content":"a\ud800b"})", Fields{"", "", "", "a" + kFffd + "b"}},
        {"lone low surrogate", R"({"content":"\udc00"})", Fields{"", "", "", kFffd}},
        {"high surrogate then a pair", R"({"content":"\ud800\ud83d\ude00"})",
         Fields{"", "", "", kFffd + "\xF0\x9F\x98\x80"}},
        {"high surrogate then a plain escape", R"({"content":"\ud800\u0041\n"})", Fields{"", "", "", kFffd + "A\n"}},
        {"low then high surrogate", R"({"content":"\ude00\ud83d"})", Fields{"", "", "", kFffd + kFffd}},
        {"valid UTF-8 kept", "{\"content\":\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xEF\xBF\xBD\"}",
         Fields{"", "", "", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xEF\xBF\xBD"}},
        {"truncated three-byte sequence gives two", "{\"content\":\"a\xE2\x82\"}", Fields{"", "", "", "a" + kFffd + kFffd}},
        {"encoded surrogate gives three", "{\"content\":\"\xED\xA0\x80\"}", Fields{"", "", "", kFffd + kFffd + kFffd}},
        {"overlong and out-of-range bytes", "{\"content\":\"\xC0\xAF\xE0\x80\xAF\xF4\x90\x80\x80\xF5\xFF\"}",
         Fields{"", "", "", repeat(kFffd, 11)}},
        {"stray continuation and truncated four-byte", "{\"content\":\"\x80x\xF0\x9F\x98\"}",
         Fields{"", "", "", kFffd + "x" + kFffd + kFffd + kFffd}},
        {"invalid bytes in long runs",
         "{\"content\":\"" + kLong + "\xFF" + kLong + "\\n" + kLong + "\xC3\xA9" + kLong + "\xE2\x82" + "\"}",
         Fields{"", "", "", kLong + kFffd + kLong + "\n" + kLong + "\xC3\xA9" + kLong + kFffd + kFffd}},
        {"invalid bytes in a skipped string", "{\"x\":\"\xFF\xED\xA0\x80\",\"took\":\"1s\"}", Fields{"", "1s", "", ""}},

        // Syntax errors, also inside skipped members.
        {"unclosed object", R"({"status":"ok")", std::nullopt},
        {"missing colon", R"({"status" "ok"})", std::nullopt},
        {"double colon", R"({"status"::"ok"})", std::nullopt},
        {"missing value", R"({"status":})", std::nullopt},
        {"key without value", R"({"status"})", std::nullopt},
        {"leading comma", R"({,"status":"ok"})", std::nullopt},
        {"trailing comma in object", R"({"status":"ok",})", std::nullopt},
        {"trailing comma in skipped array", R"({"x":[1,],"status":"ok"})", std::nullopt},
        {"empty element in skipped array", R"({"x":[1,,2]})", std::nullopt},
        {"trailing comma in skipped object", R"({"x":{"a":1,}})", std::nullopt},
        {"missing comma between members", R"({"status":"ok" "took":"1s"})", std::nullopt},
        {"mismatched brackets", R"({"x":[1}})", std::nullopt},
        {"mismatched braces", R"({"x":{"a":1]})", std::nullopt},
        {"unclosed skipped array", R"({"x":[1)", std::nullopt},
        {"single-quoted strings", R"({'status':'ok'})", std::nullopt},
        {"unquoted key", R"({status:"ok"})", std::nullopt},
        {"non-string key in skipped object", R"({"x":{1:2}})", std::nullopt},
        {"leading zero", R"({"x":01})", std::nullopt},
        {"leading plus", R"({"x":+1})", std::nullopt},
        {"bare minus", R"({"x":-})", std::nullopt},
        {"no digit after point", R"({"x":1.})", std::nullopt},
        {"no digit before point", R"({"x":.5})", std::nullopt},
        {"no digit in exponent", R"({"x":1e+})", std::nullopt},
        {"hex number", R"({"x":0x1})", std::nullopt},
        {"NaN", R"({"x":NaN})", std::nullopt},
        {"truncated literal", R"({"x":tru})", std::nullopt},
        {"misspelt literal", R"({"status":nul})", std::nullopt},
        {"capitalised literal", R"({"x":True})", std::nullopt},
        {"comment", R"(/**/{})", std::nullopt},
        {"bad escape in skipped string", R"({"x":"\x41"})", std::nullopt},
        {"bad escape in field", R"({"status":"\a"})", std::nullopt},
        {"short unicode escape", R"({"x":"\u12"})", std::nullopt},
        {"non-hex unicode escape", R"({"x":"\u12G4"})", std::nullopt},
        {"bad escape after high surrogate", R"({"content":"\ud800\uZZZZ"})", std::nullopt},
        {"bad escape in key", R"({"st\atus":"ok"})", std::nullopt},
        {"raw tab in skipped string", "{\"x\":\"a\tb\"}", std::nullopt},
        {"raw line feed in field", "{\"content\":\"a\nb\"}", std::nullopt},
        {"raw NUL in key", "{\"st\0\":\"a\"}"s, std::nullopt},
        {"raw control after a long run", "{\"content\":\"" + kLong + "\x1F\"}", std::nullopt},
        {"unterminated string", R"({"status":"ok)", std::nullopt},
        {"body ends in an escape", R"({"status":"\)", std::nullopt},
        {"error after known fields", R"({"status":"ok","took":"1s","x":[1,2,}})", std::nullopt},

        // Nesting: 10000 levels counting the top-level object.
        {"nesting of 10000", nestedBody(10000), Fields{"deep", "", "", ""}},
        {"nesting of 10001", nestedBody(10001), std::nullopt},
        {"mixed nesting", R"({"x":[{"a":[{"b":{}}]},[]],"url":"u"})", Fields{"", "", "u", ""}},
        {"deep mixed nesting", mixedNesting(300), Fields{"", "t", "", ""}},
        {"deep mixed nesting with a wrong closer", mixedNesting(300, 130), std::nullopt},
    };
}

// Failures name the case, not the bytes of the struct.
void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.name; }

// Holds no state; it exists to tie the cases to the test below.
class DecodeTable : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeTable, DecodesOrFails) {
    const DecodeCase& c = GetParam();
    // Kept in a variable because the checks below read either its value or its error, depending on
    // the case.
    const relay::Result<WebhookPayload> got = decodeWebhookPayload(c.body);
    if (!c.want) {
        // The streamed text is evaluated only when the assertion fails, which is exactly when got
        // holds a value and its status may be read.
        ASSERT_FALSE(got.has_value()) << "decoded Status=" << ::testing::PrintToString(got->status);
        EXPECT_FALSE(got.error().text().empty()) << "a failure needs a description";
        // Without this return the comparisons below would read c.want, which is empty here.
        return;
    }
    // Has to be an ASSERT, not an EXPECT: it leaves the test on a failed decode, before got is
    // dereferenced below.
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_EQ(got->status, c.want->status);
    EXPECT_EQ(got->took, c.want->took);
    EXPECT_EQ(got->url, c.want->url);
    EXPECT_EQ(got->content, c.want->content);
}

// The generator turns each description into the last part of the test's name, as in
// Payload/DecodeTable.DecodesOrFails/top_level_array, so a single case can be picked with a
// filter.
INSTANTIATE_TEST_SUITE_P(Payload, DecodeTable, ::testing::ValuesIn(decodeCases()),
                         [](const auto& info) { return testName(info.param.name); });

// Runs `work` on a thread with a 64 KiB stack, far too small for recursion
// per nesting level.
void runOnSmallStack(const std::function<void()>& work) {
    // Uses pthreads directly because std::thread offers no way to choose the stack size.
    pthread_attr_t attr;
    // A failing ASSERT returns from this helper only, not from the test that called it, so the
    // caller must be able to tell that its work never ran.
    ASSERT_EQ(pthread_attr_init(&attr), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&attr, 64 * 1024), 0);
    pthread_t thread;
    // A lambda without captures converts to the plain function pointer that pthread_create takes;
    // the work itself travels through the void* argument.
    auto call = [](void* arg) -> void* {
        (*static_cast<const std::function<void()>*>(arg))();
        return nullptr;
    };
    // The const_cast is needed only because the argument is a plain void*; the lambda casts it
    // back to const before the call, so the work isn't modified.
    ASSERT_EQ(pthread_create(&thread, &attr, call, const_cast<std::function<void()>*>(&work)), 0);
    // The join must come before the return, since the thread uses the caller's function object and
    // whatever that captured by reference.
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
}

TEST(DecodeDepth, MillionOpenBracketsFailCleanlyOnASmallStack) {
    // One million levels is a hundred times the accepted 10000. The bodies cover arrays at the top
    // level, arrays in a skipped member and nested objects, and none is ever closed.
    const std::vector<std::string> bodies = {
        std::string(1'000'000, '['),
        R"({"x":)" + std::string(1'000'000, '['),
        R"({"x":)" + repeat(R"({"a":)", 1'000'000),
    };
    for (const std::string& body : bodies) {
        // Starts out as a success on purpose: if the thread can't be set up, decoded keeps this
        // value and the ASSERT_FALSE below fails instead of passing without a decode.
        relay::Result<WebhookPayload> decoded = WebhookPayload{};
        runOnSmallStack([&] { decoded = decodeWebhookPayload(body); });
        // Shows just the first 12 characters, enough to tell the three bodies apart without
        // printing megabytes.
        ASSERT_FALSE(decoded.has_value()) << body.substr(0, 12);
        EXPECT_FALSE(decoded.error().text().empty());
    }
}

// Sets TZ while it lives and then puts the earlier value back.
class ScopedZone {
public:
    // The value is copied because later setenv calls may invalidate the pointer from getenv. An
    // unset TZ leaves saved_ empty, which keeps it distinct from a TZ set to an empty string.
    ScopedZone() {
        if (const char* tz = std::getenv("TZ")) saved_ = tz;
    }
    ~ScopedZone() {
        if (saved_) {
            setenv("TZ", saved_->c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        // Makes the C library read the restored variable again; changing the environment alone
        // need not affect later local time conversions.
        tzset();
    }
    // A copy would restore TZ a second time when it is destroyed, possibly while another object's
    // zone is in use.
    ScopedZone(const ScopedZone&) = delete;
    ScopedZone& operator=(const ScopedZone&) = delete;

    // May be called repeatedly on one object: the value to restore was taken in the constructor,
    // so switching zones doesn't overwrite it. The environment belongs to the whole process, so no
    // other thread should be reading it meanwhile.
    void use(const char* tz) {
        setenv("TZ", tz, 1);
        tzset();
    }

private:
    std::optional<std::string> saved_;
};

// Late enough in the day that zones to the east move the date, and even the year: at +05:30 it is
// already 2025-01-01T04:15:30.
const system_clock::time_point kNewYearsEve{seconds{1735685130}};  // 2024-12-31T22:45:30Z
const system_clock::time_point kMidsummer{seconds{1719835200}};    // 2024-07-01T12:00:00Z

TEST(Timestamp, CarriesTheLocalOffset) {
    ScopedZone zone;
    struct Row {
        const char* tz;
        system_clock::time_point at;
        const char* want;
    };
    // POSIX zone strings count the offset westwards, so the sign is the reverse of the one
    // printed: <+0530>-5:30 is 5 hours 30 minutes ahead of UTC. The rules are written out in the
    // string, so no time zone database is needed. Zero offset is expected as Z, not +00:00.
    const Row rows[] = {
        {"UTC0", kNewYearsEve, "2024-12-31T22:45:30Z"},
        {"<+01>-1", kNewYearsEve, "2024-12-31T23:45:30+01:00"},
        {"<+0530>-5:30", kNewYearsEve, "2025-01-01T04:15:30+05:30"},
        {"<-05>5", kNewYearsEve, "2024-12-31T17:45:30-05:00"},
        {"<-0930>9:30", kMidsummer, "2024-07-01T02:30:00-09:30"},
        // Daylight time comes from the zone rules: +01:00 in winter, +02:00 in summer.
        {"CET-1CEST,M3.5.0,M10.5.0/3", kNewYearsEve, "2024-12-31T23:45:30+01:00"},
        {"CET-1CEST,M3.5.0,M10.5.0/3", kMidsummer, "2024-07-01T14:00:00+02:00"},
    };
    for (const Row& row : rows) {
        // The last two rows share a zone and differ only in the instant, so the offset has to come
        // from the time being formatted, not from the zone alone.
        zone.use(row.tz);
        EXPECT_EQ(formatEventTimestamp(row.at), row.want) << row.tz;
    }
}

TEST(Timestamp, DropsFractionsOfASecond) {
    ScopedZone zone;
    zone.use("UTC0");
    // 999 ms later is still second 30, so there is no rounding up; on the next line, 1 ms earlier
    // is 22:45:29.999 and gives second 29.
    EXPECT_EQ(formatEventTimestamp(kNewYearsEve + std::chrono::milliseconds(999)), "2024-12-31T22:45:30Z");
    EXPECT_EQ(formatEventTimestamp(kNewYearsEve - std::chrono::milliseconds(1)), "2024-12-31T22:45:29Z");
}

TEST(Timestamp, ResultEventIsStampedInLocalTime) {
    ScopedZone zone;
    zone.use("<+0530>-5:30");
    // An empty payload still yields all its members, as empty strings, in alphabetical order of
    // their keys.
    EXPECT_EQ(buildResultEvent(WebhookPayload{}, kNewYearsEve),
              R"({"content":"","status":"","timestamp":"2025-01-01T04:15:30+05:30","took":"","type":"result","url":""})");
}

// The stamp of an event built now is that of its second, and moves on with
// the clock: it is kept once a second, so it must not be kept longer.
TEST(Timestamp, EventBuiltNowCarriesTheCurrentSecond) {
    // The key text includes the value's opening quote, so the position after it is the first
    // character of the stamp, which runs up to the next quote.
    auto stampOf = [](const std::string& text) {
        const std::string key = R"("timestamp":")";
        const std::size_t at = text.find(key) + key.size();
        return text.substr(at, text.find('"', at) - at);
    };
    std::string stamps[2];
    for (std::string& stamp : stamps) {
        // The clock may pass into a new second while the event is built, so it is read on both
        // sides and a stamp matching either reading is accepted.
        const system_clock::time_point before = system_clock::now();
        stamp = stampOf(buildResultEvent(WebhookPayload{}));
        const system_clock::time_point after = system_clock::now();
        EXPECT_TRUE(stamp == formatEventTimestamp(before) || stamp == formatEventTimestamp(after)) << stamp;
        // On into the next second.
        std::this_thread::sleep_until(std::chrono::floor<seconds>(after) + seconds(1) + std::chrono::milliseconds(20));
    }
    // The sleep ends 20 ms into a later second, so a stamp still held from the first round would
    // be equal here.
    EXPECT_NE(stamps[0], stamps[1]);
}

// The payload is filled in the order status, took, url, content, while event() below takes content
// first, following the alphabetical order of the output. So {"S", "T", "U", "C"} pairs with
// event("C", "S", "T", "U").
struct EncodeCase {
    const char* name;
    WebhookPayload payload;
    std::string want;
};

// The event text with the four values as written and the UTC stamp of kNewYearsEve.
std::string event(std::string_view content, std::string_view status, std::string_view took, std::string_view url) {
    // Nothing is escaped here, so callers pass values in their escaped form. The views are
    // converted to std::string because operator+ doesn't join a string with a string_view.
    return std::string(R"({"content":")") + std::string(content) + R"(","status":")" + std::string(status) +
           R"(","timestamp":"2024-12-31T22:45:30Z","took":")" + std::string(took) + R"(","type":"result","url":")" +
           std::string(url) + R"("})";
}

std::vector<EncodeCase> encodeCases() {
    return {
        {"empty payload", {}, event("", "", "", "")},
        {"each field in its member", {"S", "T", "U", "C"}, event("C", "S", "T", "U")},
        {"typical",
         {"success", "1.234s", "https://ci.example/job/7?x=1&y=2", "Build <b>passed</b>\n\tall good"},
         event(R"(Build \u003cb\u003epassed\u003c/b\u003e\n\tall good)", "success", "1.234s",
               R"(https://ci.example/job/7?x=1\u0026y=2)")},
        {"quote and reverse solidus", {"", "", "", R"(say "hi" \o/)"}, event(R"(say \"hi\" \\o/)", "", "", "")},
        {"named control escapes", {"", "", "", "\b\f\n\r\t"}, event(R"(\b\f\n\r\t)", "", "", "")},
        {"other controls as lowercase hex",
         {"", "", "", "\0\x01\x0b\x1b\x1f"s},
         event(R"(\u0000\u0001\u000b\u001b\u001f)", "", "", "")},
        {"solidus, DEL and non-ASCII raw",
         {"", "", "", "a/b\x7f\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xEF\xBF\xBD"},
         event("a/b\x7f\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xEF\xBF\xBD", "", "", "")},
        {"line and paragraph separators",
         {"", "", "", "a\xE2\x80\xA8" "b\xE2\x80\xA9" "c\xE2\x80\xAA"},
         event(R"(a\u2028b\u2029c)" "\xE2\x80\xAA", "", "", "")},
        {"each invalid byte as \\ufffd",
         {"\xFF", "a\xE2\x82", "\xED\xA0\x80", "\x80\xC0\xAF\xF0\x9F\x98"},
         event(R"(\ufffd\ufffd\ufffd\ufffd\ufffd\ufffd)", R"(\ufffd)", R"(a\ufffd\ufffd)", R"(\ufffd\ufffd\ufffd)")},
        {"escapes inside long runs",
         {"", "", "", kLong + "<" + kLong + "\n" + kLong + "\xFF" + kLong + "\xE2\x80\xA8" + kLong + "&"},
         event(kLong + R"(\u003c)" + kLong + R"(\n)" + kLong + R"(\ufffd)" + kLong + R"(\u2028)" + kLong + R"(\u0026)",
               "", "", "")},
        {"long plain text", {"", "", "", repeat(kLong, 100)}, event(repeat(kLong, 100), "", "", "")},
    };
}

// GoogleTest finds this by argument-dependent lookup, so it must stay in the same namespace as
// EncodeCase.
void PrintTo(const EncodeCase& c, std::ostream* os) { *os << c.name; }

class EncodeTable : public ::testing::TestWithParam<EncodeCase> {
protected:
    // event() has a UTC stamp built in, so the cases would fail in a local zone with another
    // offset.
    void SetUp() override { zone_.use("UTC0"); }

private:
    // Constructed with the fixture, before SetUp, and destroyed after the test body, so TZ is
    // saved and restored around each case.
    ScopedZone zone_;
};

TEST_P(EncodeTable, WritesTheExactText) {
    const EncodeCase& c = GetParam();
    // Passes the time explicitly, as the expected text contains the stamp of that instant and not
    // of the current one.
    EXPECT_EQ(buildResultEvent(c.payload, kNewYearsEve), c.want);
}

INSTANTIATE_TEST_SUITE_P(Payload, EncodeTable, ::testing::ValuesIn(encodeCases()),
                         [](const auto& info) { return testName(info.param.name); });

}  // namespace
}  // namespace relay
