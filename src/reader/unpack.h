// Turning a strip's decoded bytes into rows of right-aligned 16-bit samples.
#pragma once

#include <cstddef>
#include <cstdint>

#include <korvint/sample_unpack.h>

namespace korvint::detail {

struct ReaderState;
struct StripSource;

// Rows narrower than 16 bits are unpacked in pieces of this many samples, a
// multiple of 8 so that every piece starts on a byte boundary whatever the
// bits per sample.
inline constexpr std::uint32_t kUnpackPiece = 8192;

// A piece's stored bytes (at most two per sample).
struct UnpackScratch {
    alignas(64) std::uint8_t bytes[kUnpackPiece * 2];
};

// Fills the width cells of row from the source's next bytes, through
// unpack_samples (korvint/sample_unpack.h) below 16 bits, mapped as `scale`
// says (16-bit samples are the full range already). Samples are
// packed most significant bit first (FillOrder 2 was undone on the stored
// bytes already); every row starts on a byte boundary and takes exactly
// (width * bits + 7) / 8 bytes, none at 0 bits (the row is then left as it
// is). 16-bit samples are left in the file's byte order: swap_sample_bytes
// brings them to the host's.
void unpack_row(ReaderState& s, std::uint16_t* row, std::size_t width, int bits, const StripSource& source,
                SampleScale scale = SampleScale::none);

// Exchanges the two bytes of every cell (of a row, or of rows back to back).
void swap_sample_bytes(std::uint16_t* row, std::size_t width);

// Horizontal differencing undone: cell i becomes (cell i + cell i - 1) & mask
// for i from 1; cell 0 keeps its value.
void undo_differencing(std::uint16_t* row, std::uint32_t width, std::uint16_t mask);

}  // namespace korvint::detail
