// Packed samples to 16-bit cells: the kernels the reader unpacks its rows
// with, for any other code that holds packed rows (the lenient reader).
//
// Contract: pure functions, callable from any thread. In: n samples of
// `bits` bits (1 to 16) packed most significant bit first from the first
// bit of `bytes`, which holds (n * bits + 7) / 8 bytes: nothing past them is
// read. 16-bit samples are two bytes each in byte order `order`; for fewer
// bits `order` is not used. Out: n cells in host order, each sample
// right-aligned (SampleScale::none) or mapped to the full 16-bit range
// (SampleScale::bits). `bytes` and `cells` must not overlap. Bits outside 1
// to 16 throw std::invalid_argument.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

namespace korvint {

// What a B-bit sample v becomes in its cell: v itself, or v * 65535 /
// (2^B - 1) rounded to the nearest integer, so that 0 stays 0 and the
// largest B-bit value becomes 65535 (8 bits: v * 257; 1 bit: 0 or 65535;
// 16 bits: v). Samples of 0 bits have no range to map: they stay 0.
enum class SampleScale : std::uint8_t { none, bits };

void unpack_samples(const std::uint8_t* bytes, std::size_t n, int bits, std::uint16_t* cells, std::endian order,
                    SampleScale scale = SampleScale::none);

// Cells already unpacked, each holding a sample of `bits` bits (1 to 16;
// higher bits must be 0), mapped in place as SampleScale::bits maps them:
// for samples that only become themselves after unpacking (horizontal
// differencing). Bits outside 1 to 16 throw std::invalid_argument.
void scale_cells(std::uint16_t* cells, std::size_t n, int bits);

}  // namespace korvint
