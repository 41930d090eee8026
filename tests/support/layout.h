// Samples laid out as a TIFF stores them, written the plain way (one bit at
// a time) and independent of the reader: the samples a test wants back
// become the bytes of a file's strips, uncompressed or through the test
// encoders.
#pragma once

#include <cstdint>
#include <random>
#include <vector>

#include "support/tiff_builder.h"

namespace tiff_test {

using Samples = std::vector<std::uint16_t>;

struct Layout {
    std::uint32_t width;
    std::uint32_t height;
    std::uint16_t bits;
    Order order = Order::little;
    std::uint16_t fill_order = 1;
    std::uint16_t predictor = 1;
    std::uint32_t rows_per_strip = 0;  // 0: no RowsPerStrip entry
    std::uint16_t compression = 1;     // 1, 5 (LZW) or 32773 (PackBits)
};

// One row as a strip holds it before compression: packed most significant
// bit first from a byte boundary, differenced for Predictor 2, 16-bit
// samples in the file's byte order.
Bytes pack_row(const Samples& row, const Layout& l);

// The image, strip by strip: rows packed, each strip compressed, then its
// stored bytes bit-reversed for FillOrder 2.
TiffBuilder layout_image(const Samples& samples, const Layout& l);

// Random samples of l.bits bits for the whole image, the first two the
// largest value and 0 (where carries and sign mistakes show).
Samples random_samples(std::mt19937& rng, const Layout& l);

}  // namespace tiff_test
