// LZW strips: 9- to 12-bit codes, most significant bit first, Clear 256,
// EndOfInformation 257, the width growing one entry early (at 511, 1023 and
// 2047). Strings are decoded into a history of everything decoded since the
// last Clear code; a table entry is the place and length of its string
// there, so a string is copied out in one piece instead of walking the
// prefix chain byte by byte. Away from the strip's last bytes, codes are
// taken several at a time from one load of the stored bytes, and one loop
// per code width handles every data code; only Clear, EndOfInformation,
// faults and the strip's last few bytes take the path that reads and
// charges each code on its own.
#include <bit>
#include <cstring>
#include <initializer_list>
#include <optional>

#include "lzw_state.h"
#include "state.h"

namespace korvint::detail {

namespace {

constexpr Id kTooFew = Id::lzw_too_few;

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

// Copies a string of len bytes that lies wholly before dst in 16-byte
// pieces. A piece may read bytes this copy has just written, but only past
// the string's end, and whatever lands past dst + len (in the history's
// slack) is overwritten by the strings that follow.
inline void copy_string(std::uint8_t* dst, const std::uint8_t* src, std::size_t len) {
    for (std::size_t i = 0; i < len; i += 16) copy_word_pair(dst + i, src + i);
}

inline std::uint64_t load_be64(const std::uint8_t* p) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
    return v;
}

void lzw_begin_strip(ReaderState& s, std::uint64_t offset, std::uint32_t byte_count) {
    s.input.begin(s.file, offset, byte_count, s.reverse_fill);
    LzwState& z = s.lzw;
    z.code_width = 9;
    z.code_mask = 511;
    z.bit_pos = 0;
    if (read_code(s, s.input, 0, 9) != kLzwClear) fatal_error(s, Id::lzw_no_first_clear);
    z.next_free = kLzwFirstFree;
    z.history_len = kLzwHistoryStart;
    z.pending_pos = kLzwHistoryStart;
    // Byte codes are strings of their own, kept at the history's start, so
    // that every code below next_free is copied the same way.
    for (int c = 0; c < 256; ++c) {
        z.history[c] = static_cast<std::uint8_t>(c);
        z.entries[c] = {static_cast<std::uint32_t>(c), 1};
    }
    // Clear and EndOfInformation have empty strings: the test for a known
    // string's length sends them off the common path.
    z.entries[kLzwClear] = {0, 0};
    z.entries[kLzwEnd] = {0, 0};
    // The bit position stays at the Clear code: the first request reads it
    // again, and a strip whose rows request nothing leaves it for the end.
}

// The next table code at which something happens: the width grows, or the
// table is full (and only Clear or the end may follow).
inline std::size_t event_for(std::size_t next_free, unsigned width) {
    return next_free == kLzwTableFull ? kLzwTableFull + 1 : width < 12 ? (std::size_t{1} << width) - 1 : kLzwTableFull;
}

// Where the code reader stands: the address of the next unread bit, in bits
// (the window byte's address times 8, plus the bit within it), which saves
// a register in the decoding loop. While at is below fast_end, the eight
// bytes there lie in the window and inside both the budget and the file, so
// a code is taken from them without other tests (the budget is charged for
// them when the request ends). Elsewhere (the strip's last bytes, a window's
// end) and while the table is full, every code is read on its own and
// charged as it is read. Passed by value so that it stays in registers.
struct BitCursor {
    std::uintptr_t at;
    std::uintptr_t fast_end;  // 0 when no code may be read the fast way
};

inline std::uintptr_t bit_address(const StripInput& in) { return reinterpret_cast<std::uintptr_t>(in.window) * 8; }

inline std::uint64_t strip_bit_position(const StripInput& in, BitCursor b) {
    return in.win_start * 8 + (b.at - bit_address(in));
}

// A cursor at strip bit position pos, which the window holds (the read of
// the code before it loaded it).
inline BitCursor cursor_at(const StripInput& in, std::uint64_t pos) {
    const std::uint64_t end = in.fast_end();
    const std::uintptr_t base = bit_address(in);
    return {base + (pos - in.win_start * 8), end >= in.win_start + 8 ? base + (end - in.win_start - 7) * 8 : 0};
}

// The eight bytes at the cursor, its first unread bit at the top: room for
// four codes. Only when b.at < b.fast_end.
inline std::uint64_t fast_bits(BitCursor b) {
    return load_be64(reinterpret_cast<const std::uint8_t*>(b.at >> 3)) << (b.at & 7);
}

// The code of width w at the cursor, when b.at < b.fast_end.
inline std::size_t fast_code(BitCursor& b, unsigned w) {
    const std::uint64_t v = fast_bits(b);
    b.at += w;
    return static_cast<std::size_t>(v >> (64 - w));
}

struct CodeAt {
    std::size_t code;
    BitCursor next;
};

// The code of width w at the cursor, read on its own and charged.
CodeAt single_code(const ReaderState& s, StripInput& in, BitCursor b, unsigned w) {
    const std::uint64_t pos = strip_bit_position(in, b);
    const int c = read_code(s, in, pos, static_cast<int>(w));
    return {static_cast<std::size_t>(c), cursor_at(in, pos + w)};
}

// The decoder's working state inside one request.
struct Run {
    BitCursor b;
    std::size_t len;        // history length
    std::size_t old_len;    // length of the previous code's string
    std::size_t next_free;  // 258..4096
    std::size_t event;      // event_for(next_free, width)
    unsigned width;         // 9..12
};

// Decodes codes of width W read the fast way while they are data codes (a
// known string, or the code being defined) and the history is shorter than
// stop. Returns true with the first other code (Clear, EndOfInformation,
// too large) read into c and the cursor past it; false when the history
// reached stop, the cursor left the fast region or the width changed (the
// table entry that makes it grow is made here). One copy per width, so that
// the width and the growth point are constants and the few variables left
// all live in registers.
template <unsigned W>
[[gnu::noinline]] bool run_width(Run& r, LzwState::Entry* entries, std::uint8_t* hist, std::size_t stop, std::size_t& c) {
    constexpr std::size_t kEvent = W < 12 ? (std::size_t{1} << W) - 1 : kLzwTableFull;
    BitCursor b = r.b;
    std::size_t len = r.len;
    std::size_t old_len = r.old_len;
    std::size_t next_free = r.next_free;
    enum Step { next, other, grown };
    // One code: its string appended to the history and its table entry made.
    auto step = [&](std::size_t code) {
        b.at += W;
        const std::size_t old_pos = len - old_len;
        std::size_t string_len;
        if (code < next_free) [[likely]] {
            const LzwState::Entry e = entries[code];
            string_len = e.len;
            if (string_len - 1 < 16) [[likely]] {
                // The common case: a known string of 1 to 16 bytes, in one
                // 16-byte move.
                copy_word_pair(hist + len, hist + e.pos);
            } else if (string_len != 0) {
                copy_string(hist + len, hist + e.pos, string_len);
            } else {
                c = code;  // Clear or EndOfInformation
                return other;
            }
        } else if (code == next_free) {
            // The code being defined: the previous string and its first byte.
            copy_string(hist + len, hist + old_pos, old_len);
            hist[len + old_len] = hist[old_pos];
            string_len = old_len + 1;
        } else {
            c = code;
            return other;
        }
        // The new entry is the previous string followed by this string's
        // first byte, which now stands right after it.
        entries[next_free] = {static_cast<std::uint32_t>(old_pos), static_cast<std::uint32_t>(old_len + 1)};
        old_len = string_len;
        len += string_len;
        if (++next_free == kEvent) [[unlikely]] {
            if constexpr (W < 12) {
                r.width = W + 1;
            } else {
                b.fast_end = 0;  // the table is full
            }
            r.event = event_for(next_free, r.width);
            return grown;
        }
        return next;
    };
    // Four codes fit in the 57 or more bits of one load; each is taken only
    // when the history still needs bytes.
    Step st = next;
    while (len < stop && b.at < b.fast_end) {
        std::uint64_t v = fast_bits(b);
        if ((st = step(v >> (64 - W))) != next || len >= stop) break;
        v <<= W;
        if ((st = step(v >> (64 - W))) != next || len >= stop) break;
        v <<= W;
        if ((st = step(v >> (64 - W))) != next || len >= stop) break;
        v <<= W;
        if ((st = step(v >> (64 - W))) != next) break;
    }
    r.b = b;
    r.len = len;
    r.old_len = old_len;
    r.next_free = next_free;
    return st == other;
}

bool run_common(Run& r, LzwState::Entry* entries, std::uint8_t* hist, std::size_t stop, std::size_t& c) {
    switch (r.width) {
        case 9: return run_width<9>(r, entries, hist, stop, c);
        case 10: return run_width<10>(r, entries, hist, stop, c);
        case 11: return run_width<11>(r, entries, hist, stop, c);
        default: return run_width<12>(r, entries, hist, stop, c);
    }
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
    Run r;
    r.width = static_cast<unsigned>(z.code_width);
    r.next_free = static_cast<std::size_t>(z.next_free);
    r.event = event_for(r.next_free, r.width);
    r.old_len = z.old_len;
    r.len = z.history_len;
    r.b = cursor_at(in, z.bit_pos);
    if (r.next_free == kLzwTableFull) r.b.fast_end = 0;
    // The request's history span: the next byte to deliver, and where it ends.
    std::size_t out = r.len;
    std::size_t stop = out + n;

    auto next_code = [&](unsigned w) {
        if (r.b.at < r.b.fast_end) return fast_code(r.b, w);
        const CodeAt a = single_code(s, in, r.b, w);
        r.b = a.next;
        if (r.next_free == kLzwTableFull) r.b.fast_end = 0;
        return a.code;
    };

    while (r.len < stop) {
        std::size_t c;
        if (r.b.at < r.b.fast_end) {
            if (!run_common(r, entries, hist, stop, c)) continue;
        } else {
            c = next_code(r.width);
        }
        std::size_t& len = r.len;
        std::size_t& old_len = r.old_len;
        std::size_t& next_free = r.next_free;

        // Everything else, with the checks in their order.
        if (c == kLzwEnd) fatal_error(s, Id::lzw_end_of_code);
        if (c == kLzwClear) {
            std::memcpy(dst, hist + out, len - out);
            dst += len - out;
            n -= len - out;
            len = out = kLzwHistoryStart;
            stop = out + n;
            r.width = 9;
            next_free = kLzwFirstFree;
            r.event = event_for(next_free, r.width);
            r.b = cursor_at(in, strip_bit_position(in, r.b));  // fast reads are allowed again
            c = next_code(9);
            if (c == kLzwEnd) fatal_error(s, Id::lzw_end_of_code);
            if (c > 255) fatal_error(s, Id::lzw_unknown_after_clear);
            // The first code after a Clear makes no table entry.
            hist[len++] = static_cast<std::uint8_t>(c);
            old_len = 1;
            continue;
        }
        if (c > next_free) fatal_error(s, Id::lzw_too_large);
        if (next_free == kLzwTableFull) fatal_error(s, Id::lzw_overflow);

        std::size_t old_pos = len - old_len;
        std::size_t string_len;
        if (c < next_free) {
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
        len += string_len;
        old_len = string_len;
        if (++next_free == r.event) {
            if (next_free < kLzwTableFull) {
                ++r.width;
            } else {
                r.b.fast_end = 0;
            }
            r.event = event_for(next_free, r.width);
        }
    }

    std::memcpy(dst, hist + out, n);
    const std::uint64_t bit_pos = strip_bit_position(in, r.b);
    const std::uint64_t consumed = (bit_pos + 7) >> 3;
    if (consumed > in.taken) in.taken = consumed;
    z.pending_pos = out + n;
    z.history_len = r.len;
    z.bit_pos = bit_pos;
    z.code_width = static_cast<int>(r.width);
    z.code_mask = (1 << r.width) - 1;
    z.next_free = static_cast<int>(r.next_free);
    z.old_len = static_cast<std::uint32_t>(r.old_len);
}

// Reads an optional Clear code and the EndOfInformation code from bit
// position pos, the first code with the given width. Returns the message of
// the first fault, or none with pos moved past the end code.
std::optional<Id> read_end_codes(const ReaderState& s, StripInput& in, std::uint64_t& pos, int width) {
    int c = 0;
    for (int w : {width, 9}) {
        if (((pos + static_cast<unsigned>(w) + 7) >> 3) > in.readable) return in.shortfall(kTooFew);
        c = peek_code(s, in, pos, w);
        pos += static_cast<unsigned>(w);
        if (c != kLzwClear) break;
    }
    if (c == kLzwEnd) return std::nullopt;
    return Id::lzw_no_end;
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
    std::optional<Id> fault = read_end_codes(s, in, end, at_growth ? width - 1 : width);
    if (fault && at_growth) {
        std::uint64_t wide_end = z.bit_pos;
        if (!read_end_codes(s, in, wide_end, width)) {
            fault.reset();
            end = wide_end;
        }
    }
    if (fault) fatal_error(s, *fault);
    in.take_to(s, (end + 7) >> 3, kTooFew);
    if (z.history_len != z.pending_pos) fatal_error(s, Id::lzw_too_many);
    if (in.bytes_left() != 0) fatal_error(s, Id::lzw_too_many);
}

}  // namespace

const StripSource lzw_source = {lzw_begin_strip, lzw_next_bytes, lzw_end_strip};

}  // namespace korvint::detail
