#pragma once
// How many CPUs this process may use: the CPUs of its affinity mask, fewer
// where a cgroup CPU quota allows less (rounded up), at least one. The
// machine's CPU count alone would give a service pinned with taskset, or
// held to 2 CPUs in a container, one event loop per CPU it cannot use.
#include <optional>
#include <string_view>

namespace relay {

unsigned usableCpuCount();

// The CPUs a cgroup quota allows: "max 100000" (none) or "200000 100000"
// (cgroup v2 cpu.max), or a v1 quota and period in microseconds.
std::optional<double> cpuLimitFromCpuMax(std::string_view cpuMax);
std::optional<double> cpuLimitFromQuota(long long quotaMicros, long long periodMicros);

}  // namespace relay
