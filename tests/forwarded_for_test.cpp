// Who sent a request that came through proxies: the trusted list's ranges,
// and the sender read from X-Forwarded-For only as far as trusted proxies
// wrote it, whatever a client puts in front or breaks.
#include <gtest/gtest.h>

#include <string>

#include "http/forwarded_for.hpp"

namespace {

namespace ip = boost::asio::ip;

relay::TrustedProxies trustedList(const char* text) {
    auto trusted = relay::parseTrustedProxies(text);
    EXPECT_TRUE(trusted) << text << ": " << trusted.error().text();
    return trusted ? *trusted : relay::TrustedProxies{};
}

TEST(TrustedProxies, HoldTheirNetworksBareAddressesAloneAndMappedAddressesAsIPv4) {
    const relay::TrustedProxies trusted = trustedList("127.0.0.1, 10.0.0.0/8, 192.0.2.128/25, fd00::/8, ::1");
    struct Case {
        const char* address;
        bool trusted;
    };
    const Case cases[] = {
        {"127.0.0.1", true},        {"127.0.0.2", false},        {"10.0.0.0", true},
        {"10.255.255.255", true},   {"11.0.0.0", false},         {"9.255.255.255", false},
        {"192.0.2.128", true},      {"192.0.2.255", true},       {"192.0.2.127", false},
        {"fd00::1", true},          {"fdff:ffff::1", true},      {"fe00::1", false},
        {"::1", true},              {"::2", false},              {"::ffff:127.0.0.1", true},
        {"::ffff:10.1.2.3", true},  {"::ffff:11.0.0.1", false},  {"::7f00:1", false},
    };
    for (const auto& c : cases) EXPECT_EQ(trusted.contains(ip::make_address(c.address)), c.trusted) << c.address;
    EXPECT_FALSE(relay::TrustedProxies{}.contains(ip::make_address("127.0.0.1"))) << "none by default";
}

// A chain of the given number of trusted proxy addresses, 10.0.0.1 first.
std::string trustedChain(int count) {
    std::string chain;
    for (int i = 1; i <= count; ++i) chain += (chain.empty() ? "" : ", ") + std::string("10.0.0.") + std::to_string(i);
    return chain;
}

TEST(ForwardedSender, IsTheRightMostAddressNoTrustedProxyWroteAndOtherwiseThePeer) {
    const relay::TrustedProxies trusted = trustedList("127.0.0.1, 10.0.0.0/8, ::1, fd00::/8");
    struct Case {
        const char* peer;
        std::string forwardedFor;
        const char* sender;  // null: the peer itself
    };
    const Case cases[] = {
        // An untrusted peer's header is its own word: never read.
        {"198.51.100.1", "203.0.113.7", nullptr},
        {"198.51.100.1", "10.0.0.2", nullptr},
        {"::2", "2001:db8::7", nullptr},
        // A trusted peer without the header, or with nothing in it.
        {"127.0.0.1", "", nullptr},
        {"127.0.0.1", " , ,\t", nullptr},
        // One element, blanks around it.
        {"127.0.0.1", "203.0.113.7", "203.0.113.7"},
        {"127.0.0.1", " \t203.0.113.7 ", "203.0.113.7"},
        // What the client wrote in front of the proxy's element is ignored,
        // trusted-looking or not.
        {"127.0.0.1", "198.51.100.9, 203.0.113.7", "203.0.113.7"},
        {"127.0.0.1", "10.0.0.99, 203.0.113.7", "203.0.113.7"},
        // Several proxies; several fields, as the parser joins them.
        {"127.0.0.1", "203.0.113.7, 10.0.0.2, 10.0.0.3", "203.0.113.7"},
        {"127.0.0.1", "198.51.100.9,203.0.113.7,10.0.0.2", "203.0.113.7"},
        {"127.0.0.1", "203.0.113.7, , 10.0.0.2", "203.0.113.7"},
        // IPv6 peers and elements, mapped addresses judged and named as IPv4.
        {"::1", "2001:db8::7", "2001:db8::7"},
        {"::1", "2001:db8::7, fd00::2", "2001:db8::7"},
        {"fd00::5", "203.0.113.7, fd00::2", "203.0.113.7"},
        {"::ffff:127.0.0.1", "203.0.113.7", "203.0.113.7"},
        {"127.0.0.1", "::ffff:203.0.113.7", "203.0.113.7"},
        {"127.0.0.1", "203.0.113.7, ::ffff:10.0.0.2", "203.0.113.7"},
        // Every element trusted: the left-most, a host inside the network.
        {"127.0.0.1", "10.0.0.5, 10.0.0.2", "10.0.0.5"},
        {"127.0.0.1", "::1", "::1"},
        // An element a trusted proxy wrote that is no bare address: nothing
        // to its left can be believed, so the peer, never a guess.
        {"127.0.0.1", "garbage", nullptr},
        {"127.0.0.1", "unknown", nullptr},
        {"127.0.0.1", "203.0.113.7, garbage", nullptr},
        {"127.0.0.1", "203.0.113.7, 10.0.0.2:8080", nullptr},
        {"127.0.0.1", "203.0.113.7:5000", nullptr},
        {"127.0.0.1", "[2001:db8::7]", nullptr},
        {"127.0.0.1", "fe80::1%lo", nullptr},
        {"127.0.0.1", "203.0.113.7, 10.0.0.2 10.0.0.3", nullptr},
        {"127.0.0.1", "203.0.113.7, 1.2.3", nullptr},
        {"127.0.0.1", "203.0.113.7, " + std::string(100, '1'), nullptr},
        // What a client wrote left of the first untrusted element is never
        // parsed: garbage there does not hide the client.
        {"127.0.0.1", "garbage, 203.0.113.7", "203.0.113.7"},
        {"127.0.0.1", "x" + std::string(5000, ',') + "203.0.113.7", "203.0.113.7"},
        // At most 32 elements are looked at, from the right: past them the
        // left-most looked at stands, whatever lies further left.
        {"127.0.0.1", trustedChain(32), "10.0.0.1"},
        {"127.0.0.1", trustedChain(40), "10.0.0.9"},
        {"127.0.0.1", "203.0.113.7, " + trustedChain(32), "10.0.0.1"},
        {"127.0.0.1", "203.0.113.7, " + trustedChain(31), "203.0.113.7"},
        {"127.0.0.1", "garbage, " + trustedChain(32), "10.0.0.1"},
    };
    for (const auto& c : cases) {
        auto sender = relay::forwardedSender(ip::make_address(c.peer), c.forwardedFor, trusted);
        std::string shown = sender ? relay::addressText(*sender) : "the peer";
        EXPECT_EQ(shown, c.sender ? c.sender : "the peer") << c.peer << " / " << c.forwardedFor.substr(0, 80);
    }
    EXPECT_FALSE(relay::forwardedSender(ip::make_address("127.0.0.1"), "203.0.113.7", relay::TrustedProxies{}))
        << "no list: no one is trusted";
}

}  // namespace
