// The text of a message libtiff hands its handlers as a format and its
// arguments: for the output's diagnostics and the lenient reader's reasons
// alike. Here, beside the seam, because both libraries depend on it and on
// nothing else of each other; it calls nothing of the system's.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <string>

namespace korvint {

// The format itself when it cannot be formatted.
inline std::string libtiff_text(const char* fmt, va_list ap) {
    va_list copy;
    va_copy(copy, ap);
    char small[256];
    const int n = std::vsnprintf(small, sizeof small, fmt, copy);
    va_end(copy);
    if (n < 0) return fmt;
    if (static_cast<std::size_t>(n) < sizeof small) return std::string(small, static_cast<std::size_t>(n));
    std::string text(static_cast<std::size_t>(n) + 1, '\0');
    std::vsnprintf(text.data(), text.size(), fmt, ap);
    text.resize(static_cast<std::size_t>(n));
    return text;
}

}  // namespace korvint
