#pragma once
// Reading the admin port in tests: a scrape parsed into its samples, and the
// exposition checked by promtool (from the prometheus package).
#include <map>
#include <optional>
#include <string>

#include "base/result.hpp"

namespace testing_support {

// Every sample line, "name{labels}" as written, to its value; comments skipped.
std::map<std::string, double> parseSamples(const std::string& exposition);

// GET `path` on the admin port: the reply, or nullopt when nothing answered.
struct Reply;
std::optional<Reply> adminGet(unsigned short port, const std::string& path, const char* address = "127.0.0.1");

// The samples of one /metrics scrape; empty when it failed.
std::map<std::string, double> scrape(unsigned short port);

bool promtoolFound();
// CI (CI=true) needs every tool; elsewhere a missing one skips its checks.
bool underCi();

// `promtool check metrics` on the exposition: a failure carries what
// promtool said, or why it could not run.
relay::Result<> promtoolCheck(const std::string& exposition);

}  // namespace testing_support

// At the start of a test that checks with promtool: skips the test where
// promtool is missing, except under CI, which fails it.
#define REQUIRE_PROMTOOL()                                                                          \
    do {                                                                                            \
        if (!::testing_support::promtoolFound()) {                                                  \
            if (::testing_support::underCi()) FAIL() << "promtool is missing (package prometheus)"; \
            GTEST_SKIP() << "promtool not found (package prometheus): exposition checks skipped";   \
        }                                                                                           \
    } while (false)
