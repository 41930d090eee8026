// How a name (or a line that may hold one: libtiff's, a detail) is shown on
// one stream. Into pipes and files it goes byte for byte, as scripts rely
// on; on a terminal, the bytes that would steer it are shown as escapes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace korvint {

// The length of the UTF-8 sequence at text[i], or 0 when it is not one
// (overlong forms, surrogates and code points above U+10FFFF included, and
// a sequence cut short by the end of text).
std::size_t utf8_length(std::string_view text, std::size_t i);

// The text as it is shown, a view of text itself when nothing in it needs
// escaping (names may be long: they are not copied for nothing). Converts
// to std::string_view; it must outlive its uses, as text must.
class ShownName {
public:
    ShownName(std::string_view text, std::string escaped, bool is_escaped)
        : text_(text), escaped_(std::move(escaped)), is_escaped_(is_escaped) {}
    std::string_view view() const { return is_escaped_ ? std::string_view(escaped_) : text_; }
    operator std::string_view() const { return view(); }

private:
    std::string_view text_;
    std::string escaped_;
    bool is_escaped_;
};

// With stream_is_terminal false, text unchanged. On a terminal, every
// control character is shown as \xHH, one escape per byte in lower-case hex:
// C0 (tab and line feed too) and DEL; U+0080 to U+009F (the C1 controls)
// encoded in UTF-8; and every byte that is not part of valid UTF-8 (so that
// an 8-bit terminal's C1 bytes are caught too). Other valid UTF-8 (é, CJK)
// is shown as it is. A backslash is shown as \x5c only where an x and two
// hex digits follow it, so that every \xHH on the screen is an escape and a
// backslash elsewhere (Windows' separator) stays as it is.
ShownName shown_name(std::string_view text, bool stream_is_terminal);

}  // namespace korvint
