// The parts of the seam that are text alone, the same on every system.
#include <korvint/platform.h>

#include <algorithm>
#include <sstream>

namespace korvint::platform {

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
    return static_cast<unsigned>(std::max<long long>(1, (q + period - 1) / period));
}

}  // namespace korvint::platform
