// LZW strips: 9- to 12-bit codes, most significant bit first, Clear 256,
// EndOfInformation 257, the width growing one entry early (at 511, 1023 and
// 2047). Strings are decoded into a history of everything decoded since the
// last Clear code; a table entry is the place and length of its string
// there, so a string is copied out in one piece instead of walking the
// prefix chain byte by byte.
#include <bit>
#include <cstring>
#include <initializer_list>

#include "lzw_source.h"
#include "state.h"

namespace korvint::detail {

namespace {

constexpr const Message& kTooFew = kLzwTooFew;

// The code of width bits at strip bit position pos, whose bytes are charged.
inline int peek_code(const ReaderState& s, StripInput& in, std::uint64_t pos, int width) {
    const std::uint8_t* p = in.at(s, pos >> 3, 4);
    std::uint32_t v = (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
                      std::uint32_t{p[3]};
    return static_cast<int>((v >> (32 - static_cast<int>(pos & 7) - width)) & ((1u << width) - 1));
}

// Charges the bytes of the code at pos (a byte is taken only when the code
// needs it) and returns the code.
inline int read_code(const ReaderState& s, StripInput& in, std::uint64_t pos, int width) {
    in.take_to(s, (pos + static_cast<std::uint64_t>(width) + 7) >> 3, kTooFew);
    return peek_code(s, in, pos, width);
}

// Copies a string of len bytes that lies wholly before dst. Short strings
// are moved as whole words into the history's padding.
inline void copy_string(std::uint8_t* dst, const std::uint8_t* src, std::size_t len) {
    if (len <= 16) {
        copy_word_pair(dst, src);
    } else {
        std::memcpy(dst, src, len);
    }
}

void lzw_begin_strip(ReaderState& s, std::uint32_t offset, std::uint32_t byte_count) {
    s.input.begin(s.file, offset, byte_count, s.reverse_fill);
    LzwState& z = s.lzw;
    z.code_width = 9;
    z.code_mask = 511;
    z.bit_pos = 0;
    if (read_code(s, s.input, 0, 9) != kLzwClear) fatal_error(s, kLzwNoFirstClear);
    z.next_free = kLzwFirstFree;
    z.history_len = kLzwHistoryStart;
    z.pending_pos = kLzwHistoryStart;
    // Byte codes are strings of their own, kept at the history's start, so
    // that every code below next_free is copied the same way.
    for (int c = 0; c < 256; ++c) {
        z.history[c] = static_cast<std::uint8_t>(c);
        z.entries[c] = {static_cast<std::uint32_t>(c), 1};
    }
    // The bit position stays at the Clear code: the first request reads it
    // again, and a strip whose rows request nothing leaves it for the end.
}

void lzw_next_bytes(ReaderState& s, std::uint8_t* dst, std::size_t n) {
    LzwState& z = s.lzw;
    std::uint8_t* const hist = z.history;

    // First the rest of a string that the previous request cut.
    std::size_t pending = z.history_len - z.pending_pos;
    if (pending > 0) {
        std::size_t k = pending < n ? pending : n;
        std::memcpy(dst, hist + z.pending_pos, k);
        z.pending_pos += k;
        dst += k;
        n -= k;
        if (n == 0) return;
    }

    StripInput& in = s.input;
    LzwState::Entry* const entries = z.entries;
    std::uint64_t bit_pos = z.bit_pos;
    int width = z.code_width;
    int mask = z.code_mask;
    int next_free = z.next_free;
    std::size_t old_len = z.old_len;
    std::size_t len = z.history_len;
    std::size_t out = len;  // history position of this request's next byte

    // Codes whose four bytes lie in the loaded window and inside the budget
    // and the file are read without further tests; the budget is charged for
    // them when the request ends.
    const std::uint8_t* window = in.window;
    std::uint64_t window_start = in.win_start;
    std::uint64_t fast_end = 0;
    auto refresh_window = [&] {
        window_start = in.win_start;
        fast_end = in.fast_end();
    };
    refresh_window();
    auto next_code = [&](int w) {
        std::uint64_t byte = bit_pos >> 3;
        int c;
        if (byte >= window_start && byte + 4 <= fast_end) [[likely]] {
            std::uint32_t v;
            std::memcpy(&v, window + (byte - window_start), 4);
            if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap32(v);
            c = static_cast<int>((v << (bit_pos & 7)) >> (32 - w));
        } else {
            c = read_code(s, in, bit_pos, w);
            refresh_window();
        }
        bit_pos += static_cast<unsigned>(w);
        return c;
    };

    while (len - out < n) {
        int c = next_code(width);
        if (c == kLzwEnd) fatal_error(s, kLzwEndOfCode);
        if (c == kLzwClear) {
            std::memcpy(dst, hist + out, len - out);
            dst += len - out;
            n -= len - out;
            len = out = kLzwHistoryStart;
            width = 9;
            mask = 511;
            next_free = kLzwFirstFree;
            c = next_code(9);
            if (c == kLzwEnd) fatal_error(s, kLzwEndOfCode);
            if (c > 255) fatal_error(s, kLzwUnknownAfterClear);
            // The first code after a Clear makes no table entry.
            hist[len++] = static_cast<std::uint8_t>(c);
            old_len = 1;
            continue;
        }
        if (c > next_free) fatal_error(s, kLzwTooLarge);
        if (next_free == kLzwTableFull) fatal_error(s, kLzwOverflow);

        std::size_t old_pos = len - old_len;
        std::size_t string_len;
        if (c < next_free) [[likely]] {
            string_len = entries[c].len;
            copy_string(hist + len, hist + entries[c].pos, string_len);
        } else {
            // The code being defined: the previous string and its first byte.
            copy_string(hist + len, hist + old_pos, old_len);
            hist[len + old_len] = hist[old_pos];
            string_len = old_len + 1;
        }
        // The new entry is the previous string followed by this string's
        // first byte, which now stands right after it.
        entries[next_free] = {static_cast<std::uint32_t>(old_pos), static_cast<std::uint32_t>(old_len + 1)};
        ++next_free;
        if (next_free == mask && width < 12) {
            ++width;
            mask = (1 << width) - 1;
        }
        len += string_len;
        old_len = string_len;
    }

    std::memcpy(dst, hist + out, n);
    std::uint64_t consumed = (bit_pos + 7) >> 3;
    if (consumed > in.taken) in.taken = consumed;
    z.pending_pos = out + n;
    z.history_len = len;
    z.bit_pos = bit_pos;
    z.code_width = width;
    z.code_mask = mask;
    z.next_free = next_free;
    z.old_len = static_cast<std::uint32_t>(old_len);
}

// Reads an optional Clear code and the EndOfInformation code from bit
// position pos, the first code with the given width. Returns the message of
// the first fault, or null with pos moved past the end code.
const Message* read_end_codes(const ReaderState& s, StripInput& in, std::uint64_t& pos, int width) {
    int c = 0;
    for (int w : {width, 9}) {
        if (((pos + static_cast<unsigned>(w) + 7) >> 3) > in.readable) return &in.shortfall(kTooFew);
        c = peek_code(s, in, pos, w);
        pos += static_cast<unsigned>(w);
        if (c != kLzwClear) break;
    }
    return c == kLzwEnd ? nullptr : &kLzwNoEnd;
}

void lzw_end_strip(ReaderState& s) {
    StripInput& in = s.input;
    const LzwState& z = s.lzw;
    int width = z.code_width;
    // When the last table entry made the width grow, the end code may have
    // been written with the width before it or with the grown one; real
    // encoders do both. The narrower one is tried first.
    bool at_growth = z.next_free == (1 << (width - 1)) - 1;
    std::uint64_t end = z.bit_pos;
    const Message* fault = read_end_codes(s, in, end, at_growth ? width - 1 : width);
    if (fault != nullptr && at_growth) {
        std::uint64_t wide_end = z.bit_pos;
        if (read_end_codes(s, in, wide_end, width) == nullptr) {
            fault = nullptr;
            end = wide_end;
        }
    }
    if (fault != nullptr) fatal_error(s, *fault);
    in.take_to(s, (end + 7) >> 3, kTooFew);
    if (z.history_len != z.pending_pos) fatal_error(s, kLzwTooMany);
    if (in.bytes_left() != 0) fatal_error(s, kLzwTooMany);
}

}  // namespace

const StripSource lzw_source = {lzw_begin_strip, lzw_next_bytes, lzw_end_strip};

}  // namespace korvint::detail
