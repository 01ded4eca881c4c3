// WEBHOOK_SSE_REDIS_URL: which values name a Redis endpoint, and the one log
// line for those that do not.
#include <gtest/gtest.h>

#include "service/backplane_setting.hpp"

namespace {

using relay::RedisEndpoint;

// Each URL is taken apart and then shown again in one normal form, so the cases cover both the
// parsed fields and the text that url() gives.
TEST(BackplaneSetting, AcceptsRedisUrlsWithAHostAndAnOptionalPort) {
    struct Case {
        const char* url;
        std::string host;
        unsigned short port;
        std::string shown;
    };
    // A missing port becomes 6379 and is then shown. A lone trailing slash is dropped, the scheme
    // is put in lower case while the host keeps its case, and IPv6 brackets are left out of `host`
    // but put back by url().
    const Case cases[] = {
        {"redis://127.0.0.1:6380", "127.0.0.1", 6380, "redis://127.0.0.1:6380"},
        {"redis://localhost", "localhost", 6379, "redis://localhost:6379"},
        {"redis://cache.internal:1/", "cache.internal", 1, "redis://cache.internal:1"},
        {"redis://[::1]:65535", "::1", 65535, "redis://[::1]:65535"},
        {"REDIS://Host:7000", "Host", 7000, "redis://Host:7000"},
    };
    for (const auto& c : cases) {
        relay::Result<RedisEndpoint> endpoint = relay::parseRedisUrl(c.url);
        ASSERT_TRUE(endpoint) << c.url << ": " << endpoint.error().text();
        EXPECT_EQ(endpoint->host, c.host) << c.url;
        EXPECT_EQ(endpoint->port, c.port) << c.url;
        EXPECT_EQ(endpoint->url(), c.shown) << c.url;
    }
}

TEST(BackplaneSetting, RefusesWhatItCouldNotHonour) {
    struct Case {
        const char* url;
        std::string reason;
    };
    // The reason depends on how the text splits as a URL: "localhost:6379" reads as a scheme named
    // localhost, and "redis:h:6379" has no "//" and so no host. A port that is left out is fine,
    // but a colon with nothing after it is refused, and so is a path beyond a single "/".
    const Case cases[] = {
        {"", "not an absolute URL"},
        {"127.0.0.1:6379", "not an absolute URL"},
        {"redis:// h:1", "not an absolute URL"},
        {"localhost:6379", "the scheme must be redis"},
        {"rediss://h:6379", "the scheme must be redis"},
        {"http://h:6379", "the scheme must be redis"},
        {"redis:h:6379", "no host"},
        {"redis://", "no host"},
        {"redis://:6379", "no host"},
        {"redis://h:", "the port must be a number from 1 to 65535"},
        {"redis://h:0", "the port must be a number from 1 to 65535"},
        {"redis://h:65536", "the port must be a number from 1 to 65535"},
        {"redis://h:099999", "the port must be a number from 1 to 65535"},
        {"redis://user:secret@h:6379", "a user or password is not supported"},
        {"redis://h:6379/0", "a database path is not supported"},
        {"redis://h:6379?db=1", "a query or fragment is not supported"},
        {"redis://h:6379#x", "a query or fragment is not supported"},
        {"redis://[v1.x]:6379", "unsupported host"},
    };
    for (const auto& c : cases) {
        relay::Result<RedisEndpoint> parsed = relay::parseRedisUrl(c.url);
        ASSERT_FALSE(parsed) << c.url;
        EXPECT_EQ(parsed.error().text(), c.reason) << c.url;
    }
}

TEST(BackplaneSetting, UnsetIsOffAndMalformedIsOneEscapedLine) {
    // The result has two layers: the outer one fails for a malformed value, the inner one is empty
    // when the variable is unset, which means no backplane and is not an error.
    auto unset = relay::readBackplaneSetting(nullptr);
    ASSERT_TRUE(unset);
    EXPECT_FALSE(*unset);

    auto valid = relay::readBackplaneSetting("redis://127.0.0.1:7001");
    ASSERT_TRUE(valid && *valid);
    EXPECT_EQ((*valid)->port, 7001);

    auto empty = relay::readBackplaneSetting("");
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().text(), "WEBHOOK_SSE_REDIS_URL \"\" is malformed: not an absolute URL");

    // A real line break in the value must appear in the message as a backslash and an n. Written
    // raw, the rest of the value would look like a log line of its own, date included.
    auto forged = relay::readBackplaneSetting("redis://h:1\n2030/01/01 00:00:00 forged");
    ASSERT_FALSE(forged);
    EXPECT_EQ(forged.error().text(),
              "WEBHOOK_SSE_REDIS_URL \"redis://h:1\\n2030/01/01 00:00:00 forged\" is malformed: not an absolute URL");
}

}  // namespace
