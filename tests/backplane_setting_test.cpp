// WEBHOOK_SSE_REDIS_URL: which values name a Redis endpoint, and the one log
// line for those that do not.
#include <gtest/gtest.h>

#include "service/backplane_setting.hpp"

namespace {

using relay::RedisEndpoint;

TEST(BackplaneSetting, AcceptsRedisUrlsWithAHostAndAnOptionalPort) {
    struct Case {
        const char* url;
        std::string host;
        unsigned short port;
        std::string shown;
    };
    const Case cases[] = {
        {"redis://127.0.0.1:6380", "127.0.0.1", 6380, "redis://127.0.0.1:6380"},
        {"redis://localhost", "localhost", 6379, "redis://localhost:6379"},
        {"redis://cache.internal:1/", "cache.internal", 1, "redis://cache.internal:1"},
        {"redis://[::1]:65535", "::1", 65535, "redis://[::1]:65535"},
        {"REDIS://Host:7000", "Host", 7000, "redis://Host:7000"},
    };
    for (const auto& c : cases) {
        auto parsed = relay::parseRedisUrl(c.url);
        const auto* endpoint = std::get_if<RedisEndpoint>(&parsed);
        ASSERT_NE(endpoint, nullptr) << c.url << ": " << std::get<std::string>(parsed);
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
        auto parsed = relay::parseRedisUrl(c.url);
        ASSERT_TRUE(std::holds_alternative<std::string>(parsed)) << c.url;
        EXPECT_EQ(std::get<std::string>(parsed), c.reason) << c.url;
    }
}

TEST(BackplaneSetting, UnsetIsOffAndMalformedIsOneEscapedLine) {
    relay::BackplaneSetting unset = relay::readBackplaneSetting(nullptr);
    EXPECT_FALSE(unset.endpoint);
    EXPECT_FALSE(unset.failure);

    relay::BackplaneSetting valid = relay::readBackplaneSetting("redis://127.0.0.1:7001");
    ASSERT_TRUE(valid.endpoint);
    EXPECT_EQ(valid.endpoint->port, 7001);
    EXPECT_FALSE(valid.failure);

    relay::BackplaneSetting empty = relay::readBackplaneSetting("");
    EXPECT_FALSE(empty.endpoint);
    EXPECT_EQ(empty.failure, "WEBHOOK_SSE_REDIS_URL \"\" is malformed: not an absolute URL");

    relay::BackplaneSetting forged = relay::readBackplaneSetting("redis://h:1\n2030/01/01 00:00:00 forged");
    EXPECT_FALSE(forged.endpoint);
    EXPECT_EQ(forged.failure,
              "WEBHOOK_SSE_REDIS_URL \"redis://h:1\\n2030/01/01 00:00:00 forged\" is malformed: not an absolute URL");
}

}  // namespace
