// The settings from the environment: each one's good values, each refused
// value beside its exact reason (the Redis URL's in redis_url_test.cpp), the
// one log line for a malformed variable, the origin rules a reply follows,
// the command line, and the README's table and the deploy file held to the
// settings' own list.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include <boost/beast/http/field.hpp>

#include "base/decimal.hpp"
#include "service/settings.hpp"
#include "sse/events_handler.hpp"
#include "token_mint.hpp"
#include "webhook/webhook_handler.hpp"

namespace {

namespace http = boost::beast::http;
using relay::AllowedOrigins;

// The reason is compared as a whole string, so rewording a message in a parser means changing it
// here too.
struct Refused {
    std::string value;
    std::string reason;
};

// A template, because the parsers passed in return results of different types; it needs only that
// a result tests false when refused and then has error().text(). The return type must stay void,
// as a failed ASSERT returns from the function it stands in.
template <class Parse>
void expectRefused(Parse parse, const std::vector<Refused>& cases) {
    // A value wrongly taken ends this helper and leaves the rest of its list untried, while the
    // calling test goes on. A wrong reason is reported and the loop continues.
    for (const auto& c : cases) {
        auto parsed = parse(c.value);
        // This has to stop the loop body: the next line reads the error, and a result that holds a
        // value has none to read.
        ASSERT_FALSE(parsed) << '"' << c.value << "\" was taken";
        EXPECT_EQ(parsed.error().text(), c.reason) << c.value;
    }
}

// Brackets belong to the written form and not to the host: "[::1]:9000" gives host "::1", and
// text() puts the brackets back around it.
TEST(ListenSetting, TakesAPortWithOrWithoutAHost) {
    // The field shown is what text() must give back. It differs from value in one row,
    // "[0:0::1]:80", whose host comes out in the short form "::1".
    struct Case {
        std::string value;
        std::string host;
        unsigned short port;
        std::string shown;
    };
    // The rows hold both ends of the port range, 1 and 65535, a missing host that stays the empty
    // string, and a host name whose final dot is kept.
    const Case cases[] = {
        {":8081", "", 8081, ":8081"},
        {":1", "", 1, ":1"},
        {"127.0.0.1:9000", "127.0.0.1", 9000, "127.0.0.1:9000"},
        {"0.0.0.0:65535", "0.0.0.0", 65535, "0.0.0.0:65535"},
        {"[::1]:9000", "::1", 9000, "[::1]:9000"},
        {"[::]:8081", "::", 8081, "[::]:8081"},
        {"[0:0::1]:80", "::1", 80, "[::1]:80"},
        {"localhost:8081", "localhost", 8081, "localhost:8081"},
        {"relay-1.internal.:8081", "relay-1.internal.", 8081, "relay-1.internal.:8081"},
    };
    for (const auto& c : cases) {
        auto parsed = relay::parseListenAddress(c.value);
        // Stops the test at the first refused value, since the lines below read through parsed.
        // The streamed text, with its call to error(), is evaluated only when the check fails.
        ASSERT_TRUE(parsed) << c.value << ": " << parsed.error().text();
        EXPECT_EQ(parsed->host, c.host) << c.value;
        EXPECT_EQ(parsed->port, c.port) << c.value;
        EXPECT_EQ(parsed->text(), c.shown) << c.value;
    }
}

// The reason shows which check must catch a value. With no colon at all the whole form is wrong.
// An unbracketed "::1:8081" could be split in several places, so it is told about brackets.
// "1.2.3:80" has a host of digits and dots, which must be judged as an IPv4 address and not pass
// as a host name.
TEST(ListenSetting, RefusesWhatCannotBeListenedOn) {
    // One reason covers an empty port, the values just outside the range (0 and 65536), a trailing
    // letter, a leading space and a sign, so the port has to be bare digits through to its end.
    const std::string port = "the port must be a number from 1 to 65535";
    expectRefused(relay::parseListenAddress, {
        {"", "expected host:port or :port"},
        {"8081", "expected host:port or :port"},
        {"localhost", "expected host:port or :port"},
        {":", port},
        {":0", port},
        {":65536", port},
        {":80a", port},
        {": 80", port},
        {":-1", port},
        {"[::1]:", port},
        {"::1:8081", "an IPv6 address goes in brackets, as [::1]:8081"},
        {"[1.2.3.4]:80", "not an IPv6 address in brackets"},
        {"[::1:80", "an IPv6 address goes in brackets, as [::1]:8081"},
        {"999.1.1.1:80", "not an IPv4 address"},
        {"1.2.3:80", "not an IPv4 address"},
        {"bad_host:80", "the host must be an IP address or a host name"},
        {"-relay:80", "the host must be an IP address or a host name"},
        {"a..b:80", "the host must be an IP address or a host name"},
        {" localhost:80", "the host must be an IP address or a host name"},
    });
}

// A star gives a policy of its own, equal to any(), rather than a list holding the text "*".
TEST(OriginsSetting, TakesStarOrAListOfExactOrigins) {
    auto any = relay::parseAllowedOrigins("*");
    ASSERT_TRUE(any);
    EXPECT_EQ(*any, AllowedOrigins::any());

    struct Case {
        std::string value;
        std::vector<std::string> origins;
    };
    // The last row has spaces around the comma and names one origin twice. It must equal a list
    // with that origin once, so entries are trimmed and a repeat does no harm.
    const Case cases[] = {
        {"https://dash.example", {"https://dash.example"}},
        {"https://dash.example, http://localhost:3000", {"https://dash.example", "http://localhost:3000"}},
        {"http://127.0.0.1:8080,http://[::1]:8080", {"http://127.0.0.1:8080", "http://[::1]:8080"}},
        {" https://a.test ,https://a.test", {"https://a.test"}},
    };
    for (const auto& c : cases) {
        auto parsed = relay::parseAllowedOrigins(c.value);
        ASSERT_TRUE(parsed) << c.value << ": " << parsed.error().text();
        EXPECT_EQ(*parsed, AllowedOrigins::listed(c.origins)) << c.value;
    }
}

TEST(OriginsSetting, RefusesWhatNoBrowserSendsAsItsOrigin) {
    expectRefused(relay::parseAllowedOrigins, {
        {"", "an empty origin in the list"},
        {"https://a.test,", "an empty origin in the list"},
        {"https://a.test,,https://b.test", "an empty origin in the list"},
        {"*,https://a.test", "* stands alone, not in a list"},
        {"https://a.test,*", "* stands alone, not in a list"},
        {"a.test", "\"a.test\" is not an origin such as https://host[:port]"},
        {"null", "\"null\" is not an origin such as https://host[:port]"},
        {"https://", "\"https://\" is not an origin such as https://host[:port]"},
        {"https://user@a.test", "\"https://user@a.test\" is not an origin such as https://host[:port]"},
        {"ftp://a.test", "\"ftp://a.test\": the scheme must be http or https, in lower case"},
        {"HTTPS://a.test", "\"HTTPS://a.test\": the scheme must be http or https, in lower case"},
        {"https://a.test/", "\"https://a.test/\": an origin has no path, query or fragment"},
        {"https://a.test/app", "\"https://a.test/app\": an origin has no path, query or fragment"},
        {"https://a.test?x", "\"https://a.test?x\": an origin has no path, query or fragment"},
        {"https://A.test", "\"https://A.test\": browsers send the host in lower case"},
        {"https://a.test:0", "\"https://a.test:0\": the port must be a number from 1 to 65535"},
        {"https://a.test:65536", "\"https://a.test:65536\": the port must be a number from 1 to 65535"},
        {"https://a.test:443", "\"https://a.test:443\": browsers leave out the scheme's own port and leading zeros"},
        {"http://a.test:80", "\"http://a.test:80\": browsers leave out the scheme's own port and leading zeros"},
        {"http://a.test:08080", "\"http://a.test:08080\": browsers leave out the scheme's own port and leading zeros"},
        {"https://a.test, b.test", "\"b.test\" is not an origin such as https://host[:port]"},
    });
}

// Which addresses a list of trusted proxies holds is forwarded_for_test's;
// here, what the setting takes and why it refuses the rest.
TEST(TrustedProxiesSetting, TakesAddressesAndNetworksOfBothFamilies) {
    auto trusted = relay::parseTrustedProxies(" 127.0.0.1 ,10.0.0.0/8,\t::1, fd00::/8,0.0.0.0/0");
    ASSERT_TRUE(trusted) << trusted.error().text();
    EXPECT_FALSE(trusted->empty());
    // A prefix of 0 leaves no bits to compare, so this holds only if the address family is checked
    // apart from the bits.
    auto v6 = relay::parseTrustedProxies("::/0");
    ASSERT_TRUE(v6);
    EXPECT_FALSE(v6->contains(boost::asio::ip::make_address("192.0.2.1"))) << "an IPv6 network holds no IPv4 address";

    // The common tail of several reasons; each row puts its own quoted entry before it.
    const std::string notAddress = " is not an address or a network such as 10.0.0.0/8 or fd00::/8";
    expectRefused(relay::parseTrustedProxies, {
        {"", "an empty address in the list"},
        {"127.0.0.1,", "an empty address in the list"},
        {"127.0.0.1,,::1", "an empty address in the list"},
        {"localhost", "\"localhost\"" + notAddress},
        {"*", "\"*\"" + notAddress},
        {"10.0.0", "\"10.0.0\"" + notAddress},
        {"010.0.0.1", "\"010.0.0.1\"" + notAddress},
        {"[::1]", "\"[::1]\"" + notAddress},
        {"127.0.0.1:80", "\"127.0.0.1:80\"" + notAddress},
        {"fe80::1%eth0", "\"fe80::1%eth0\"" + notAddress},
        {"10.0.0.0/", "\"10.0.0.0/\": the prefix must be a number from 0 to 32"},
        {"10.0.0.0/33", "\"10.0.0.0/33\": the prefix must be a number from 0 to 32"},
        {"10.0.0.0/-1", "\"10.0.0.0/-1\": the prefix must be a number from 0 to 32"},
        {"10.0.0.0/99999999999", "\"10.0.0.0/99999999999\": the prefix must be a number from 0 to 32"},
        {"10.0.0.0/8/8", "\"10.0.0.0/8/8\": the prefix must be a number from 0 to 32"},
        {"fd00::/129", "\"fd00::/129\": the prefix must be a number from 0 to 128"},
        {"10.0.0.1/8", "\"10.0.0.1/8\": bits are set past the prefix; the network is 10.0.0.0/8"},
        {"fd00::1/8", "\"fd00::1/8\": bits are set past the prefix; the network is fd00::/8"},
        {"::ffff:10.0.0.1", "\"::ffff:10.0.0.1\": write an IPv4-mapped address as IPv4"},
        {"10.0.0.0/8 fd00::/8", "\"10.0.0.0/8 fd00::/8\": the prefix must be a number from 0 to 32"},
    });
}

// Runs the three policies against the Origin a request carries, where the empty string means that
// none was sent.
TEST(OriginsSetting, ReplyNamesTheOriginByPolicy) {
    const std::string listedValue = "https://a.test,https://b.test";
    auto listed = relay::parseAllowedOrigins(listedValue);
    ASSERT_TRUE(listed);
    // The header, Vary and the refusal are separate columns because they do not follow from one
    // another: a list with no origin sent gives no header and yet is no refusal.
    struct Case {
        AllowedOrigins allowed;
        std::string requestOrigin;
        std::string allowOrigin;  // empty: no Access-Control-Allow-Origin
        bool vary;
        bool refused;  // counted and logged: only a list refuses, and only an origin sent
    };
    const Case cases[] = {
        {AllowedOrigins::fixed("https://built.in"), "", "https://built.in", false, false},
        {AllowedOrigins::fixed("https://built.in"), "https://b.test", "https://built.in", false, false},
        {AllowedOrigins::any(), "https://anyone.test", "*", false, false},
        {AllowedOrigins::any(), "", "*", false, false},
        {*listed, "https://b.test", "https://b.test", true, false},
        {*listed, "https://a.test", "https://a.test", true, false},
        {*listed, "https://c.test", "", true, true},
        {*listed, "https://a.test.evil", "", true, true},
        {*listed, "https://A.test", "", true, true},
        {*listed, "", "", true, false},
    };
    for (const auto& c : cases) {
        relay::Response response;
        // A value already in the response shows that applyAllowedOrigin replaces or removes the
        // header and doesn't merely leave it unset.
        response.set(http::field::access_control_allow_origin, "left over");
        relay::applyAllowedOrigin(response, c.allowed, c.requestOrigin);
        auto allow = response.find(http::field::access_control_allow_origin);
        if (c.allowOrigin.empty()) {
            EXPECT_EQ(allow, response.end()) << c.requestOrigin;
        } else {
            ASSERT_NE(allow, response.end()) << c.requestOrigin;
            EXPECT_EQ(allow->value(), c.allowOrigin) << c.requestOrigin;
        }
        // Indexing a Beast message by a field it lacks gives an empty string, so this one
        // comparison also checks that Vary is absent.
        EXPECT_EQ(response[http::field::vary], c.vary ? "Origin" : "") << c.requestOrigin;
        EXPECT_EQ(c.allowed.refuses(c.requestOrigin), c.refused) << c.requestOrigin;
    }
}

using Environment = std::map<std::string, std::string>;

// Runs readSettings on a map in place of the process environment, so tests neither change nor
// depend on the real one.
relay::Result<relay::Settings> readFrom(const Environment& environment) {
    return relay::readSettings([&](const char* name) -> const char* {
        // A missing variable gives null and one set to nothing gives "", a difference the
        // malformed cases rely on: an empty WEBHOOK_SSE_LISTEN is refused, an absent one keeps the
        // default. The pointer refers into the caller's map, which lives at least until readFrom
        // returns.
        auto found = environment.find(name);
        return found == environment.end() ? nullptr : found->second.c_str();
    });
}

// With no variable set, reading must succeed and leave the optional parts off. Other tests here
// dereference readFrom({}) unchecked and count on that.
TEST(Settings, NoneSetKeepsTheBuiltInService) {
    auto settings = readFrom({});
    ASSERT_TRUE(settings) << settings.error().text();
    EXPECT_EQ(settings->listen.text(), ":8081");
    // Compared with fixed() and not listed(): a built-in origin is named in each reply whatever
    // the request sent, and without Vary.
    EXPECT_EQ(settings->eventsOrigins, AllowedOrigins::fixed(std::string(relay::eventsAllowedOrigin)));
    EXPECT_EQ(settings->webhookOrigins, AllowedOrigins::fixed(std::string(relay::webhookAllowedOrigin)));
    EXPECT_FALSE(settings->redis);
    EXPECT_FALSE(settings->redisCa);
    EXPECT_FALSE(settings->secret);
    EXPECT_FALSE(settings->eventsKey);
    EXPECT_FALSE(settings->admin);
    EXPECT_TRUE(settings->trustedProxies.empty());
    EXPECT_EQ(settings->retainedEvents, 0u);
    EXPECT_EQ(settings->streamStallTimeout, relay::defaultStreamStallTimeout);
    EXPECT_EQ(settings->streamSendBuffer, relay::defaultStreamSendBuffer);
    EXPECT_EQ(settings->timeouts, relay::RequestTimeouts{});
    // The line above compares against the struct's own defaults and would follow a change to them.
    // These figures are written out so that such a change is noticed.
    EXPECT_EQ(settings->timeouts.header, std::chrono::seconds(30));
    EXPECT_EQ(settings->timeouts.body, std::chrono::seconds(30));
    EXPECT_EQ(settings->timeouts.idle, std::chrono::seconds(75));
    // 256 shifted left by 20 is 268435456 bytes, that is 256MiB.
    EXPECT_EQ(settings->requestMemory, 256u << 20);
}

// Both parsers refuse in two steps with two reasons, first for text that isn't a quantity and then
// for a quantity out of range.
TEST(BoundsSettings, TimeoutsAndTheRequestMemoryTakeTheirUnitsWithinTheirRanges) {
    using std::chrono::milliseconds;
    // Both ends of the range are taken: 1ms, and 24h, which is 24 * 3600 * 1000 = 86400000ms.
    for (auto [text, timeout] : {std::pair{"1ms", milliseconds(1)}, std::pair{"500ms", milliseconds(500)},
                                 std::pair{"30s", milliseconds(30'000)}, std::pair{"24h", milliseconds(86'400'000)}}) {
        auto parsed = relay::parseTimeout(text);
        ASSERT_TRUE(parsed) << text;
        EXPECT_EQ(*parsed, timeout);
    }
    const std::string duration = "it must be a duration such as 500ms, 30s, 5m or 2h";
    const std::string range = "it must lie between 1ms and 24h";
    // "0s" is a well-formed duration, so it must be given the range as its reason and not the
    // form. 86400001ms is one millisecond past 24h.
    expectRefused(relay::parseTimeout, {
        {"", duration},
        {"30", duration},
        {"1.5s", duration},
        {"-1s", duration},
        {"0s", range},
        {"0ms", range},
        {"25h", range},
        {"86400001ms", range},
    });
    // 4 shifted left by 20 is 4194304, so the first two rows are one amount written in two ways,
    // and it is the least that is taken. 4194303 is refused below.
    for (auto [text, bytes] : {std::pair{"4MiB", std::uint64_t{4} << 20}, std::pair{"4194304", std::uint64_t{4} << 20},
                               std::pair{"1GiB", std::uint64_t{1} << 30}}) {
        auto parsed = relay::parseRequestMemory(text);
        ASSERT_TRUE(parsed) << text;
        EXPECT_EQ(*parsed, bytes);
    }
    const std::string size = "it must be a size such as 65536, 64KiB, 256MiB or 1GiB";
    const std::string least = "it must be at least 4MiB (room for one request at its bounds)";
    expectRefused(relay::parseRequestMemory, {
        {"", size},
        {"256MB", size},
        {"1.5GiB", size},
        {"0", least},
        {"4194303", least},
        {"3MiB", least},
    });
}

// Tests the two parsers under the settings, which know the form of a quantity but no setting's
// range. They return an empty optional with no reason; the wording is added by the callers.
TEST(Quantities, DurationsAndSizesTakeOneUnitAndRefuseTheRest) {
    using std::chrono::milliseconds;
    // At most one of the two results is set in a row. Durations need a unit and sizes may do
    // without, so no text is good as both, and "30" is a size of 30 bytes but no duration.
    struct Case {
        std::string_view text;
        std::optional<milliseconds> duration;
        std::optional<std::uint64_t> size;
    };
    // Units are matched by exact case, with no space before them, and the number has neither sign
    // nor fraction. The last two rows overflow: twenty nines exceed 64 bits before any unit is
    // applied, while 17179869184GiB is 2^34 * 2^30 = 2^64, one more than 64 bits hold, and would
    // wrap to 0 if the multiplication went unchecked.
    const Case cases[] = {
        {"500ms", milliseconds(500), std::nullopt},
        {"30s", milliseconds(30'000), std::nullopt},
        {"5m", milliseconds(300'000), std::nullopt},
        {"2h", milliseconds(7'200'000), std::nullopt},
        {"0s", milliseconds(0), std::nullopt},
        {"65536", std::nullopt, 65536},
        {"64KiB", std::nullopt, 64 * 1024},
        {"256MiB", std::nullopt, 256ull << 20},
        {"1GiB", std::nullopt, 1ull << 30},
        {"", std::nullopt, std::nullopt},
        {"s", std::nullopt, std::nullopt},
        {"30", std::nullopt, 30},
        {"30 s", std::nullopt, std::nullopt},
        {"-1s", std::nullopt, std::nullopt},
        {"1.5s", std::nullopt, std::nullopt},
        {"30S", std::nullopt, std::nullopt},
        {"64kib", std::nullopt, std::nullopt},
        {"64MB", std::nullopt, std::nullopt},
        {"99999999999999999999s", std::nullopt, std::nullopt},
        {"17179869184GiB", std::nullopt, std::nullopt},  // 2^64 bytes
    };
    for (const Case& c : cases) {
        // Both parsers run on each text, and the trace says which text a failure belongs to.
        SCOPED_TRACE(std::string(c.text));
        EXPECT_EQ(relay::parseDuration(c.text), c.duration);
        EXPECT_EQ(relay::parseByteSize(c.text), c.size);
    }
}

// Zero is a proper value here: it turns replay off.
TEST(ReplaySetting, TakesACountFromZeroToTheMaximum) {
    for (auto [text, count] : {std::pair{"0", 0u}, std::pair{"1", 1u}, std::pair{"1000000", 1'000'000u}}) {
        auto parsed = relay::parseRetainedEvents(text);
        ASSERT_TRUE(parsed) << text;
        EXPECT_EQ(*parsed, count);
    }
    // The last value is too long for 64 bits and still gets the range as its reason, since it is a
    // whole number. The byte and age parsers differ: a size that overflows is refused for its
    // form.
    expectRefused(relay::parseRetainedEvents, {
        {"", "it must be a whole number such as 0, 1000 or 100000"},
        {"-1", "it must be a whole number such as 0, 1000 or 100000"},
        {" 5", "it must be a whole number such as 0, 1000 or 100000"},
        {"10k", "it must be a whole number such as 0, 1000 or 100000"},
        {"1000001", "it must lie between 0 and 1000000"},
        {"99999999999999999999999", "it must lie between 0 and 1000000"},
    });
}

// The stall timeout has a plain range, while the send buffer has a range and one value outside it.
TEST(StreamLimitSettings, TakeTheirRangeAndRefuseTheRest) {
    using std::chrono::milliseconds;
    for (auto [text, timeout] : {std::pair{"1s", milliseconds(1'000)}, std::pair{"90s", milliseconds(90'000)},
                                 std::pair{"2h", milliseconds(7'200'000)}}) {
        auto parsed = relay::parseStreamStallTimeout(text);
        ASSERT_TRUE(parsed) << text;
        EXPECT_EQ(*parsed, timeout);
    }
    // 999ms and 7201s lie just beyond the two ends, as 2h is 7200s. A bare "60" fails on its form,
    // whatever its size.
    expectRefused(relay::parseStreamStallTimeout, {
        {"", "it must be a duration such as 500ms, 30s, 5m or 2h"},
        {"60", "it must be a duration such as 500ms, 30s, 5m or 2h"},
        {"999ms", "it must lie between 1s and 2h"},
        {"0s", "it must lie between 1s and 2h"},
        {"7201s", "it must lie between 1s and 2h"},
    });
    // 0 lies below the 4KiB minimum and must be let through before the range is checked, because
    // it leaves the buffer to the kernel. 4KiB and 64MiB are the inclusive ends of the rest.
    for (auto [text, bytes] : {std::pair{"0", std::size_t{0}}, std::pair{"4KiB", std::size_t{4096}},
                               std::pair{"65536", std::size_t{65536}}, std::pair{"64MiB", std::size_t{64} << 20}}) {
        auto parsed = relay::parseStreamSendBuffer(text);
        ASSERT_TRUE(parsed) << text;
        EXPECT_EQ(*parsed, bytes);
    }
    expectRefused(relay::parseStreamSendBuffer, {
        {"", "it must be a size such as 65536, 64KiB, 256MiB or 1GiB"},
        {"64KB", "it must be a size such as 65536, 64KiB, 256MiB or 1GiB"},
        {"4095", "it must be 0 (the kernel's own) or lie between 4KiB and 64MiB"},
        {"65MiB", "it must be 0 (the kernel's own) or lie between 4KiB and 64MiB"},
    });
}

// The two bounds of replay besides its count: each above 0, in the units
// the other settings use.
TEST(ReplaySetting, TakesItsByteAndAgeBoundsAboveZero) {
    // A size of 1 byte is enough, as the bound need only be above 0. 2GiB is 2147483648, one more
    // than a signed 32-bit number holds, so it would show a narrowing on the way.
    for (auto [text, bytes] : {std::pair{"1", std::size_t{1}}, std::pair{"65536", std::size_t{65536}},
                               std::pair{"64MiB", std::size_t{64} << 20}, std::pair{"2GiB", std::size_t{2} << 30}}) {
        auto parsed = relay::parseRetainedBytes(text);
        ASSERT_TRUE(parsed) << text;
        EXPECT_EQ(*parsed, bytes);
    }
    // Zero is well formed as a size, with or without a unit, but it is no way to switch replay
    // off. Its reason points to the variable that does so.
    expectRefused(relay::parseRetainedBytes, {
        {"", "it must be a size such as 65536, 64KiB, 256MiB or 1GiB"},
        {"64MB", "it must be a size such as 65536, 64KiB, 256MiB or 1GiB"},
        {"-1", "it must be a size such as 65536, 64KiB, 256MiB or 1GiB"},
        {"17179869184GiB", "it must be a size such as 65536, 64KiB, 256MiB or 1GiB"},
        {"0", "it must be above 0 (WEBHOOK_SSE_REPLAY=0 turns replay off)"},
        {"0KiB", "it must be above 0 (WEBHOOK_SSE_REPLAY=0 turns replay off)"},
    });
    for (auto [text, age] : {std::pair{"1ms", std::chrono::milliseconds(1)}, std::pair{"30s", std::chrono::milliseconds(30'000)},
                             std::pair{"2h", std::chrono::milliseconds(7'200'000)}}) {
        auto parsed = relay::parseRetainedAge(text);
        ASSERT_TRUE(parsed) << text;
        EXPECT_EQ(*parsed, age);
    }
    // "0s" passes as a duration and fails on its value; the others never become a duration at all.
    expectRefused(relay::parseRetainedAge, {
        {"", "it must be a duration such as 500ms, 30s, 5m or 2h"},
        {"30", "it must be a duration such as 500ms, 30s, 5m or 2h"},
        {"1.5s", "it must be a duration such as 500ms, 30s, 5m or 2h"},
        {"0s", "it must be above 0"},
    });
    // With no variable set the bytes have a built-in bound and the age has none, which the empty
    // optional stands for. A 0 could not mean that, since the parser refuses it.
    relay::Settings unset = *readFrom({});
    EXPECT_EQ(unset.replayBounds.bytes, relay::defaultRetainedBytes);
    EXPECT_EQ(unset.replayBounds.age, std::nullopt);
}

// Guards against a variable read into the wrong field or not read at all, and against a new
// setting that this test leaves out.
TEST(Settings, EachVariableReachesItsSetting) {
    const Environment environment = {
        {"WEBHOOK_SSE_LISTEN", "[::1]:9100"},
        {"WEBHOOK_SSE_EVENTS_ORIGINS", "https://dash.test"},
        {"WEBHOOK_SSE_WEBHOOK_ORIGINS", "*"},
        {"WEBHOOK_SSE_TRUSTED_PROXIES", "10.0.0.0/8, ::1"},
        {"WEBHOOK_SSE_REDIS_URL", "rediss://:pw@cache:6380/1"},
        {"WEBHOOK_SSE_REDIS_CA", "ca.pem"},
        {"WEBHOOK_SSE_SECRET", "s3cret!"},
        {"WEBHOOK_SSE_EVENTS_KEY", "events-s3cret"},
        {"WEBHOOK_SSE_ADMIN_LISTEN", "127.0.0.1:9090"},
        {"WEBHOOK_SSE_REPLAY", "10000"},
        {"WEBHOOK_SSE_STREAM_STALL_TIMEOUT", "2m"},
        {"WEBHOOK_SSE_STREAM_SEND_BUFFER", "128KiB"},
        {"WEBHOOK_SSE_HEADER_TIMEOUT", "10s"},
        {"WEBHOOK_SSE_BODY_TIMEOUT", "2m"},
        {"WEBHOOK_SSE_IDLE_TIMEOUT", "500ms"},
        {"WEBHOOK_SSE_REQUEST_MEMORY", "64MiB"},
        {"WEBHOOK_SSE_REPLAY_BYTES", "8MiB"},
        {"WEBHOOK_SSE_REPLAY_AGE", "5m"},
        {"WEBHOOK_SSE_LOG_FORMAT", "journal"},
        {"WEBHOOK_SSE_TOPICS", "1"},
    };
    // Both sides are sets, so the order of the rows does not matter here. A new row in
    // settingRows() fails the comparison until it has a value above, and then wants an expectation
    // below.
    std::set<std::string> listed;
    for (const relay::SettingRow& row : relay::settingRows()) listed.insert(row.variable);
    std::set<std::string> set;
    for (const auto& [variable, value] : environment) set.insert(variable);
    set.insert(relay::eventsKeyFileVariable);  // not with WEBHOOK_SSE_EVENTS_KEY: see EventsKeySettings
    EXPECT_EQ(set, listed) << "every setting is set here, and only settings";
    auto settings = readFrom(environment);
    ASSERT_TRUE(settings) << settings.error().text();
    EXPECT_EQ(settings->listen.text(), "[::1]:9100");
    EXPECT_EQ(settings->eventsOrigins, AllowedOrigins::listed({"https://dash.test"}));
    EXPECT_EQ(settings->webhookOrigins, AllowedOrigins::any());
    EXPECT_TRUE(settings->trustedProxies.contains(boost::asio::ip::make_address("10.1.2.3")));
    EXPECT_TRUE(settings->trustedProxies.contains(boost::asio::ip::make_address("::1")));
    EXPECT_FALSE(settings->trustedProxies.contains(boost::asio::ip::make_address("127.0.0.1")));
    ASSERT_TRUE(settings->redis);
    EXPECT_EQ(settings->redis->host, "cache");
    EXPECT_TRUE(settings->redis->tls);
    EXPECT_EQ(settings->redis->password, "pw");
    EXPECT_EQ(settings->redis->database, 1u);
    EXPECT_EQ(settings->redisCa, "ca.pem");
    EXPECT_EQ(settings->secret, "s3cret!");
    ASSERT_TRUE(settings->eventsKey);
    // A secret given directly in the variable means HS256; a key file leads to the other
    // algorithms, as EventsKeySettings shows.
    EXPECT_EQ(settings->eventsKey->alg(), relay::StreamTokenAlg::hs256);
    ASSERT_TRUE(settings->admin);
    EXPECT_EQ(settings->admin->text(), "127.0.0.1:9090");
    EXPECT_EQ(settings->retainedEvents, 10'000u);
    EXPECT_EQ(settings->streamStallTimeout, std::chrono::minutes(2));
    EXPECT_EQ(settings->streamSendBuffer, 128u * 1024);
    EXPECT_EQ(settings->timeouts.header, std::chrono::seconds(10));
    EXPECT_EQ(settings->timeouts.body, std::chrono::minutes(2));
    EXPECT_EQ(settings->timeouts.idle, std::chrono::milliseconds(500));
    EXPECT_EQ(settings->timeouts.reply, relay::RequestTimeouts{}.reply) << "built in, no setting";
    EXPECT_EQ(settings->requestMemory, 64u << 20);
    EXPECT_EQ(settings->replayBounds.bytes, std::size_t{8} << 20);
    EXPECT_EQ(settings->replayBounds.age, std::chrono::minutes(5));
    EXPECT_EQ(settings->logFormat, relay::LogFormat::journal);
    EXPECT_TRUE(settings->topics);
}

// Checks the whole message as an operator would read it: the variable, its value in quotes where
// that may be shown, then the reason.
TEST(Settings, AMalformedVariableIsOneLineNamingItAndWhy) {
    struct Case {
        Environment environment;
        // Expected in full. A doubled backslash here is one backslash in the message, so "\\n"
        // means the line break was written out as two characters.
        std::string line;
    };
    // Line breaks and control bytes in a value come out escaped, so a value cannot begin a log
    // line of its own. A Redis URL loses its user and password, even where the password holds / or
    // # as in "hun/ter#2", and the secret and the events key are never quoted. Most rows set a
    // single variable, so the reason has one cause. The row with __FILE__ uses this source as a
    // file that can be read but holds no key, so the path compiled in must still open when the
    // test runs.
    const Case cases[] = {
        {{{"WEBHOOK_SSE_LISTEN", ""}}, "WEBHOOK_SSE_LISTEN \"\" is malformed: expected host:port or :port"},
        {{{"WEBHOOK_SSE_LISTEN", ":80\n2030/01/01 00:00:00 forged"}},
         "WEBHOOK_SSE_LISTEN \":80\\n2030/01/01 00:00:00 forged\" is malformed: the port must be a number from 1 to 65535"},
        {{{"WEBHOOK_SSE_EVENTS_ORIGINS", "https://a.test/"}},
         "WEBHOOK_SSE_EVENTS_ORIGINS \"https://a.test/\" is malformed: \"https://a.test/\": an origin has no path, query "
         "or fragment"},
        {{{"WEBHOOK_SSE_WEBHOOK_ORIGINS", ""}}, "WEBHOOK_SSE_WEBHOOK_ORIGINS \"\" is malformed: an empty origin in the list"},
        {{{"WEBHOOK_SSE_TRUSTED_PROXIES", "10.0.0.0/8,nginx\n2030/01/01 00:00:00 forged"}},
         "WEBHOOK_SSE_TRUSTED_PROXIES \"10.0.0.0/8,nginx\\n2030/01/01 00:00:00 forged\" is malformed: "
         "\"nginx\\n2030/01/01 00:00:00 forged\" is not an address or a network such as 10.0.0.0/8 or fd00::/8"},
        {{{"WEBHOOK_SSE_REDIS_URL", "redis://h:1/x"}},
         "WEBHOOK_SSE_REDIS_URL \"redis://h:1/x\" is malformed: the database must be a number, as in /0"},
        {{{"WEBHOOK_SSE_REDIS_URL", "redis://relay:hunter2@h:1/x"}},
         "WEBHOOK_SSE_REDIS_URL \"redis://***@h:1/x\" is malformed: the database must be a number, as in /0"},
        {{{"WEBHOOK_SSE_REDIS_URL", "redis://h:1\n2030/01/01 00:00:00 forged"}},
         "WEBHOOK_SSE_REDIS_URL \"redis://h:1\\n2030/01/01 00:00:00 forged\" is malformed: not an absolute URL"},
        {{{"WEBHOOK_SSE_REDIS_URL", "redis://u:hun/ter#2@h:0"}},
         "WEBHOOK_SSE_REDIS_URL \"redis://***@h:0\" is malformed: a query or fragment is not supported"},
        {{{"WEBHOOK_SSE_REDIS_CA", ""}, {"WEBHOOK_SSE_REDIS_URL", "rediss://h"}},
         "WEBHOOK_SSE_REDIS_CA \"\" is malformed: empty"},
        {{{"WEBHOOK_SSE_REDIS_CA", "ca.pem"}},
         "WEBHOOK_SSE_REDIS_CA \"ca.pem\" is malformed: only a rediss:// WEBHOOK_SSE_REDIS_URL uses a CA file"},
        {{{"WEBHOOK_SSE_REDIS_CA", "ca.pem"}, {"WEBHOOK_SSE_REDIS_URL", "redis://h"}},
         "WEBHOOK_SSE_REDIS_CA \"ca.pem\" is malformed: only a rediss:// WEBHOOK_SSE_REDIS_URL uses a CA file"},
        {{{"WEBHOOK_SSE_SECRET", ""}}, "WEBHOOK_SSE_SECRET is malformed: empty"},
        {{{"WEBHOOK_SSE_ADMIN_LISTEN", "9090"}}, "WEBHOOK_SSE_ADMIN_LISTEN \"9090\" is malformed: expected host:port or :port"},
        {{{"WEBHOOK_SSE_EVENTS_KEY", ""}}, "WEBHOOK_SSE_EVENTS_KEY is malformed: empty"},
        {{{"WEBHOOK_SSE_EVENTS_KEY", "hunter 2"}},
         "WEBHOOK_SSE_EVENTS_KEY is malformed: only visible ASCII characters, no spaces"},
        {{{"WEBHOOK_SSE_EVENTS_KEY_FILE", ""}}, "WEBHOOK_SSE_EVENTS_KEY_FILE \"\" is malformed: empty"},
        {{{"WEBHOOK_SSE_EVENTS_KEY_FILE", "/no/such/key.pem"}},
         "WEBHOOK_SSE_EVENTS_KEY_FILE \"/no/such/key.pem\" is malformed: cannot be read: no such file or directory"},
        {{{"WEBHOOK_SSE_EVENTS_KEY_FILE", "/"}},
         "WEBHOOK_SSE_EVENTS_KEY_FILE \"/\" is malformed: cannot be read: is a directory"},
        {{{"WEBHOOK_SSE_EVENTS_KEY_FILE", __FILE__}},
         "WEBHOOK_SSE_EVENTS_KEY_FILE \"" + std::string(__FILE__) +
             "\" is malformed: not a PEM public key (BEGIN PUBLIC KEY; openssl pkey -in KEY -pubout writes one)"},
        {{{"WEBHOOK_SSE_EVENTS_KEY", "hunter2"}, {"WEBHOOK_SSE_EVENTS_KEY_FILE", "key.pem"}},
         "WEBHOOK_SSE_EVENTS_KEY_FILE \"key.pem\" is malformed: set with WEBHOOK_SSE_EVENTS_KEY: give one of the two"},
        {{{"WEBHOOK_SSE_SECRET", "hunter 2"}}, "WEBHOOK_SSE_SECRET is malformed: only visible ASCII characters, no spaces"},
        {{{"WEBHOOK_SSE_SECRET", "hunter2\n"}}, "WEBHOOK_SSE_SECRET is malformed: only visible ASCII characters, no spaces"},
        {{{"WEBHOOK_SSE_SECRET", "pässword"}}, "WEBHOOK_SSE_SECRET is malformed: only visible ASCII characters, no spaces"},
        {{{"WEBHOOK_SSE_REPLAY", "lots"}}, "WEBHOOK_SSE_REPLAY \"lots\" is malformed: it must be a whole number such as 0, 1000 or 100000"},
        {{{"WEBHOOK_SSE_STREAM_STALL_TIMEOUT", "1 m"}},
         "WEBHOOK_SSE_STREAM_STALL_TIMEOUT \"1 m\" is malformed: it must be a duration such as 500ms, 30s, 5m or 2h"},
        {{{"WEBHOOK_SSE_STREAM_SEND_BUFFER", "1KiB"}},
         "WEBHOOK_SSE_STREAM_SEND_BUFFER \"1KiB\" is malformed: it must be 0 (the kernel's own) or lie between 4KiB and "
         "64MiB"},
        {{{"WEBHOOK_SSE_HEADER_TIMEOUT", "30"}},
         "WEBHOOK_SSE_HEADER_TIMEOUT \"30\" is malformed: it must be a duration such as 500ms, 30s, 5m or 2h"},
        {{{"WEBHOOK_SSE_BODY_TIMEOUT", "0s"}}, "WEBHOOK_SSE_BODY_TIMEOUT \"0s\" is malformed: it must lie between 1ms and 24h"},
        {{{"WEBHOOK_SSE_IDLE_TIMEOUT", ""}},
         "WEBHOOK_SSE_IDLE_TIMEOUT \"\" is malformed: it must be a duration such as 500ms, 30s, 5m or 2h"},
        {{{"WEBHOOK_SSE_REQUEST_MEMORY", "1MiB"}},
         "WEBHOOK_SSE_REQUEST_MEMORY \"1MiB\" is malformed: it must be at least 4MiB (room for one request at its bounds)"},
        {{{"WEBHOOK_SSE_REPLAY_BYTES", "64 MiB"}},
         "WEBHOOK_SSE_REPLAY_BYTES \"64 MiB\" is malformed: it must be a size such as 65536, 64KiB, 256MiB or 1GiB"},
        {{{"WEBHOOK_SSE_REPLAY_AGE", "\x1b[2J1h"}},
         "WEBHOOK_SSE_REPLAY_AGE \"\\x1b[2J1h\" is malformed: it must be a duration such as 500ms, 30s, 5m or 2h"},
        {{{"WEBHOOK_SSE_LOG_FORMAT", "Journal"}}, "WEBHOOK_SSE_LOG_FORMAT \"Journal\" is malformed: it must be plain or journal"},
        {{{"WEBHOOK_SSE_LOG_FORMAT", ""}}, "WEBHOOK_SSE_LOG_FORMAT \"\" is malformed: it must be plain or journal"},
        {{{"WEBHOOK_SSE_TOPICS", "yes"}}, "WEBHOOK_SSE_TOPICS \"yes\" is malformed: it must be 0 or 1"},
        {{{"WEBHOOK_SSE_TOPICS", ""}}, "WEBHOOK_SSE_TOPICS \"\" is malformed: it must be 0 or 1"},
    };
    for (const auto& c : cases) {
        auto settings = readFrom(c.environment);
        // The message names the expected line, since the environment itself has no short form to
        // print.
        ASSERT_FALSE(settings) << c.line;
        EXPECT_EQ(settings.error().text(), c.line);
    }
}

// The key file is read as the settings are: its key decides the algorithm.
TEST(EventsKeySettings, AKeyFileIsReadAtStartAndItsKeyNamesTheAlgorithm) {
    // Asserted first, so that a failure to make the keys is reported as such and not as a refused
    // setting further down.
    testing_support::TokenKeys keys;
    ASSERT_TRUE(keys.made());
    // No variable names the algorithm, so nothing but the key in the file can tell RS256 from
    // ES256.
    for (auto [file, alg] : {std::pair{"rsa.pub", relay::StreamTokenAlg::rs256}, {"ec.pub", relay::StreamTokenAlg::es256}}) {
        auto settings = readFrom({{relay::eventsKeyFileVariable, keys.path(file)}});
        ASSERT_TRUE(settings) << settings.error().text();
        ASSERT_TRUE(settings->eventsKey) << file;
        EXPECT_EQ(settings->eventsKey->alg(), alg) << file;
    }
    // A private key given by mistake is refused, not accepted for the public half it contains.
    // Only a fragment is looked for, because the message also quotes the path to the file.
    auto privateKey = readFrom({{relay::eventsKeyFileVariable, keys.path("rsa.pem")}});
    ASSERT_FALSE(privateKey);
    EXPECT_NE(privateKey.error().text().find("is malformed: not a PEM public key"), std::string::npos)
        << privateKey.error().text();
}

// Parsing returns what to print and the exit code and does neither itself, which lets the test
// look at both without starting a process.
TEST(CommandLine, HelpAndVersionPrintAndExitZeroAnythingElseExitsTwo) {
    // No arguments is the one case here in which the service goes on to run.
    auto none = relay::parseCommandLine({});
    EXPECT_TRUE(none.serve);

    for (std::string_view help : {"--help", "-h"}) {
        auto line = relay::parseCommandLine({help});
        EXPECT_FALSE(line.serve);
        EXPECT_EQ(line.exitCode, 0);
        EXPECT_EQ(line.out, relay::usageText());
        EXPECT_EQ(line.err, "");
    }

    auto version = relay::parseCommandLine({"--version"});
    EXPECT_FALSE(version.serve);
    EXPECT_EQ(version.exitCode, 0);
    // PROJECT_VERSION has to be a quoted string literal, as the compiler joins it to the texts on
    // either side.
    EXPECT_EQ(version.out, "webhook-sse-server " PROJECT_VERSION "\n");
    EXPECT_EQ(version.err, "");

    // The field named is the argument the message must quote, which need not be the first one.
    struct Case {
        std::vector<std::string_view> arguments;
        std::string named;
    };
    // Help and version count only when they stand alone: with "--help extra" the second argument
    // is the unexpected one, and so is "--help" after "--version". In "serve --help" the first is
    // already wrong and is named. An empty argument is an argument too, and "-help" is not read as
    // "-h".
    const Case refused[] = {
        {{"--port"}, "--port"},
        {{"-help"}, "-help"},
        {{""}, ""},
        {{"--help", "extra"}, "extra"},
        {{"--version", "--help"}, "--help"},
        {{"serve", "--help"}, "serve"},
    };
    for (const auto& c : refused) {
        auto line = relay::parseCommandLine(c.arguments);
        EXPECT_FALSE(line.serve) << c.named;
        EXPECT_EQ(line.exitCode, 2) << c.named;
        // A refusal writes nothing to standard output, so a script that captures the output
        // doesn't take the usage text for a result.
        EXPECT_EQ(line.out, "") << c.named;
        EXPECT_EQ(line.err, "webhook-sse-server: unexpected argument \"" + c.named + "\"\n" + relay::usageText());
    }
}

// The help must follow settingRows() in content and order and still fit a terminal.
TEST(CommandLine, UsageNamesEverySettingAndBothBuiltInOrigins) {
    std::string usage = relay::usageText();
    // Each search starts after the previous find, so a variable listed out of order is not found
    // and fails.
    std::size_t after = 0;
    for (const relay::SettingRow& row : relay::settingRows()) {
        // The character after the name matters: without it WEBHOOK_SSE_REPLAY would also be found
        // in WEBHOOK_SSE_REPLAY_BYTES. A space fits a name with text beside it, and the line break
        // tried next fits a name alone on its line.
        std::size_t at = usage.find("\n  " + std::string(row.variable) + ' ', after);
        if (at == std::string::npos) at = usage.find("\n  " + std::string(row.variable) + '\n', after);
        EXPECT_NE(at, std::string::npos) << row.variable << " listed in order at the start of a line";
        // On a miss the place is kept, since npos + 1 would wrap to 0 and search the whole text
        // again. A missing name is thus reported once and the later ones are still checked in
        // order.
        if (at != std::string::npos) after = at + 1;
    }
    std::istringstream lines(usage);
    // The size is counted in bytes, so a character outside ASCII takes up more than one of the 80.
    for (std::string line; std::getline(lines, line);) EXPECT_LE(line.size(), 80u) << line;
    EXPECT_NE(usage.find(relay::eventsAllowedOrigin), std::string::npos);
    EXPECT_NE(usage.find(relay::webhookAllowedOrigin), std::string::npos);
    EXPECT_NE(usage.find(":8081"), std::string::npos);
}

// What readSettings gives for the fields a setting can change, to compare
// two Settings (origins by the origins they name: a default names its one
// origin without varying by Origin).
std::string fieldsOf(const relay::Settings& settings) {
    // A field left out here is not compared, so a setting that gains a default value must be
    // written here as well, or EachDefaultShownIsTheDefaultItself would pass without looking at
    // it.
    std::ostringstream out;
    // A comma follows each origin and a semicolon the list, so an origin cannot move from one list
    // to the next without changing the text.
    auto origins = [&](const AllowedOrigins& allowed) {
        for (const std::string& origin : allowed.origins()) out << origin << ',';
        out << ';';
    };
    // A dash marks an optional that is not set, which keeps it apart from one set to an empty
    // text.
    out << settings.listen.text() << ';' << (settings.admin ? settings.admin->text() : "-") << ';';
    origins(settings.eventsOrigins);
    origins(settings.webhookOrigins);
    out << (settings.redis ? settings.redis->url() : "-") << ';' << settings.redisCa.value_or("-") << ';'
        << settings.secret.value_or("-") << ';' << settings.retainedEvents << ';' << settings.streamStallTimeout.count()
        << ';' << settings.streamSendBuffer << ';' << settings.timeouts.header.count() << ';'
        << settings.timeouts.body.count() << ';' << settings.timeouts.idle.count() << ';' << settings.requestMemory << ';'
        << settings.replayBounds.bytes << ';'
        << (settings.replayBounds.age ? std::to_string(settings.replayBounds.age->count()) : "-") << ';'
        << static_cast<int>(settings.logFormat) << ';' << settings.topics;
    return out.str();
}

// A default shown as a value is one the variable takes, and setting it
// changes nothing: the text the help, README and deploy file show is the
// service's own default.
TEST(SettingRows, EachDefaultShownIsTheDefaultItself) {
    // The text for no variables set is the measure; each row's default is then set on its own and
    // must give the same text.
    const std::string unset = fieldsOf(*readFrom({}));
    std::set<std::string> variables;
    for (const relay::SettingRow& row : relay::settingRows()) {
        SCOPED_TRACE(row.variable);
        // insert reports false in its second member when the name is already there.
        EXPECT_TRUE(variables.insert(row.variable).second) << "listed twice";
        EXPECT_TRUE(std::string_view(row.variable).starts_with("WEBHOOK_SSE_"));
        EXPECT_FALSE(row.help.empty());
        EXPECT_FALSE(relay::defaultText(row).empty()) << "the help says what the default is";
        // Some defaults are no value that could be set, and such a row is described by defaultText
        // alone. The checks above hold for it too, but there is nothing to read back.
        if (row.defaultValue.empty()) continue;
        // Reads the default through the same parser as a user's value. A default shown in a form
        // that the variable refuses fails here, and one that means something else fails on the
        // comparison below.
        auto settings = readFrom({{row.variable, row.defaultValue}});
        ASSERT_TRUE(settings) << settings.error().text();
        EXPECT_EQ(fieldsOf(*settings), unset) << row.defaultValue;
    }
}

std::string readSourceFile(const std::string& path) {
    // SOURCE_ROOT is joined in front, so the result doesn't depend on the directory the tests run
    // in. A file that cannot be opened gives an empty text and no error, which is why the callers
    // first assert that they found some lines.
    std::ifstream file(std::string(SOURCE_ROOT) + "/" + path);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// The README sets names and values in backticks and the rows hold them plain, so the marks go
// before the two are compared.
std::string withoutBackticks(std::string_view text) {
    std::string out;
    for (char c : text)
        if (c != '`') out += c;
    return out;
}

// Takes off spaces at both ends, which is the padding of a table cell; tabs stay. Text of nothing
// but spaces becomes empty.
std::string trimmed(std::string_view text) {
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
    return std::string(text);
}

// The rows of README.md's Settings table: variable to its default column,
// in the order they come.
std::vector<std::pair<std::string, std::string>> readmeSettings(const std::string& readme) {
    std::vector<std::pair<std::string, std::string>> rows;
    // The line breaks on both sides make this match the whole heading, so neither "### Settings"
    // nor a longer title beginning with the same word is taken. Without the heading the result is
    // empty, and the caller asserts on that.
    std::size_t section = readme.find("\n## Settings\n");
    if (section == std::string::npos) return rows;
    // Starting one past the section's own line break keeps this search from finding the same
    // heading again. When no heading follows, end is npos, the count below is larger than the rest
    // of the text, and substr stops at its end.
    std::size_t end = readme.find("\n## ", section + 1);
    std::istringstream lines(readme.substr(section, end - section));
    for (std::string line; std::getline(lines, line);) {
        // Passes over the table's title row, its divider and the prose around it, none of which
        // begin with a variable in backticks.
        if (!line.starts_with("| `WEBHOOK_SSE_")) continue;
        std::vector<std::string> cells;
        // Drops the leading bar, which would otherwise yield an empty first cell. "| `A` | about |
        // `b` |" then splits into three cells; nothing follows the last bar, so getline adds no
        // fourth.
        std::istringstream cellText(line.substr(1));
        for (std::string cell; std::getline(cellText, cell, '|');) cells.push_back(trimmed(cell));
        // Needs a name, a description and a default; with fewer cells the last one could not be
        // trusted to be the default.
        if (cells.size() < 3) continue;
        // Takes the first and last cells, so columns added between them do not matter as long as
        // the default stays last.
        rows.emplace_back(withoutBackticks(cells.front()), withoutBackticks(cells.back()));
    }
    return rows;
}

// The `#VARIABLE=value` lines of the deploy file, in order.
std::vector<std::pair<std::string, std::string>> deploySettings(const std::string& file) {
    std::vector<std::pair<std::string, std::string>> rows;
    std::istringstream lines(file);
    for (std::string line; std::getline(lines, line);) {
        // The # must touch the name, so a comment written as "# WEBHOOK_SSE_..." is prose and is
        // passed over.
        if (!line.starts_with("#WEBHOOK_SSE_")) continue;
        // Cuts at the first equals sign, so a value may contain others.
        std::size_t equals = line.find('=');
        if (equals == std::string::npos) continue;
        // The position counts the # in front, hence one less for the length: in "#A=b" the sign is
        // at 2, the name is 1 long and the value starts at 3. An empty value is kept as an empty
        // string.
        rows.emplace_back(line.substr(1, equals - 1), line.substr(equals + 1));
    }
    return rows;
}

// One comparison of the two ordered lists catches a missing row, an extra one, a wrong default and
// a changed order. A new setting therefore goes into the README at the same place as in
// settingRows().
TEST(SettingRows, TheReadmeTableListsEverySettingWithItsDefault) {
    auto documented = readmeSettings(readSourceFile("README.md"));
    ASSERT_FALSE(documented.empty()) << "no Settings table found in README.md";
    std::vector<std::pair<std::string, std::string>> expected;
    for (const relay::SettingRow& row : relay::settingRows()) expected.emplace_back(row.variable, relay::defaultText(row));
    EXPECT_EQ(documented, expected);
}

// Every setting has its commented line, showing its default when a value
// stands for it, and otherwise an example the service would take (or
// nothing, for a value to fill in).
TEST(SettingRows, TheDeployFileHasALineForEverySetting) {
    // The values are kept with the names, since the second half of the test looks at what each
    // line shows.
    auto lines = deploySettings(readSourceFile("deploy/webhook-sse.default"));
    ASSERT_FALSE(lines.empty()) << "no #WEBHOOK_SSE_ lines found in deploy/webhook-sse.default";
    std::vector<std::string> variables;
    for (const auto& [variable, value] : lines) variables.push_back(variable);
    std::vector<std::string> expected;
    for (const relay::SettingRow& row : relay::settingRows()) expected.emplace_back(row.variable);
    // Compares names and order alone; the values follow different rules, depending on whether the
    // row has a default.
    EXPECT_EQ(variables, expected);
    for (const relay::SettingRow& row : relay::settingRows()) {
        auto line = std::find_if(lines.begin(), lines.end(), [&](const auto& l) { return l.first == row.variable; });
        // A missing line has already failed the comparison above, so it is not reported twice and
        // end() is not dereferenced.
        if (line == lines.end()) continue;
        // With a default, the line must show exactly that text. Without one, the example is read
        // through readSettings and must be taken, and an empty value is left for the operator to
        // fill in and is not tried.
        if (!row.defaultValue.empty()) {
            EXPECT_EQ(line->second, row.defaultValue) << row.variable;
        } else if (!line->second.empty()) {
            // The CA's example needs the rediss:// URL it goes with.
            auto settings = readFrom({{row.variable, line->second}, {relay::redisUrlVariable, "rediss://cache"}});
            // The error text is fetched only when the check fails, which is when there is an error
            // to read.
            EXPECT_TRUE(settings) << row.variable << ": " << settings.error().text();
        }
    }
}

}  // namespace
