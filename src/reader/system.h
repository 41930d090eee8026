// The reader's operating-system calls are the platform seam's
// (korvint/platform.h): opening a regular file never blocking, positioned
// reads, duplicating and closing a handle, error texts, zeroed pages.
#pragma once

#include <korvint/platform.h>

namespace korvint::detail {
namespace sys = korvint::platform;
}  // namespace korvint::detail
