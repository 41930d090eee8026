// Packed samples to 16-bit cells: the kernels the reader unpacks its rows
// with, for any other code that holds packed rows (the lenient reader).
//
// Contract: a pure function, callable from any thread. In: n samples of
// `bits` bits (1 to 16) packed most significant bit first from the first
// bit of `bytes`, which holds (n * bits + 7) / 8 bytes: nothing past them is
// read. 16-bit samples are two bytes each in byte order `order`; for fewer
// bits `order` is not used. Out: n cells, each sample right-aligned in host
// order. `bytes` and `cells` must not overlap. Bits outside 1 to 16 throw
// std::invalid_argument.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

namespace korvint {

void unpack_samples(const std::uint8_t* bytes, std::size_t n, int bits, std::uint16_t* cells, std::endian order);

}  // namespace korvint
