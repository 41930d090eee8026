// The batch: every image named in the list, converted ahead on as many
// threads as asked, reported and put in place in list order.
//
// Contract: called once, from main's thread, after the platform's cleanup
// is installed. In: the options, the list, stdout and stderr. Out: the exit
// status; every line, the --failed file and the outputs appear in list
// order whatever -j is. Threads it starts end before it returns.
#pragma once

#include <cstdio>

#include "options.h"

namespace korvint {

class NameList;

// Runs the whole list and returns the exit status: 0 when every image was
// written (or checked), 1 after any failure.
int run_batch(const Options& options, NameList& list, std::FILE* out, std::FILE* err);

}  // namespace korvint
