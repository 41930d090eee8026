/*
 * Finds how many processors a default run may use: the affinity mask gives the count, the online
 * processors stand in when the mask cannot be had, and the smallest cgroup quota then caps it,
 * never below 1. The cgroup walk hands the text of each quota file to cpus_from_cpu_max, so both
 * cgroup versions go through one parser. A quota file that cannot be read, or does not parse, sets
 * no limit.
 */
#include "cpu_budget.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

namespace korvint {

namespace {

std::optional<std::string> read_text(const std::string& path) {
    std::ifstream in(path);
    if (!in) return std::nullopt;
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The tightest quota on the way from this process's cgroup up to the root.
// cgroup v2 keeps it in cpu.max; v1 in cpu.cfs_quota_us / cpu.cfs_period_us.
std::optional<unsigned> cgroup_cpu_limit() {
    auto self = read_text("/proc/self/cgroup");
    if (!self) return std::nullopt;
    std::optional<unsigned> limit;
    auto tighten = [&](std::optional<unsigned> cpus) {
        if (cpus && (!limit || *cpus < *limit)) limit = cpus;
    };
    std::istringstream lines(*self);
    std::string line;
    while (std::getline(lines, line)) {
        // hierarchy-ID:controllers:path
        std::size_t first = line.find(':'), second = line.find(':', first + 1);
        if (first == std::string::npos || second == std::string::npos) continue;
        std::string controllers = line.substr(first + 1, second - first - 1);
        std::string path = line.substr(second + 1);
        bool v2 = controllers.empty();
        // Commas on both ends make this a whole-word match: "cpu,cpuacct" matches, while "cpuset"
        // or "cpuacct" alone does not.
        bool v1_cpu = !v2 && (("," + controllers + ",").find(",cpu,") != std::string::npos);
        if (!v2 && !v1_cpu) continue;
        std::string base = v2 ? "/sys/fs/cgroup" : "/sys/fs/cgroup/cpu";
        if (!v2) {
            // Some systems mount the v1 controller as cpu,cpuacct only.
            if (!read_text(base + "/cpu.cfs_period_us")) base = "/sys/fs/cgroup/cpu,cpuacct";
        }
        // A quota on a parent group binds its children too, so the walk goes on to the root even
        // after a limit is found: "/a/b", then "/a", then "/".
        for (;;) {
            std::string dir = base + (path == "/" ? "" : path);
            if (v2) {
                if (auto text = read_text(dir + "/cpu.max")) tighten(cpus_from_cpu_max(*text));
            } else {
                auto quota = read_text(dir + "/cpu.cfs_quota_us");
                auto period = read_text(dir + "/cpu.cfs_period_us");
                // Joined in cpu.max order, quota first; the newline that ends each file is skipped
                // as white space.
                if (quota && period) tighten(cpus_from_cpu_max(*quota + " " + *period));
            }
            if (path.empty() || path == "/") break;
            std::size_t slash = path.find_last_of('/');
            path = slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
        }
    }
    return limit;
}

}  // namespace

std::optional<unsigned> cpus_from_cpu_max(const std::string& text) {
    std::istringstream in(text);
    std::string quota;
    long long period = 0;
    if (!(in >> quota >> period) || quota == "max" || period <= 0) return std::nullopt;
    long long q = 0;
    try {
        q = std::stoll(quota);
    } catch (...) {
        return std::nullopt;
    }
    if (q <= 0) return std::nullopt;  // v1 writes -1 for no limit
    // Rounded up: 150000 of 100000 gives (150000 + 99999) / 100000 = 2, and 50000 of 100000 gives
    // 1.
    return static_cast<unsigned>(std::max<long long>(1, (q + period - 1) / period));
}

unsigned default_jobs() {
    unsigned cpus = 0;
    cpu_set_t set;
    if (::sched_getaffinity(0, sizeof set, &set) == 0) cpus = static_cast<unsigned>(CPU_COUNT(&set));
    if (cpus == 0) {
        long online = ::sysconf(_SC_NPROCESSORS_ONLN);
        cpus = online > 0 ? static_cast<unsigned>(online) : 1;
    }
    if (auto limit = cgroup_cpu_limit()) cpus = std::min(cpus, *limit);
    return std::max(cpus, 1u);
}

}  // namespace korvint
