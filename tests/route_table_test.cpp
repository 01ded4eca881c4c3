/*
 * Checks how a request target is taken apart and its path put in order: split into path and query,
 * judged and cleaned of dot segments and doubled slashes, then decoded segment by segment. Each
 * function gets literal input and shares no state with the others, so the tests can run in any
 * order. Cleaning sees the path as it was sent, so encoded dots pass through it untouched.
 */
#include <gtest/gtest.h>

#include "http/route_table.hpp"

namespace relay {
namespace {

TEST(RequestPath, CleanFormAsSent) {
    struct Case {
        std::string_view path;
        bool clean;
        std::string cleaned;
    };
    const Case cases[] = {
        {"/", true, "/"},
        {"/health", true, "/health"},
        {"/health/", true, "/health/"},
        {"//health", false, "/health"},
        {"/health//", false, "/health/"},
        {"/./health", false, "/health"},
        {"/a/../health", false, "/health"},
        {"/../../health", false, "/health"},
        {"/health/.", false, "/health"},
        {"/health/..", false, "/"},
        {"/a/./b/../../events/", false, "/events/"},
        {"/%2e/health", true, "/%2e/health"},  // encoded dots are ordinary characters
        {"/%2E%2E/health", true, "/%2E%2E/health"},
        {"/.well-known", true, "/.well-known"},
    };
    // Both functions must agree: a path judged clean comes back unchanged, and an unclean one
    // differs.
    for (const auto& c : cases) {
        EXPECT_EQ(isCleanPath(c.path), c.clean) << c.path;
        EXPECT_EQ(cleanPath(c.path), c.cleaned) << c.path;
    }
}

TEST(RequestPath, SegmentsArePercentDecodedOneByOne) {
    using Segments = std::vector<std::string>;
    EXPECT_EQ(decodeSegments("/heal%74h"), (Segments{"health"}));
    EXPECT_EQ(decodeSegments("/health%2Fx"), (Segments{"health/x"}));  // an encoded slash does not split
    EXPECT_EQ(decodeSegments("/a/"), (Segments{"a", ""}));
    EXPECT_EQ(decodeSegments("/%e2%82%ac"), (Segments{"\xe2\x82\xac"}));
    // One escape without two hex digits after it fails the whole path, not just its segment.
    EXPECT_EQ(decodeSegments("/bad%zz"), std::nullopt);
    EXPECT_EQ(decodeSegments("/cut%4"), std::nullopt);
}

TEST(RequestPath, TargetSplitsIntoPathAndQuery) {
    auto plain = splitTarget("/health?x=1&y");
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->path, "/health");
    EXPECT_EQ(plain->query, "x=1&y");

    auto emptyQuery = splitTarget("/health?");
    ASSERT_TRUE(emptyQuery);
    EXPECT_EQ(emptyQuery->query, "");

    auto absolute = splitTarget("http://example.com/events?a=b");
    ASSERT_TRUE(absolute);
    EXPECT_EQ(absolute->path, "/events");
    EXPECT_EQ(absolute->query, "a=b");

    // With no path after the host, the path is the root rather than empty.
    auto bare = splitTarget("http://example.com");
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->path, "/");

    EXPECT_FALSE(splitTarget("*"));
    EXPECT_FALSE(splitTarget("health"));
}

}  // namespace
}  // namespace relay
