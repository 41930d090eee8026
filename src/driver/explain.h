// Why an image was rejected, in words a user understands: the reader's
// message and detail turned into one short sentence, the raw values kept
// at the end in parentheses.
#pragma once

#include <string>

#include "job.h"

namespace korvint {

// Chosen by the reader's message and facts (and libtiff's reason, which
// under --lenient is the one given); the reader's detail is the raw text.
std::string explain_rejection(const outcome::Rejected& rejected);

}  // namespace korvint
