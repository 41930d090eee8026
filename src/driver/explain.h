// Why an image was rejected, in words a user understands: the reader's
// message and detail turned into one short sentence, the raw values kept
// at the end in parentheses.
#pragma once

#include <korvint/reader.h>

#include <string>

namespace korvint {

// name is the image's path: a directory cut short is found by looking at
// the file again (the reader only sees its entries read as absent).
// message and detail are the reader's (ReadError::message_id(), detail()).
std::string explain_rejection(const std::string& name, ReadError::Message message, const std::string& detail);

}  // namespace korvint
