// How many images to convert at a time by default.
#pragma once

#include <optional>
#include <string>

namespace korvint {

// The processors this process may run on (its affinity mask), capped by the
// CPU quota of its cgroup, so that a batch job or a container gets what it
// was given rather than the whole machine. At least 1.
unsigned default_jobs();

// The quota cap alone, from a cgroup v2 cpu.max text ("max 100000" or
// "150000 100000"): processors rounded up, nullopt when unlimited.
std::optional<unsigned> cpus_from_cpu_max(const std::string& text);

}  // namespace korvint
