// The PackBits decoder's state, kept in ReaderState between requests of one
// strip.
#pragma once

#include <cstdint>

namespace korvint::detail {

struct PackBitsState {
    // run > 0: literal bytes still to take from the strip; run < 0: copies
    // of value still to deliver; 0: a header comes next.
    std::int32_t run = 0;
    std::int32_t value = 0;  // 0..255
};

}  // namespace korvint::detail
