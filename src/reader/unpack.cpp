#include "unpack.h"

#include <korvint/sample_unpack.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <stdexcept>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "state.h"

namespace korvint::detail {

namespace {

// How a kernel turns a sample into its cell: one of these, chosen once per
// piece, so that the loops have no test in them.
struct Keep {
    constexpr std::uint16_t operator()(std::uint32_t v) const { return static_cast<std::uint16_t>(v); }
};
// Depths that divide 16 map exactly by a product (8 bits: 257).
struct Times {
    std::uint32_t k;
    constexpr std::uint16_t operator()(std::uint32_t v) const { return static_cast<std::uint16_t>(v * k); }
};
struct Lookup {
    const std::uint16_t* table;
    constexpr std::uint16_t operator()(std::uint32_t v) const { return table[v]; }
};
// 13 to 16 bits, whose tables would be too large to stay in cache: v * k
// / 2^32 rounded, with k = 65535 * 2^32 / (2^B - 1) rounded. k is off by
// at most 1/2, so the product is off by at most 2^-18 below 2^15, while
// v * 65535 / (2^B - 1) lies at least 1/(2 (2^B - 1)) > 2^-16 away from
// any half (2^B - 1 is odd): the rounding always lands where the exact
// quotient's does. (16 bits: k = 2^32, v itself.)
struct Scaled {
    std::uint64_t k;
    constexpr std::uint16_t operator()(std::uint32_t v) const {
        return static_cast<std::uint16_t>((v * k + (std::uint64_t{1} << 31)) >> 32);
    }
};

constexpr std::uint64_t scale_factor(int bits) {
    const std::uint64_t top = (std::uint64_t{1} << bits) - 1;
    return ((std::uint64_t{65535} << 32) + top / 2) / top;
}

// The rule itself, v * 65535 / (2^B - 1) rounded to nearest, in integers.
constexpr std::uint16_t full_range(std::uint32_t v, int bits) {
    const std::uint64_t top = (std::uint64_t{1} << bits) - 1;
    return static_cast<std::uint16_t>((2 * std::uint64_t{v} * 65535 + top) / (2 * top));
}

// One table of 2^B cells for every depth B from 1 to 12, back to back
// (16 KiB in all): depth B's starts at 2^B - 2.
struct ScaleTables {
    static constexpr std::size_t kCells = (std::size_t{1} << 13) - 2;
    std::uint16_t v[kCells];
    constexpr ScaleTables() : v() {
        for (int bits = 1; bits <= 12; ++bits)
            for (std::uint32_t x = 0; x < (1u << bits); ++x) v[(1u << bits) - 2 + x] = full_range(x, bits);
    }
    constexpr const std::uint16_t* of(int bits) const { return v + (std::size_t{1} << bits) - 2; }
};
constexpr ScaleTables kScaleTables;
static_assert(kScaleTables.of(8)[255] == 65535 && kScaleTables.of(8)[1] == 257 && kScaleTables.of(12)[1] == 16);
static_assert(Scaled{scale_factor(16)}(65535) == 65535 && Scaled{scale_factor(13)}(8191) == 65535);

// The cells and the scratch bytes never overlap; saying so lets the compiler
// keep loads ahead of stores (the scratch is part of the reader's state, so
// it could not tell by itself).
template <class Map>
void widen_bytes(std::uint16_t* __restrict cells, const std::uint8_t* __restrict bytes, std::uint32_t n, Map map) {
    for (std::uint32_t i = 0; i < n; ++i) cells[i] = map(bytes[i]);
}

// Each byte of a 1-bit row spreads into eight cells, looked up whole: 0 or
// `one` each.
struct OneBitCells {
    std::uint16_t v[256][8];
    constexpr explicit OneBitCells(std::uint16_t one) : v() {
        for (int b = 0; b < 256; ++b)
            for (int k = 0; k < 8; ++k) v[b][k] = static_cast<std::uint16_t>(((b >> (7 - k)) & 1) * one);
    }
};
constexpr OneBitCells kOneBit(1);
constexpr OneBitCells kOneBitFull(65535);

void unpack_1bit(std::uint16_t* __restrict cells, const std::uint8_t* __restrict bytes, std::uint32_t n,
                 const OneBitCells& spread) {
    std::uint32_t whole = n / 8;
    for (std::uint32_t i = 0; i < whole; ++i) std::memcpy(cells + 8 * i, spread.v[bytes[i]], 16);
    for (std::uint32_t j = whole * 8; j < n; ++j) cells[j] = spread.v[bytes[whole]][j % 8];
}

template <class Map>
void unpack_4bit(std::uint16_t* __restrict cells, const std::uint8_t* __restrict bytes, std::uint32_t n, Map map) {
    for (std::uint32_t j = 0; j + 1 < n; j += 2) {
        cells[j] = map(bytes[j / 2] >> 4);
        cells[j + 1] = map(bytes[j / 2] & 0x0Fu);
    }
    if (n % 2) cells[n - 1] = map(bytes[n / 2] >> 4);
}

std::uint64_t load_be64(const std::uint8_t* p) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
    return v;
}

// Four samples from each six bytes, loaded eight at a time: each group
// reads the next group's first two bytes too, so the caller keeps two bytes
// after the last group.
template <class Map>
void unpack_12bit(std::uint16_t* __restrict cells, const std::uint8_t* __restrict bytes, std::uint32_t groups,
                  Map map) {
    for (; groups > 0; --groups, bytes += 6, cells += 4) {
        std::uint64_t v = load_be64(bytes);
        cells[0] = map(static_cast<std::uint32_t>(v >> 52));
        cells[1] = map(static_cast<std::uint32_t>(v >> 40) & 0xFFF);
        cells[2] = map(static_cast<std::uint32_t>(v >> 28) & 0xFFF);
        cells[3] = map(static_cast<std::uint32_t>(v >> 16) & 0xFFF);
    }
}

// Any width from 1 to 15: a 64-bit accumulator fed a byte at a time.
template <class Map>
void unpack_bits(std::uint16_t* __restrict cells, const std::uint8_t* __restrict bytes, std::uint32_t n, int bits,
                 Map map) {
    std::uint64_t acc = 0;
    int have = 0;
    const std::uint32_t mask = (1u << bits) - 1;
    for (std::uint32_t j = 0; j < n; ++j) {
        while (have < bits) {
            acc = (acc << 8) | *bytes++;
            have += 8;
        }
        have -= bits;
        cells[j] = map(static_cast<std::uint32_t>(acc >> have) & mask);
    }
}

template <class Map>
void unpack_12bit_piece(std::uint16_t* cells, const std::uint8_t* bytes, std::uint32_t n, Map map) {
    // The last two to five samples (or the only one) the plain way, so that
    // no load reaches past the samples' bytes.
    const std::uint32_t fast = n >= 2 ? (n - 2) / 4 * 4 : 0;
    unpack_12bit(cells, bytes, fast / 4, map);
    unpack_bits(cells + fast, bytes + fast / 2 * 3, n - fast, 12, map);
}

// n samples of 1 to 15 bits, n below 2^32.
void unpack_piece(std::uint16_t* cells, const std::uint8_t* bytes, std::uint32_t n, int bits) {
    switch (bits) {
        case 8: widen_bytes(cells, bytes, n, Keep{}); break;
        case 1: unpack_1bit(cells, bytes, n, kOneBit); break;
        case 4: unpack_4bit(cells, bytes, n, Keep{}); break;
        case 12: unpack_12bit_piece(cells, bytes, n, Keep{}); break;
        default: unpack_bits(cells, bytes, n, bits, Keep{}); break;
    }
}

// The same, each sample mapped to the full 16-bit range.
void unpack_piece_scaled(std::uint16_t* cells, const std::uint8_t* bytes, std::uint32_t n, int bits) {
    switch (bits) {
        case 8: widen_bytes(cells, bytes, n, Times{257}); break;
        case 1: unpack_1bit(cells, bytes, n, kOneBitFull); break;
        case 4: unpack_4bit(cells, bytes, n, Lookup{kScaleTables.of(4)}); break;
        case 12: unpack_12bit_piece(cells, bytes, n, Lookup{kScaleTables.of(12)}); break;
        default:
            if (bits <= 12)
                unpack_bits(cells, bytes, n, bits, Lookup{kScaleTables.of(bits)});
            else
                unpack_bits(cells, bytes, n, bits, Scaled{scale_factor(bits)});
            break;
    }
}

// unpack_samples hands the kernels this many samples at a time: they count
// in 32 bits, and every piece starts on a byte boundary (a multiple of 8).
constexpr std::size_t kKernelPiece = std::size_t{1} << 16;

}  // namespace

void unpack_row(ReaderState& s, std::uint16_t* row, std::size_t width, int bits, const StripSource& source,
                SampleScale scale) {
    if (bits == 0) return;
    if (bits == 16) {
        source.next_bytes(s, reinterpret_cast<std::uint8_t*>(row), width * 2);
        return;
    }
    std::uint8_t* const scratch = s.scratch.bytes;
    for (std::size_t done = 0; done < width; done += kUnpackPiece) {
        auto n = static_cast<std::uint32_t>(std::min<std::size_t>(kUnpackPiece, width - done));
        std::size_t nbytes = (std::size_t{n} * static_cast<unsigned>(bits) + 7) / 8;
        source.next_bytes(s, scratch, nbytes);
        unpack_samples(scratch, n, bits, row + done, std::endian::big, scale);
    }
}

void swap_sample_bytes(std::uint16_t* row, std::size_t width) {
    for (std::size_t i = 0; i < width; ++i) row[i] = static_cast<std::uint16_t>((row[i] << 8) | (row[i] >> 8));
}

void undo_differencing(std::uint16_t* row, std::uint32_t width, std::uint16_t mask) {
    // Sums are taken modulo 2^16 and masked afterwards: with a mask of
    // 2^bits - 1 that is the same as masking every partial sum. Cell 0 holds
    // a sample of at most `bits` bits, so it needs no mask either.
    std::uint32_t i = 1;
#if defined(__SSE2__)
    // Eight cells at a time: a prefix sum inside the vector in three shifted
    // adds, plus the last accumulated cell before them in every lane.
    __m128i carry = _mm_set1_epi16(static_cast<short>(row[0]));
    const __m128i lanes_mask = _mm_set1_epi16(static_cast<short>(mask));
    for (; i + 8 <= width; i += 8) {
        __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + i));
        x = _mm_add_epi16(x, _mm_slli_si128(x, 2));
        x = _mm_add_epi16(x, _mm_slli_si128(x, 4));
        x = _mm_add_epi16(x, _mm_slli_si128(x, 8));
        x = _mm_and_si128(_mm_add_epi16(x, carry), lanes_mask);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(row + i), x);
        carry = _mm_shufflehi_epi16(x, 0xFF);
        carry = _mm_unpackhi_epi64(carry, carry);
    }
#endif
    std::uint32_t prev = row[i - 1];
    for (; i < width; ++i) {
        prev = (row[i] + prev) & mask;
        row[i] = static_cast<std::uint16_t>(prev);
    }
}

}  // namespace korvint::detail

namespace korvint {

void unpack_samples(const std::uint8_t* bytes, std::size_t n, int bits, std::uint16_t* cells, std::endian order,
                    SampleScale scale) {
    if (bits < 1 || bits > 16) throw std::invalid_argument("unpack_samples: bits per sample must be 1 to 16");
    if (bits == 16) {
        // Already the full range.
        std::memcpy(cells, bytes, n * 2);
        if (order != std::endian::native) detail::swap_sample_bytes(cells, n);
        return;
    }
    const auto piece = scale == SampleScale::bits ? detail::unpack_piece_scaled : detail::unpack_piece;
    for (std::size_t done = 0; done < n; done += detail::kKernelPiece) {
        const auto k = static_cast<std::uint32_t>(std::min(detail::kKernelPiece, n - done));
        piece(cells + done, bytes + done / 8 * static_cast<unsigned>(bits), k, bits);
    }
}

void scale_cells(std::uint16_t* cells, std::size_t n, int bits) {
    using namespace detail;
    if (bits < 1 || bits > 16) throw std::invalid_argument("scale_cells: bits per sample must be 1 to 16");
    if (bits == 16) return;
    if (bits == 8) {
        for (std::size_t i = 0; i < n; ++i) cells[i] = Times{257}(cells[i]);
    } else if (bits <= 12) {
        // Masked, so that a stray high bit cannot index past the table.
        const Lookup map{kScaleTables.of(bits)};
        const std::uint32_t mask = (1u << bits) - 1;
        for (std::size_t i = 0; i < n; ++i) cells[i] = map(cells[i] & mask);
    } else {
        const Scaled map{scale_factor(bits)};
        for (std::size_t i = 0; i < n; ++i) cells[i] = map(cells[i]);
    }
}

}  // namespace korvint
