#include "strip_input.h"

#include <algorithm>
#include <cstring>

#include "error_detail.h"
#include "messages.h"
#include "state.h"

namespace korvint::detail {

namespace {

constexpr std::uint8_t reversed_byte(std::uint8_t b) {
    std::uint8_t r = 0;
    for (int i = 0; i < 8; ++i) r = static_cast<std::uint8_t>(r | (((b >> i) & 1u) << (7 - i)));
    return r;
}

struct ReverseTable {
    std::uint8_t v[256];
    constexpr ReverseTable() : v() {
        for (int i = 0; i < 256; ++i) v[i] = reversed_byte(static_cast<std::uint8_t>(i));
    }
};
constexpr ReverseTable kReverse;

}  // namespace

void StripInput::begin(ImageFile& f, std::uint64_t strip_offset, std::uint32_t strip_byte_count, bool reverse) {
    file = &f;
    offset = strip_offset;
    byte_count = strip_byte_count;
    taken = 0;
    std::uint64_t in_file = f.size() > offset ? f.size() - offset : 0;
    readable = std::min<std::uint64_t>(byte_count, in_file);
    reverse_bits = reverse;
    win_start = 0;
    win_len = 0;
}

const std::uint8_t* StripInput::load(const ReaderState& s, std::uint64_t pos) {
    win_start = pos;
    win_len = 0;
    if (pos < readable) {
        std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kWindow, readable - pos));
        win_len = file->read_at(offset + pos, window, want);
        if (win_len < want) read_failed(s);
        if (reverse_bits)
            for (std::size_t i = 0; i < win_len; ++i) window[i] = kReverse.v[window[i]];
    }
    std::memset(window + win_len, 0, kPadding);
    return window;
}

void StripInput::copy_out(const ReaderState& s, std::uint64_t pos, std::uint8_t* dst, std::size_t n) {
    // A large run that the window does not hold goes straight from the file
    // to its destination, without passing through the window.
    if (n >= kDirect && (pos < win_start || pos >= win_start + win_len)) {
        std::size_t got = file->read_at(offset + pos, dst, n);
        if (got < n) read_failed(s);
        if (reverse_bits)
            for (std::size_t i = 0; i < n; ++i) dst[i] = kReverse.v[dst[i]];
        return;
    }
    while (n > 0) {
        std::size_t part = std::min(n, kWindow);
        const std::uint8_t* src = at(s, pos, part);
        std::memcpy(dst, src, part);
        dst += part;
        pos += part;
        n -= part;
    }
}

Id StripInput::shortfall(Id too_few) const {
    // Bytes are taken in order, so the first one missing decides: beyond the
    // budget first, or past the end of the file first.
    return readable == byte_count ? too_few : Id::unexpected_eof;
}

void StripInput::fail_at(const ReaderState& s, Id too_few) const { fatal_error(s, shortfall(too_few)); }

void StripInput::read_failed(const ReaderState& s) const {
    if (file->error() != 0) fatal_read_error(s);
    // The file shrank while it was read: its missing bytes are not there,
    // and it ends where it ends now, not where it ended when opened.
    if (!s.in_strip) fatal_error(s, Id::unexpected_eof);
    fatal_error(s, Id::unexpected_eof, strip_eof_detail(s, file->size_now()));
}

}  // namespace korvint::detail
