/*
 * Takes the CPU count of the affinity mask and lowers it to the tightest cgroup quota found. The
 * quota search reads /proc/self/cgroup, then the quota files of each matching cgroup and its
 * parents, and hands their text or numbers to the two cpuLimitFrom functions. An empty optional
 * means "no limit known here" throughout, so a missing file or unparsable value leaves the count
 * as it was. Nothing is cached: each call reads the files again.
 */
#include "base/cpu_count.hpp"

#include <sched.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <fstream>
#include <string>

namespace relay {

namespace {

// The whole text must be the number: "12 " or an empty text gives nothing. A leading minus is
// accepted, so a v1 quota of "-1" parses and is turned down later by cpuLimitFromQuota.
std::optional<long long> parseNumber(std::string_view text) {
    long long value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::optional<std::string> readFirstLine(const std::string& path) {
    std::ifstream file(path);
    std::string line;
    if (!file || !std::getline(file, line)) return std::nullopt;
    return line;
}

unsigned affinityCpuCount() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
    return static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
}

// The tightest quota on the way from this process's cgroup up to the root
// (a parent's quota binds its children too). cgroup v2 first, then the v1
// cpu controller.
std::optional<double> cgroupCpuLimit() {
    std::ifstream cgroups("/proc/self/cgroup");
    std::optional<double> limit;
    auto tighten = [&](std::optional<double> found) {
        if (found && (!limit || *found < *limit)) limit = found;
    };
    for (std::string line; std::getline(cgroups, line);) {
        // "hierarchy:controllers:path"
        std::size_t first = line.find(':'), second = line.find(':', first + 1);
        if (first == std::string::npos || second == std::string::npos) continue;
        std::string controllers = line.substr(first + 1, second - first - 1);
        std::string path = line.substr(second + 1);
        bool v2 = controllers.empty();
        // The added commas make the match one of whole names: "cpu,cpuacct" matches, "cpuset" does
        // not.
        bool v1cpu = ("," + controllers + ",").find(",cpu,") != std::string::npos;
        if (!v2 && !v1cpu) continue;
        // Climbs one level per turn: "/a/b", "/a", then "/", where it ends after reading the
        // root's files.
        for (;;) {
            if (v2) {
                if (auto cpuMax = readFirstLine("/sys/fs/cgroup" + path + "/cpu.max")) tighten(cpuLimitFromCpuMax(*cpuMax));
            } else {
                for (const char* mount : {"/sys/fs/cgroup/cpu,cpuacct", "/sys/fs/cgroup/cpu"}) {
                    auto quota = readFirstLine(mount + path + "/cpu.cfs_quota_us");
                    auto period = readFirstLine(mount + path + "/cpu.cfs_period_us");
                    if (!quota || !period) continue;
                    auto quotaValue = parseNumber(*quota), periodValue = parseNumber(*period);
                    if (quotaValue && periodValue) tighten(cpuLimitFromQuota(*quotaValue, *periodValue));
                    // The first mount with both files readable settles this level, even when it
                    // sets no quota.
                    break;
                }
            }
            if (path.empty() || path == "/") break;
            std::size_t slash = path.find_last_of('/');
            path = slash == 0 ? "/" : path.substr(0, slash);
        }
    }
    return limit;
}

}  // namespace

std::optional<double> cpuLimitFromQuota(long long quotaMicros, long long periodMicros) {
    if (quotaMicros <= 0 || periodMicros <= 0) return std::nullopt;  // -1: no quota
    return static_cast<double>(quotaMicros) / static_cast<double>(periodMicros);
}

std::optional<double> cpuLimitFromCpuMax(std::string_view cpuMax) {
    std::size_t space = cpuMax.find(' ');
    std::string_view quota = cpuMax.substr(0, space);
    // The period that applies when the text holds a quota alone: "50000" gives 0.5.
    std::optional<long long> period = 100000;
    if (space != std::string_view::npos) {
        std::string_view rest = cpuMax.substr(space + 1);
        while (!rest.empty() && (rest.back() == '\n' || rest.back() == ' ')) rest.remove_suffix(1);
        period = parseNumber(rest);
    }
    if (quota == "max" || !period) return std::nullopt;
    auto quotaValue = parseNumber(quota);
    if (!quotaValue) return std::nullopt;
    return cpuLimitFromQuota(*quotaValue, *period);
}

unsigned usableCpuCount() {
    unsigned count = affinityCpuCount();
    // Rounds up, so a quota of "150000 100000" (1.5 CPUs) allows 2; a quota above the affinity
    // count changes nothing.
    if (auto limit = cgroupCpuLimit()) count = std::min(count, static_cast<unsigned>(std::ceil(*limit)));
    return std::max(1u, count);
}

}  // namespace relay
