// The pauses between retries: doubling from the first to the longest, and
// back to the first after a success.
#include <gtest/gtest.h>

#include <vector>

#include "base/retry_pauses.hpp"

namespace {

using namespace std::chrono_literals;
using relay::RetryBackoff;

std::vector<long> nextPauses(RetryBackoff& backoff, int count) {
    std::vector<long> pauses;
    for (int i = 0; i < count; ++i) pauses.push_back(static_cast<long>(backoff.next().count()));
    return pauses;
}

TEST(RetryBackoff, DoublesUpToTheLongestAndStartsOverAfterASuccess) {
    RetryBackoff backoff(relay::defaultRetryPauses);
    EXPECT_EQ(nextPauses(backoff, 10), (std::vector<long>{5, 10, 20, 40, 80, 160, 320, 640, 1000, 1000}));
    backoff.reset();
    EXPECT_EQ(nextPauses(backoff, 2), (std::vector<long>{5, 10}));

    RetryBackoff flat({3s, 3s});
    EXPECT_EQ(nextPauses(flat, 3), (std::vector<long>{3000, 3000, 3000}));
}

}  // namespace
