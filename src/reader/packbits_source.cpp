// PackBits strips. Runs are decoded lazily: a header is read only when a
// byte is requested and no run is in progress, so nothing is read ahead and
// a run may continue from one row into the next.
#include <algorithm>
#include <cstring>

#include "packbits_state.h"
#include "state.h"

namespace korvint::detail {

namespace {

constexpr Id kTooFew = Id::mpb_too_few;

// Takes the next stored byte under the budget.
std::uint8_t packbits_fetch(const ReaderState& s, StripInput& in) {
    std::uint64_t pos = in.taken;
    in.take_to(s, pos + 1, kTooFew);
    return *in.at(s, pos, 1);
}

void packbits_begin_strip(ReaderState& s, std::uint64_t offset, std::uint32_t byte_count) {
    s.input.begin(s.file, offset, byte_count, s.reverse_fill);
    s.packbits.run = 0;
}

void packbits_next_bytes(ReaderState& s, std::uint8_t* dst, std::size_t n) {
    StripInput& in = s.input;
    PackBitsState& p = s.packbits;
    std::int32_t run = p.run;

    // Bytes that lie in the loaded window and inside the budget and the
    // file are taken without further tests; the budget is charged for them
    // as it goes (in.taken is the next byte to take).
    std::uint64_t pos = in.taken;
    const std::uint8_t* window = in.window;
    std::uint64_t window_start = 0;
    std::uint64_t fast_end = 0;
    auto refresh = [&] {
        window_start = in.win_start;
        fast_end = in.fast_end();
    };
    refresh();
    auto fetch = [&]() -> std::uint8_t {
        if (pos >= window_start && pos < fast_end) [[likely]]
            return window[pos++ - window_start];
        in.taken = pos;
        std::uint8_t b = packbits_fetch(s, in);
        pos = in.taken;
        refresh();
        return b;
    };
    // Copies k stored bytes to `to`, where room >= k bytes may be written.
    // Short runs, the common case, move as two words when there is room.
    auto copy = [&](std::uint8_t* to, std::size_t k, std::size_t room) {
        if (pos >= window_start && pos + k <= fast_end) [[likely]] {
            const std::uint8_t* from = window + (pos - window_start);
            if (k <= 16 && room >= 16) {
                copy_word_pair(to, from);
            } else {
                std::memcpy(to, from, k);
            }
            pos += k;
            return;
        }
        in.taken = pos;
        in.take_to(s, pos + k, kTooFew);
        in.copy_out(s, pos, to, k);
        pos += k;
        refresh();
    };
    auto fill = [](std::uint8_t* to, std::uint8_t value, std::size_t k, std::size_t room) {
        if (k <= 16 && room >= 16) {
            std::uint64_t word = 0x0101010101010101ull * value;
            std::memcpy(to, &word, 8);
            std::memcpy(to + 8, &word, 8);
        } else {
            std::memset(to, value, k);
        }
    };

    // run > 0: literal bytes still to take; run < 0: copies of the repeat
    // value still to deliver. A literal's bytes are taken only as they are
    // delivered; a repeat's value is taken with its header.
    while (n > 0) {
        if (run == 0) {
            // Header: 0..127 literal of h + 1 bytes, 129..255 repeat of
            // 257 - h copies, 128 no operation (costs one byte of the budget).
            int h;
            do {
                h = fetch();
            } while (h == 128);
            if (h > 128) {
                p.value = fetch();
                run = h - 257;
            } else {
                run = h + 1;
            }
        }
        if (run > 0) {
            std::size_t k = std::min<std::size_t>(static_cast<std::size_t>(run), n);
            copy(dst, k, n);
            run -= static_cast<std::int32_t>(k);
            dst += k;
            n -= k;
        } else {
            std::size_t k = std::min<std::size_t>(static_cast<std::size_t>(-run), n);
            fill(dst, static_cast<std::uint8_t>(p.value), k, n);
            run += static_cast<std::int32_t>(k);
            dst += k;
            n -= k;
        }
    }
    in.taken = pos;
    p.run = run;
}

void packbits_end_strip(ReaderState& s) {
    if (s.packbits.run != 0) fatal_error(s, Id::mpb_too_many);
    if (s.input.bytes_left() != 0) fatal_error(s, Id::mpb_too_many);
}

}  // namespace

const StripSource packbits_source = {packbits_begin_strip, packbits_next_bytes, packbits_end_strip};

}  // namespace korvint::detail
