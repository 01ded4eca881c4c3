// WEBHOOK_SSE_REDIS_URL's values: what each URL asks of the backplane (host,
// port, TLS, credentials, database), how the log names it, and each refused
// URL beside its reason.
#include <gtest/gtest.h>

#include "backplane/redis_url.hpp"

namespace {

// A row that fails to parse ends the test at once, while a wrong field is reported and the
// remaining fields and rows are still compared.
TEST(RedisUrl, TakesAHostAnOptionalPortCredentialsADatabaseAndTls) {
    struct Case {
        std::string value;
        std::string host;
        // 6379 is expected wherever the URL names no port.
        unsigned short port;
        bool tls;
        std::string user;
        std::string password;
        unsigned database;
        // Expected from url(): the port is written out even when defaulted, and credentials and
        // database stay out, so a password does not show up there.
        std::string shown;
    };
    // The scheme matches in any case, but the host keeps its own. An IPv6 host loses its brackets
    // in the host field and regains them in url(). Credentials are percent-decoded after they are
    // split: p%40ss%3Aw0rd becomes p@ss:w0rd, its decoded @ and : separating nothing. 2147483647
    // is the largest database taken; the refusals below start one higher.
    const Case cases[] = {
        {"redis://localhost", "localhost", 6379, false, "", "", 0, "redis://localhost:6379"},
        {"redis://127.0.0.1:6380/", "127.0.0.1", 6380, false, "", "", 0, "redis://127.0.0.1:6380"},
        {"REDIS://Host:7000", "Host", 7000, false, "", "", 0, "redis://Host:7000"},
        {"redis://[::1]:65535", "::1", 65535, false, "", "", 0, "redis://[::1]:65535"},
        {"rediss://cache.internal", "cache.internal", 6379, true, "", "", 0, "rediss://cache.internal:6379"},
        {"rediss://cache.internal:6380/2", "cache.internal", 6380, true, "", "", 2, "rediss://cache.internal:6380"},
        {"redis://:pw@h", "h", 6379, false, "", "pw", 0, "redis://h:6379"},
        {"redis://relay:p%40ss%3Aw0rd@h:1/15", "h", 1, false, "relay", "p@ss:w0rd", 15, "redis://h:1"},
        {"redis://h/2147483647", "h", 6379, false, "", "", 2147483647, "redis://h:6379"},
    };
    for (const auto& c : cases) {
        relay::Result<relay::RedisEndpoint> parsed = relay::parseRedisUrl(c.value);
        // Must stop here on failure, as the lines below read through the parsed value.
        ASSERT_TRUE(parsed) << c.value << ": " << parsed.error().text();
        EXPECT_EQ(parsed->host, c.host) << c.value;
        EXPECT_EQ(parsed->port, c.port) << c.value;
        EXPECT_EQ(parsed->tls, c.tls) << c.value;
        EXPECT_EQ(parsed->user, c.user) << c.value;
        EXPECT_EQ(parsed->password, c.password) << c.value;
        EXPECT_EQ(parsed->database, c.database) << c.value;
        EXPECT_EQ(parsed->url(), c.shown) << c.value;
    }
}

// Reasons are compared as whole texts, so rewording one in the parser means changing it here too.
TEST(RedisUrl, RefusesWhatItCouldNotHonour) {
    const std::string port = "the port must be a number from 1 to 65535";
    const std::string database = "the database must be a number, as in /0";
    struct Case {
        std::string value;
        std::string reason;
    };
    const Case cases[] = {
        {"", "not an absolute URL"},
        {"127.0.0.1:6379", "not an absolute URL"},
        {"redis:// h:1", "not an absolute URL"},
        {"localhost:6379", "the scheme must be redis or rediss"},
        {"http://h:6379", "the scheme must be redis or rediss"},
        {"redis:h:6379", "no host"},
        {"redis://", "no host"},
        {"rediss://:6379", "no host"},
        {"redis://h:", port},
        {"redis://h:0", port},
        {"redis://h:65536", port},
        {"redis://h:099999", port},
        {"redis://user@h", "a user without a password (write :password@ for the password alone)"},
        {"redis://user:@h", "an empty password"},
        {"redis://:@h", "an empty password"},
        {"redis://h/x", database},
        {"redis://h/1/2", database},
        {"redis://h/-1", database},
        {"redis://h/2147483648", database},
        {"redis://h:6379?db=1", "a query or fragment is not supported"},
        {"redis://h:6379#x", "a query or fragment is not supported"},
        {"redis://[v1.x]:6379", "unsupported host"},
    };
    for (const auto& c : cases) {
        relay::Result<relay::RedisEndpoint> parsed = relay::parseRedisUrl(c.value);
        // error() is read only once the parse is known to have failed.
        ASSERT_FALSE(parsed) << '"' << c.value << "\" was taken";
        EXPECT_EQ(parsed.error().text(), c.reason) << c.value;
    }
}

}  // namespace
