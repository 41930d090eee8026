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

// The cells and the scratch bytes never overlap; saying so lets the compiler
// keep loads ahead of stores (the scratch is part of the reader's state, so
// it could not tell by itself).
void widen_bytes(std::uint16_t* __restrict cells, const std::uint8_t* __restrict bytes, std::uint32_t n) {
    for (std::uint32_t i = 0; i < n; ++i) cells[i] = bytes[i];
}

// Each byte of a 1-bit row spreads into eight cells, looked up whole.
struct OneBitCells {
    std::uint16_t v[256][8];
    constexpr OneBitCells() : v() {
        for (int b = 0; b < 256; ++b)
            for (int k = 0; k < 8; ++k) v[b][k] = static_cast<std::uint16_t>((b >> (7 - k)) & 1);
    }
};
constexpr OneBitCells kOneBit;

void unpack_1bit(std::uint16_t* __restrict cells, const std::uint8_t* __restrict bytes, std::uint32_t n) {
    std::uint32_t whole = n / 8;
    for (std::uint32_t i = 0; i < whole; ++i) std::memcpy(cells + 8 * i, kOneBit.v[bytes[i]], 16);
    for (std::uint32_t j = whole * 8; j < n; ++j) cells[j] = kOneBit.v[bytes[whole]][j % 8];
}

void unpack_4bit(std::uint16_t* __restrict cells, const std::uint8_t* __restrict bytes, std::uint32_t n) {
    for (std::uint32_t j = 0; j + 1 < n; j += 2) {
        cells[j] = static_cast<std::uint16_t>(bytes[j / 2] >> 4);
        cells[j + 1] = static_cast<std::uint16_t>(bytes[j / 2] & 0x0F);
    }
    if (n % 2) cells[n - 1] = static_cast<std::uint16_t>(bytes[n / 2] >> 4);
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
void unpack_12bit(std::uint16_t* __restrict cells, const std::uint8_t* __restrict bytes, std::uint32_t groups) {
    for (; groups > 0; --groups, bytes += 6, cells += 4) {
        std::uint64_t v = load_be64(bytes);
        cells[0] = static_cast<std::uint16_t>(v >> 52);
        cells[1] = static_cast<std::uint16_t>((v >> 40) & 0xFFF);
        cells[2] = static_cast<std::uint16_t>((v >> 28) & 0xFFF);
        cells[3] = static_cast<std::uint16_t>((v >> 16) & 0xFFF);
    }
}

// Any width from 1 to 15: a 64-bit accumulator fed a byte at a time.
void unpack_bits(std::uint16_t* __restrict cells, const std::uint8_t* __restrict bytes, std::uint32_t n, int bits) {
    std::uint64_t acc = 0;
    int have = 0;
    const std::uint32_t mask = (1u << bits) - 1;
    for (std::uint32_t j = 0; j < n; ++j) {
        while (have < bits) {
            acc = (acc << 8) | *bytes++;
            have += 8;
        }
        have -= bits;
        cells[j] = static_cast<std::uint16_t>((acc >> have) & mask);
    }
}

// n samples of 1 to 15 bits, n below 2^32.
void unpack_piece(std::uint16_t* cells, const std::uint8_t* bytes, std::uint32_t n, int bits) {
    switch (bits) {
        case 8: widen_bytes(cells, bytes, n); break;
        case 1: unpack_1bit(cells, bytes, n); break;
        case 4: unpack_4bit(cells, bytes, n); break;
        case 12: {
            // The last two to five samples (or the only one) the plain way,
            // so that no load reaches past the samples' bytes.
            const std::uint32_t fast = n >= 2 ? (n - 2) / 4 * 4 : 0;
            unpack_12bit(cells, bytes, fast / 4);
            unpack_bits(cells + fast, bytes + fast / 2 * 3, n - fast, 12);
            break;
        }
        default: unpack_bits(cells, bytes, n, bits); break;
    }
}

// unpack_samples hands the kernels this many samples at a time: they count
// in 32 bits, and every piece starts on a byte boundary (a multiple of 8).
constexpr std::size_t kKernelPiece = std::size_t{1} << 16;

}  // namespace

void unpack_row(ReaderState& s, std::uint16_t* row, std::size_t width, int bits, const StripSource& source) {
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
        unpack_samples(scratch, n, bits, row + done, std::endian::big);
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

void unpack_samples(const std::uint8_t* bytes, std::size_t n, int bits, std::uint16_t* cells, std::endian order) {
    if (bits < 1 || bits > 16) throw std::invalid_argument("unpack_samples: bits per sample must be 1 to 16");
    if (bits == 16) {
        std::memcpy(cells, bytes, n * 2);
        if (order != std::endian::native) detail::swap_sample_bytes(cells, n);
        return;
    }
    for (std::size_t done = 0; done < n; done += detail::kKernelPiece) {
        const auto k = static_cast<std::uint32_t>(std::min(detail::kKernelPiece, n - done));
        detail::unpack_piece(cells + done, bytes + done / 8 * static_cast<unsigned>(bits), k, bits);
    }
}

}  // namespace korvint
