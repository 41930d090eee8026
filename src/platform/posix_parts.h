// What a POSIX system may do better than POSIX alone: linux.cpp provides
// these on Linux; posix.cpp provides the plain forms for every other POSIX
// system (KORVINT_PLATFORM=posix).
#pragma once

#include <korvint/platform.h>

#include <optional>
#include <string>

namespace korvint::platform::detail {

// Opens an unnamed file for writing in dir. opened false when the file
// system (or the system) has no unnamed files: a named one is made instead.
struct Unnamed {
    bool opened = false;
    FileHandle handle = kNoFile;
    int error = 0;  // when not opened and it should not be tried otherwise
};
Unnamed create_unnamed(const std::string& dir);

// Gives the unnamed file open on handle the name `name`: 0 or the code.
int link_unnamed(FileHandle handle, const std::string& name);

// Swaps temp with the regular file at path; false when there is none or
// the system cannot (then a rename is made).
bool exchange_with_regular(const std::string& temp, const std::string& path);

// See expect_size: nothing where the system has no such hint.
void expect_size(FileHandle file, std::uint64_t bytes) noexcept;

// The processors this process may run on; 0 when unknown.
unsigned processors_allowed();

// The CPU quota of this process's control group, when it has one.
std::optional<unsigned> cpu_quota();

// The descriptor that becomes readable when a stop is asked for (see
// take_stop_requests); -1 when stop requests are not taken.
int stop_descriptor() noexcept;

}  // namespace korvint::platform::detail
