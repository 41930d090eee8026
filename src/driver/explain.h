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

// --lenient would read it: the refusal is of a kind libtiff may read
// (fallback_for), and what the reader found agrees (a tiled image,
// PlanarConfiguration 2, a compression libtiff decodes here). Said as a
// hint where the user is at a terminal; libtiff may still find more wrong.
bool lenient_would_read(const outcome::Rejected& rejected);

}  // namespace korvint
