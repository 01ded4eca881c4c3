// The built binary with WEBHOOK_SSE_ADMIN_LISTEN: a malformed value ends the
// start with one line and status 1 before anything listens; a valid one
// serves the admin routes on that address alone, beside port 8081.
#include <gtest/gtest.h>

#include <regex>

#include "metrics_scrape.hpp"
#include "service_binary.hpp"
#include "test_client.hpp"

namespace {

using namespace testing_support;
using namespace std::chrono_literals;

// Not 9090, where a Prometheus server installed beside the tests may listen.
constexpr unsigned short adminPort = 19090;

TEST(AdminBinary, AMalformedValueIsOneLineAndExitStatus1BeforeAnythingListens) {
    const std::pair<std::string, std::string> cases[] = {
        {"", "expected host:port or :port"},
        {"9090", "expected host:port or :port"},
        {"127.0.0.1:0", "the port must be a number from 1 to 65535"},
    };
    for (const auto& [value, reason] : cases) {
        // A fresh process for each value, with the setting passed through the environment, so no
        // case sees the log or the exit status of the one before.
        ServiceBinary service({"WEBHOOK_SSE_ADMIN_LISTEN=" + value});
        ASSERT_TRUE(service.started());
        EXPECT_EQ(service.waitForExit(5s), 1) << value;
        // regex_match has to cover the whole log, so a second line of any kind fails the test. The
        // quoted value may hold neither a quote nor a line break.
        EXPECT_TRUE(std::regex_match(service.log(), std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )"
                                                               R"(WEBHOOK_SSE_ADMIN_LISTEN "[^"\n]*" is malformed: )" +
                                                               reason + "\n")))
            << service.log();
        // Runs after the wait for the exit and tries the public port: a bad admin value stops the
        // whole service, not just its admin part.
        EXPECT_FALSE(TestClient(servicePort).connected()) << value;
    }
}

// The three values name the IPv4 loopback, the IPv6 loopback and no host at all. Each is probed
// over both loopback addresses, so listening too widely fails the test just as not listening does.
TEST(AdminBinary, ServesOnTheAddressGivenAndOnlyThere) {
    REQUIRE_PROMTOOL();
    struct Case {
        std::string value;
        bool onV4, onV6;
    };
    for (const Case& c : {Case{"127.0.0.1:19090", true, false}, Case{"[::1]:19090", false, true},
                          Case{":19090", true, true}}) {
        ServiceBinary service({"WEBHOOK_SSE_ADMIN_LISTEN=" + c.value});
        ASSERT_TRUE(service.waitUntilServing()) << c.value << service.log();
        // The host as the log shows it. An empty host becomes the wildcard "[::]"; otherwise the
        // text is cut at the last colon, so "[::1]:19090" gives "[::1]" with the colons inside the
        // brackets kept.
        const std::string bound = c.value[0] == ':' ? "[::]" : c.value.substr(0, c.value.rfind(':'));
        EXPECT_TRUE(service.waitForLog("Admin port on " + bound + ":19090\n")) << service.log();
        for (const auto& [address, expected] : {std::pair{"127.0.0.1", c.onV4}, std::pair{"::1", c.onV6}}) {
            auto metrics = adminGet(adminPort, "/metrics", address);
            ASSERT_EQ(metrics.has_value(), expected) << c.value << " on " << address;
            // An address that is meant to be closed has passed once the scrape got no reply; there
            // is nothing further to ask it.
            if (!metrics) continue;
            EXPECT_EQ(metrics->status, 200);
            auto checked = promtoolCheck(metrics->body);
            EXPECT_TRUE(checked) << checked.error().text();
            EXPECT_EQ(adminGet(adminPort, "/live", address)->status, 200);
            EXPECT_EQ(adminGet(adminPort, "/ready", address)->status, 200);
        }
        // The public port has to be reachable here, so that the 404 shows a missing route and not
        // a missing listener.
        auto publicMetrics = adminGet(servicePort, "/metrics");
        ASSERT_TRUE(publicMetrics);
        EXPECT_EQ(publicMetrics->status, 404) << c.value;
    }
}

// The counterpart of the cases above: the admin port is opt-in, and leaving it off does not move
// its routes to the public port.
TEST(AdminBinary, WithoutTheSettingNoAdminPortListens) {
    ServiceBinary service;
    ASSERT_TRUE(service.waitUntilServing());
    EXPECT_FALSE(TestClient(adminPort).connected());
    EXPECT_EQ(adminGet(servicePort, "/metrics")->status, 404);
}

}  // namespace
