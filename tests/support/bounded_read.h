// Reads one file with read_image in a child process (support/child.h) and
// reports what that took: the outcome, the peak resident memory and the
// address space the child reserved, both above what it held before the
// call, and the wall time. A child that grows past the ceiling is killed
// and reported, so a reader that tries to fill gigabytes ends as a failure
// instead of taking the machine down.
//
// Shared by the hostile-input tests and the replay of kept fuzz findings.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tiff_test {

struct BoundedRead {
    enum class End {
        converted,         // read_image returned
        read_error,        // read_image threw ReadError (message holds its text)
        other_exception,   // anything else was thrown (message holds what())
        over_memory,       // the watchdog killed the child at the ceiling
        crashed,           // the child died by a signal or exited without a report
    };
    End end = End::crashed;
    std::string message;
    int signal = 0;       // for crashed: the signal, 0 when it exited
    int exit_status = 0;  // for crashed without a signal

    // Only when converted.
    std::uint32_t width = 0, height = 0;
    int bits = 0;
    std::optional<std::size_t> description_size;

    // Memory above the child's own state just before the call, in bytes:
    // peak resident and peak address space (reported only when the child
    // got as far as reporting).
    std::uint64_t rss_growth = 0;
    std::optional<std::uint64_t> address_growth;
    double seconds = 0;

    bool failed_cleanly() const { return end == End::read_error; }
    std::string describe() const;
};

// rss_ceiling: resident bytes above the start at which the child is killed.
BoundedRead bounded_read(const std::string& path, std::uint64_t rss_ceiling = 512ull << 20);

}  // namespace tiff_test
