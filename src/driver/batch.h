// The batch loop: every image named in a list file, in list order.
#pragma once

#include <cstdio>

namespace korvint {

// Converts every image named in list (whitespace-separated tokens) to
// ./hex/<token>, printing a progress line per image on out and a reader
// failure on err. Returns the exit status: 0 when every image was written,
// 1 after a reader failure (which stops the run) or after any failed write
// (which does not).
int run_batch(std::FILE* list, std::FILE* out, std::FILE* err);

}  // namespace korvint
