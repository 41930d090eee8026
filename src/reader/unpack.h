// Turning a strip's decoded bytes into rows of right-aligned 16-bit samples.
#pragma once

#include <cstddef>
#include <cstdint>

#include "state.h"

namespace korvint::detail {

// Fills the width cells of row from the source's next bytes. Samples are
// packed most significant bit first (FillOrder 2 was undone on the stored
// bytes already); every row starts on a byte boundary and takes exactly
// (width * bits + 7) / 8 bytes, none at 0 bits (the row is then left as it
// is: zero, as allocated). 16-bit samples are left in
// the file's byte order: swap_sample_bytes brings them to the host's.
void unpack_row(std::uint16_t* row, std::size_t width, int bits, const StripSource& source);

// Exchanges the two bytes of every cell (of a row, or of rows back to back).
void swap_sample_bytes(std::uint16_t* row, std::size_t width);

// Horizontal differencing undone: cell i becomes (cell i + cell i - 1) & mask
// for i from 1; cell 0 keeps its value.
void undo_differencing(std::uint16_t* row, std::uint32_t width, std::uint16_t mask);

}  // namespace korvint::detail
