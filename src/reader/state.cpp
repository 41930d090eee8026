#include "state.h"

#include <cstring>

#include "error_detail.h"
#include "messages.h"

namespace korvint::detail {

void fatal_error(const ReaderState& s, const char* message, std::string detail) {
    throw ReadError(s.file_name, message, std::move(detail));
}

void fatal_error(const ReaderState& s, const char* message) {
    if (!s.in_strip) fatal_error(s, message, {});
    if (std::strcmp(message, kUnexpectedEof) == 0) fatal_error(s, message, strip_eof_detail(s));
    fatal_error(s, message, strip_detail(s));
}

void fatal_read_error(const ReaderState& s) { fatal_error(s, kReadFailed, os_reason(s.file.error())); }

}  // namespace korvint::detail
