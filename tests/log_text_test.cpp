// What outside text becomes in a log line (escaped, cut at 4 KiB with its
// length), and the limiter that lets a reason log once a second, driven by
// a clock the test sets.
#include <gtest/gtest.h>

#include <atomic>
#include <exception>
#include <new>
#include <stdexcept>
#include <cstdint>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "base/failure_text.hpp"
#include "base/keyed_log_limiter.hpp"
#include "base/log.hpp"

namespace {

using namespace std::string_literals;

TEST(LogEscaping, ControlsAndTextThatMovesTheDisplayAreEscapedAndTheRestKept) {
    struct Case {
        const char* name;
        std::string text, logged;
    };
    // A literal is split where a hex escape is followed by another hex digit, as in "\x9b" "31m",
    // because the escape would otherwise take in the 3 and the 1. The s suffix keeps the literal's
    // full length, so a\0b arrives as three bytes instead of ending at the NUL.
    const Case cases[] = {
        {"printable ASCII", "status=ok \\ \"quoted\"", "status=ok \\ \"quoted\""},
        {"line breaks and tab", "a\nb\rc\td", "a\\nb\\rc\\td"},
        {"C0 controls", "\x01\x1b[2J\x1f"s, "\\x01\\x1b[2J\\x1f"},
        {"NUL", "a\0b"s, "a\\x00b"},
        {"DEL", "\x7f", "\\x7f"},
        {"C1: CSI U+009B", "\xc2\x9b" "31m", "\\u009b31m"},
        {"C1: the first and the last", "\xc2\x80\xc2\x9f", "\\u0080\\u009f"},
        {"right-to-left override U+202E", "abc\xe2\x80\xae" "fed", "abc\\u202efed"},
        {"the other embeddings and overrides", "\xe2\x80\xaa\xe2\x80\xab\xe2\x80\xac\xe2\x80\xad",
         "\\u202a\\u202b\\u202c\\u202d"},
        {"isolates U+2066 to U+2069", "\xe2\x81\xa6\xe2\x81\xa7\xe2\x81\xa8\xe2\x81\xa9", "\\u2066\\u2067\\u2068\\u2069"},
        {"line and paragraph separators", "\xe2\x80\xa8\xe2\x80\xa9", "\\u2028\\u2029"},
        {"letters, symbols and emoji kept", "\xc3\xa9 \xc3\xbc \xe2\x82\xac \xf0\x9f\x98\x80 \xe4\xb8\xad",
         "\xc3\xa9 \xc3\xbc \xe2\x82\xac \xf0\x9f\x98\x80 \xe4\xb8\xad"},
        {"neighbours of the escaped kept: U+00A0, U+2029+1, U+202F, U+2065, U+206A",
         "\xc2\xa0\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa", "\xc2\xa0\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa"},
        {"lone continuation byte", "a\x80z", "a\\x80z"},
        {"sequence cut short", "a\xe2\x80", "a\\xe2\\x80"},
        {"sequence cut short before ASCII", "\xe2\x80z", "\\xe2\\x80z"},
        {"overlong two-byte slash", "\xc0\xaf", "\\xc0\\xaf"},
        {"overlong three-byte", "\xe0\x80\xaf", "\\xe0\\x80\\xaf"},
        {"overlong four-byte", "\xf0\x82\x82\xac", "\\xf0\\x82\\x82\\xac"},
        {"surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
        {"past U+10FFFF", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
        {"bytes never in UTF-8", "\xfe\xff", "\\xfe\\xff"},
        {"empty", "", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(relay::escapeForLog(c.text), c.logged) << c.name;
}

// Spells out expected output that is too long for a literal: 1024 copies of the four-byte \x01
// escape make exactly 4096 bytes. Zero or negative times give an empty string.
std::string repeat(std::string_view piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += piece;
    return out;
}

// The limit applies to the escaped output, while the length in the note is that of the input. So
// 1024 control bytes already fill 4096 bytes, and the one letter after them is cut, giving "1025
// bytes".
TEST(LogEscaping, AValueIsCutAt4KiBOnACharacterBoundaryWithItsLength) {
    const std::string kib4(4096, 'a');
    struct Case {
        const char* name;
        std::string text, logged;
    };
    // A character or escape that would cross the limit is left out whole, so less than 4096 bytes
    // may be kept: 4095 + 2 for the letter is 4097, which leaves 4095, and 4094 + 4 for the escape
    // is 4098, which leaves 4094.
    const Case cases[] = {
        {"1 MiB", std::string(1 << 20, 'a'), kib4 + "\u2026(1048576 bytes)"},
        {"exactly 4 KiB: whole", kib4, kib4},
        {"one byte more", kib4 + "b", kib4 + "\u2026(4097 bytes)"},
        {"a two-byte letter across the cut", std::string(4095, 'a') + "\xc3\xa9", std::string(4095, 'a') + "\u2026(4097 bytes)"},
        {"an escape across the cut", std::string(4094, 'a') + "\x01", std::string(4094, 'a') + "\u2026(4095 bytes)"},
        {"escapes count as what they become", std::string(1024, '\x01') + "a", repeat("\\x01", 1024) + "\u2026(1025 bytes)"},
    };
    for (const Case& c : cases) EXPECT_EQ(relay::escapeForLog(c.text), c.logged) << c.name;

    // Appended to a line already begun: the cut counts from the value's start.
    std::string line = "Received webhook: status=";
    // The 25 bytes already in the line must not shorten the value, and the cut ends only the
    // value: the url added next still follows the note.
    relay::appendEscapedForLog(line, std::string(1 << 20, 's'));
    line += ", url=u";
    EXPECT_EQ(line, "Received webhook: status=" + std::string(4096, 's') + "\u2026(1048576 bytes), url=u");
}

// An escaped exception is logged by its own words, whatever it derives
// from, or as unknown when it is no std::exception.
TEST(FailureText, AnExceptionIsDescribedByItsWhatOrAsUnknown) {
    struct Case {
        const char* name;
        std::exception_ptr failure;
        std::string described;
    };
    // The text of bad_alloc is up to the standard library, so the expected string is asked of the
    // class itself. The int 42 has no what() at all and takes the fallback.
    const Case cases[] = {
        {"runtime_error", std::make_exception_ptr(std::runtime_error("out of memory")), "out of memory"},
        {"logic_error", std::make_exception_ptr(std::out_of_range("index 7")), "index 7"},
        {"bad_alloc", std::make_exception_ptr(std::bad_alloc()), std::bad_alloc().what()},
        {"not a std::exception", std::make_exception_ptr(42), "unknown error"},
    };
    for (const Case& c : cases) EXPECT_EQ(relay::describeFailure(c.failure), c.described) << c.name;
}

TEST(LogCount, CountsAreWrittenWithThousandsSeparated) {
    // The cases sit on both sides of each new separator, 999 and 1,000, then 999,999 and
    // 1,000,000. The largest value has 20 digits, so its first group holds only two.
    const std::pair<std::uint64_t, const char*> cases[] = {
        {0, "0"}, {7, "7"}, {999, "999"}, {1000, "1,000"}, {1234, "1,234"}, {999'999, "999,999"},
        {1'000'000, "1,000,000"}, {std::numeric_limits<std::uint64_t>::max(), "18,446,744,073,709,551,615"}};
    for (const auto& [count, text] : cases) EXPECT_EQ(relay::formatCount(count), text) << count;
    EXPECT_EQ(relay::heldBackSuffix(0), "");
    EXPECT_EQ(relay::heldBackSuffix(1234), " \u2026 and 1,234 more in the last second");
}

// An empty optional means the line is held back. A value means log now and carries the number held
// back since the last line, so 0 is an admission too and callers must test for presence, not for a
// nonzero count.
TEST(LogLimiter, OneLineASecondAndTheNextTellsHowManyWereHeldBack) {
    relay::LogLimiter limiter("Refused");
    EXPECT_EQ(limiter.admit(100), 0u);
    for (int i = 0; i < 1234; ++i) EXPECT_EQ(limiter.admit(100), std::nullopt) << i;
    EXPECT_EQ(limiter.admit(101), 1234u);
    EXPECT_EQ(limiter.admit(101), std::nullopt);
    // The one reported here is the second call at 101; nothing was asked in 102, and the count
    // waited.
    EXPECT_EQ(limiter.admit(103), 1u) << "seconds without a line";
    EXPECT_EQ(limiter.admit(104), 0u);
    // A time earlier than the last line's is held back and counted like a repeat in the same
    // second, which is why 105 reports one.
    EXPECT_EQ(limiter.admit(103), std::nullopt) << "a second already passed";
    EXPECT_EQ(limiter.admit(105), 1u);
}

TEST(LogLimiter, WhatNoLaterLineTellsTheWritersLineTellsOnceTheSecondIsOver) {
    relay::LogLimiter limiter("Refused webhook");
    EXPECT_EQ(limiter.heldBackLine(9), std::nullopt) << "nothing held back";
    EXPECT_EQ(limiter.admit(10), 0u);
    EXPECT_EQ(limiter.heldBackLine(11), std::nullopt) << "nothing held back";
    // The first of these three calls is admitted, since the last line was at 10. Only the other
    // two are held back, hence the 2 told at second 12.
    for (int i = 0; i < 3; ++i) limiter.admit(11);
    EXPECT_EQ(limiter.heldBackLine(11), std::nullopt) << "its second is not over";
    EXPECT_EQ(limiter.heldBackLine(12), "Refused webhook \u2026 and 2 more in the last second");
    EXPECT_EQ(limiter.heldBackLine(13), std::nullopt) << "told once";
    // The writer's line took second 12, as a line of the reason would.
    EXPECT_EQ(limiter.admit(12), std::nullopt);
    EXPECT_EQ(limiter.admit(13), 1u);
}

// Per value, a line an interval (a few seconds here in place of the
// service's minute); across values, still one a second, a held-back value
// logged by its next request.
TEST(KeyedLogLimiter, OneLinePerValueAnIntervalAndOneASecondInAll) {
    using namespace std::chrono_literals;
    const relay::KeyedLogLimiter::Clock::time_point t{1000s};
    // The arguments are the reason, the interval for each value and the number of values
    // remembered; 64 is far more than the two used here, so nothing is dropped.
    relay::KeyedLogLimiter limiter("Origin refused", 5s, 64);
    EXPECT_EQ(limiter.admit("https://a.test", t), 0u);
    EXPECT_EQ(limiter.admit("https://b.test", t), std::nullopt) << "the second's line is taken";
    EXPECT_EQ(limiter.admit("https://a.test", t + 1s), std::nullopt) << "logged within the interval";
    // Two calls were held back before this one, yet it reports 1. Only b, stopped by the
    // one-a-second rule, is counted; the repeat of a within its interval is not.
    EXPECT_EQ(limiter.admit("https://b.test", t + 1s), 1u) << "not kept when held back; says it was";
    EXPECT_EQ(limiter.admit("https://a.test", t + 4s), std::nullopt);
    EXPECT_EQ(limiter.admit("https://b.test", t + 5s), std::nullopt);
    // Exactly five seconds after its line the value is admitted again. The 0 shows that the two
    // repeats just before, at 4 s and 5 s, went uncounted.
    EXPECT_EQ(limiter.admit("https://a.test", t + 5s), 0u) << "the interval is over";
    EXPECT_EQ(limiter.admit("https://b.test", t + 6s), 0u);
    EXPECT_EQ(limiter.admit("https://a.test", t + 9s), std::nullopt) << "counted again from its last line";
}

// The table keeps the values last logged, the oldest dropped: a value it
// dropped is logged again within its interval, one it keeps is not.
TEST(KeyedLogLimiter, TheTableDropsTheOldestValueLogged) {
    using namespace std::chrono_literals;
    const relay::KeyedLogLimiter::Clock::time_point t{1000s};
    // The calls are a second apart and the interval is an hour, so neither the one-a-second rule
    // nor an expiring interval affects the results, only the table's two places.
    relay::KeyedLogLimiter limiter("Origin refused", 1h, 2);
    EXPECT_EQ(limiter.admit("a", t + 1s), 0u);
    EXPECT_EQ(limiter.admit("b", t + 2s), 0u);
    EXPECT_EQ(limiter.admit("a", t + 3s), std::nullopt);
    // The refused call for a at 3 s did not renew its place: a still counts as logged at 1 s and b
    // at 2 s, so a is the one to go.
    EXPECT_EQ(limiter.admit("c", t + 4s), 0u) << "drops a";
    EXPECT_EQ(limiter.admit("b", t + 5s), std::nullopt) << "kept";
    EXPECT_EQ(limiter.admit("a", t + 6s), 0u) << "dropped, so logged again; drops b";
    EXPECT_EQ(limiter.admit("c", t + 7s), std::nullopt) << "kept";
    EXPECT_EQ(limiter.admit("b", t + 8s), 0u);
}

// Threads race one another and the turn of the second: every line is either
// logged or counted in exactly one later line.
TEST(LogLimiter, EveryLineIsLoggedOrCountedOnceUnderRacingThreads) {
    relay::LogLimiter limiter("Raced");
    std::atomic<std::int64_t> second{0};
    // These hold the number of lines let through and the sum of the counts those lines carried.
    std::atomic<std::uint64_t> admitted{0}, told{0};
    constexpr int threads = 8, callsEach = 50'000;
    std::vector<std::thread> callers;
    for (int t = 0; t < threads; ++t)
        callers.emplace_back([&] {
            for (int i = 0; i < callsEach; ++i) {
                // The second may move on between the load and the call, so a thread can pass one
                // that is already over; such a call must still be counted.
                if (std::optional<std::uint64_t> more = limiter.admit(second.load())) {
                    admitted.fetch_add(1);
                    told.fetch_add(*more);
                }
            }
        });
    std::thread clock([&] {
        for (int s = 1; s <= 200; ++s) {
            second.store(s);
            std::this_thread::yield();
        }
    });
    clock.join();
    for (std::thread& caller : callers) caller.join();
    // The clock takes the values 0 to 200, which is 201 seconds. Fewer lines are fine, as the
    // callers may finish early or miss some seconds.
    EXPECT_LE(admitted.load(), 201u) << "at most one line a second";
    // With all threads joined, no count can still arrive. A second later than any used must be
    // admitted, and it collects what no line has told yet. This call is not one of the 400,000, so
    // only its count enters the sum.
    std::optional<std::uint64_t> rest = limiter.admit(second.load() + 1);
    ASSERT_TRUE(rest);
    EXPECT_EQ(admitted.load() + told.load() + *rest, std::uint64_t{threads} * callsEach);
}

}  // namespace
