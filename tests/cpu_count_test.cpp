// The CPUs a cgroup quota allows, as read from its files.
#include <gtest/gtest.h>

#include <sched.h>

#include "base/cpu_count.hpp"

namespace relay {
namespace {

// Each row's result is quota over period in microseconds, so 150000 over 100000 gives 1.5. A quota
// of "max", zero or non-digits gives nullopt.
TEST(CpuCount, QuotaFilesGiveTheCpusTheyAllow) {
    struct Case {
        const char* cpuMax;
        std::optional<double> cpus;
    };
    for (const Case& c : std::initializer_list<Case>{
             {"max 100000", std::nullopt},
             {"max", std::nullopt},
             {"200000 100000", 2.0},
             {"150000 100000\n", 1.5},
             {"50000 100000", 0.5},
             {"100000", 1.0},  // period left out: the default 100 ms
             {"0 100000", std::nullopt},
             {"abc 100000", std::nullopt},
             {"200000 x", std::nullopt},
         }) {
        // Comparing doubles exactly is fine here: 2.0, 1.5, 0.5 and 1.0 have exact binary forms.
        EXPECT_EQ(cpuLimitFromCpuMax(c.cpuMax), c.cpus) << c.cpuMax;
    }
    EXPECT_EQ(cpuLimitFromQuota(-1, 100000), std::nullopt) << "v1: no quota";
    EXPECT_EQ(cpuLimitFromQuota(300000, 100000), 3.0);
}

TEST(CpuCount, NeverMoreThanTheAffinityMaskAllows) {
    cpu_set_t set;
    CPU_ZERO(&set);
    // The mask read here is both the upper bound below and what the last line restores.
    ASSERT_EQ(::sched_getaffinity(0, sizeof set, &set), 0);
    unsigned usable = usableCpuCount();
    EXPECT_GE(usable, 1u);
    EXPECT_LE(usable, static_cast<unsigned>(CPU_COUNT(&set)));

    // Held to one CPU, the process counts one.
    cpu_set_t one;
    // Takes the lowest CPU already in the mask, since CPU 0 may not be in it.
    CPU_ZERO(&one);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &set)) {
            CPU_SET(cpu, &one);
            break;
        }
    ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
    // EXPECT, not ASSERT: a failure must still reach the restore below, or later tests in this
    // process would stay on one CPU.
    EXPECT_EQ(usableCpuCount(), 1u);
    ASSERT_EQ(::sched_setaffinity(0, sizeof set, &set), 0);
}

}  // namespace
}  // namespace relay
