#include "shown_name.h"

namespace korvint {

namespace {

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// How many bytes at text[i] are shown as they are: 0 when the byte at i is
// escaped.
std::size_t plain_length(std::string_view text, std::size_t i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) return 0;
    if (c == '\\')
        return i + 3 < text.size() && text[i + 1] == 'x' && is_hex_digit(text[i + 2]) && is_hex_digit(text[i + 3])
                   ? 0
                   : 1;
    const std::size_t n = utf8_length(text, i);
    // U+0080 .. U+009F are C2 80 .. C2 9F.
    if (n == 2 && c == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0) return 0;
    return n;
}

}  // namespace

std::size_t utf8_length(std::string_view s, std::size_t i) {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = b(i);
    if (c < 0x80) return 1;
    std::size_t n = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return 0;
    for (std::size_t k = 1; k < n; ++k)
        if ((b(i + k) & 0xC0) != 0x80) return 0;
    if (c == 0xE0 && b(i + 1) < 0xA0) return 0;   // overlong
    if (c == 0xED && b(i + 1) >= 0xA0) return 0;  // surrogate
    if (c == 0xF0 && b(i + 1) < 0x90) return 0;   // overlong
    if (c == 0xF4 && b(i + 1) >= 0x90) return 0;  // above U+10FFFF
    return n;
}

ShownName shown_name(std::string_view text, bool stream_is_terminal) {
    if (!stream_is_terminal) return ShownName(text, {}, false);
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t n = plain_length(text, i);
        if (n == 0) break;
        i += n;
    }
    if (i == text.size()) return ShownName(text, {}, false);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string shown(text.substr(0, i));
    while (i < text.size()) {
        const std::size_t n = plain_length(text, i);
        if (n != 0) {
            shown.append(text.substr(i, n));
            i += n;
            continue;
        }
        // One byte: the rest of a C1 control's sequence, or of invalid
        // UTF-8, stands alone and is escaped in its turn.
        const unsigned char c = static_cast<unsigned char>(text[i++]);
        shown += "\\x";
        shown += kHex[c >> 4];
        shown += kHex[c & 15];
    }
    return ShownName(text, std::move(shown), true);
}

}  // namespace korvint
