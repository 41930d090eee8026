// Samples laid out as a TIFF stores them, written the plain way (one bit at
// a time) and independent of the reader: the samples a test wants back
// become the bytes of a file's strips or tiles, uncompressed or through the
// test encoders; and the plain way back, for reading what libtiff decoded.
#pragma once

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "support/tiff_builder.h"

namespace tiff_test {

using Samples = std::vector<std::uint16_t>;

// A test image: its size, depth and samples, row after row.
struct Picture {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint16_t bits = 8;
    Samples samples;
};

// How a file stores an image of this size and depth.
struct Layout {
    std::uint32_t width;
    std::uint32_t height;
    std::uint16_t bits;
    Order order = Order::little;
    std::uint16_t fill_order = 1;
    std::uint16_t predictor = 1;
    std::uint32_t rows_per_strip = 0;  // 0: no RowsPerStrip entry
    std::uint16_t compression = 1;     // 1, 5 (LZW) or 32773 (PackBits)
    std::optional<std::string> description = std::nullopt;
};

// The byte order of this machine: libtiff's order for 16-bit samples it
// takes to write or hands back decoded.
Order native_order();

// Bytes in one packed row of `width` samples of `bits` bits.
std::size_t row_bytes(std::uint32_t width, int bits);

// `row.size()` samples packed most significant bit first from a byte
// boundary (the last byte padded with zero bits); 16-bit samples in `order`.
Bytes pack_samples(const Samples& row, int bits, Order order);

// One row as a strip holds it before compression: packed, differenced for
// Predictor 2, 16-bit samples in the file's byte order.
Bytes pack_row(const Samples& row, const Layout& l);

// Rows first .. first + count - 1 of a picture, packed one after another.
Bytes pack_rows(const Picture& p, std::uint32_t first, std::uint32_t count, Order order);

// The tile of tile_width x tile_length samples whose top left sample is
// (x, y), packed row after row; samples outside the picture are zero.
Bytes pack_tile(const Picture& p, std::uint32_t x, std::uint32_t y, std::uint32_t tile_width,
                std::uint32_t tile_length, Order order);

// The reverse of pack_samples: n samples of one packed row, bit by bit.
void unpack_samples(const std::uint8_t* src, int bits, std::uint32_t n, Order order, std::uint16_t* dst);

// The image, strip by strip: rows packed, each strip compressed, then its
// stored bytes bit-reversed for FillOrder 2.
TiffBuilder layout_image(const Samples& samples, const Layout& l);

// Random samples of l.bits bits for the whole image, the first two the
// largest value and 0 (where carries and sign mistakes show).
Samples random_samples(std::mt19937& rng, const Layout& l);

// Samples of `bits` bits as --scale=bits maps them, by the rule worked out
// in floating point: v * 65535 / (2^bits - 1), rounded to nearest; 0-bit
// samples stay 0.
Samples full_range(Samples samples, int bits);

}  // namespace tiff_test
