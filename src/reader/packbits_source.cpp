// PackBits strips. Runs are decoded lazily: a header is read only when a
// byte is requested and no run is in progress, so nothing is read ahead and
// a run may continue from one row into the next.
#include <algorithm>
#include <cstring>

#include "state.h"

namespace korvint::detail {

namespace {

constexpr const char* kTooFew = "MPB too few codes.";

// Takes the next stored byte under the budget.
std::uint8_t packbits_fetch(StripInput& in) {
    std::uint64_t pos = in.taken;
    in.take_to(pos + 1, kTooFew);
    return *in.at(pos, 1);
}

void packbits_begin_strip(std::uint32_t offset, std::uint32_t byte_count) {
    ReaderState& s = reader_state();
    s.input.begin(s.file, offset, byte_count, s.reverse_fill);
    s.packbits_run = 0;
}

void packbits_next_bytes(std::uint8_t* dst, std::size_t n) {
    ReaderState& s = reader_state();
    StripInput& in = s.input;
    std::int32_t run = s.packbits_run;
    while (n > 0) {
        if (run == 0) {
            // Header: 0..127 literal of h + 1 bytes, 129..255 repeat of
            // 257 - h copies, 128 no operation (costs one byte of the budget).
            int h;
            do {
                h = packbits_fetch(in);
            } while (h == 128);
            if (h > 128) {
                run = h - 256;
                s.packbits_value = packbits_fetch(in);
                *dst++ = static_cast<std::uint8_t>(s.packbits_value);
            } else {
                run = h;
                *dst++ = packbits_fetch(in);
            }
            --n;
        } else if (run > 0) {
            std::size_t k = std::min<std::size_t>(static_cast<std::size_t>(run), n);
            std::uint64_t pos = in.taken;
            in.take_to(pos + k, kTooFew);
            in.copy_out(pos, dst, k);
            run -= static_cast<std::int32_t>(k);
            dst += k;
            n -= k;
        } else {
            std::size_t k = std::min<std::size_t>(static_cast<std::size_t>(-run), n);
            std::memset(dst, s.packbits_value, k);
            run += static_cast<std::int32_t>(k);
            dst += k;
            n -= k;
        }
    }
    s.packbits_run = run;
}

void packbits_end_strip() {
    ReaderState& s = reader_state();
    if (s.packbits_run != 0) fatal_error("MPB too many codes.");
    if (s.input.bytes_left() != 0) fatal_error("MPB too many codes.");
}

}  // namespace

const StripSource packbits_source = {packbits_begin_strip, packbits_next_bytes, packbits_end_strip};

}  // namespace korvint::detail
