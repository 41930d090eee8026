/*
 * Turns samples into the packed bytes of TIFF rows, strips and tiles, and back. pack_samples does
 * the bit work for the others: pack_row puts differencing before it, while pack_rows and pack_tile
 * cut rows out of a Picture. layout_image compresses whole strips of packed rows and reverses bits
 * last; a reader undoes these steps backwards, so their order matters.
 */
#include "support/layout.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <utility>

namespace tiff_test {

Order native_order() { return std::endian::native == std::endian::little ? Order::little : Order::big; }

std::size_t row_bytes(std::uint32_t width, int bits) {
    // Adding 7 rounds up to whole bytes: 3 samples of 12 bits are 36 bits, which take 5 bytes.
    return (static_cast<std::size_t>(width) * static_cast<unsigned>(bits) + 7) / 8;
}

Bytes pack_samples(const Samples& row, int bits, Order order) {
    Bytes out(row_bytes(static_cast<std::uint32_t>(row.size()), bits), 0);
    std::size_t bit = 0;
    for (std::uint16_t v : row) {
        // bit runs on across samples, so they may share a byte: the 4-bit samples 10 and 3 give
        // 0xA3.
        for (int b = bits - 1; b >= 0; --b, ++bit) {
            if ((v >> b) & 1u) out[bit / 8] |= static_cast<std::uint8_t>(0x80u >> (bit % 8));
        }
    }
    // The loop above writes the high byte first, which is already big-endian order, so only
    // little-endian output needs the swap.
    if (bits == 16 && order == Order::little) {
        for (std::size_t i = 0; i + 1 < out.size(); i += 2) std::swap(out[i], out[i + 1]);
    }
    return out;
}

Bytes pack_row(const Samples& row, const Layout& l) {
    const std::uint32_t mask = l.bits == 0 ? 0 : (1u << l.bits) - 1;
    Samples stored = row;
    if (l.predictor == 2 && l.bits > 0) {
        for (std::size_t i = row.size() - 1; i > 0; --i) {
            // Differences come from the untouched row, not from stored, and the mask wraps
            // negative ones: at 8 bits, 3 - 5 is stored as 254.
            stored[i] = static_cast<std::uint16_t>((row[i] - row[i - 1]) & mask);
        }
    }
    return pack_samples(stored, l.bits, l.order);
}

Bytes pack_rows(const Picture& p, std::uint32_t first, std::uint32_t count, Order order) {
    Bytes out;
    out.reserve(row_bytes(p.width, p.bits) * count);
    for (std::uint32_t r = first; r < first + count; ++r) {
        const auto start = p.samples.begin() + static_cast<std::ptrdiff_t>(std::size_t{r} * p.width);
        const Bytes row = pack_samples(Samples(start, start + p.width), p.bits, order);
        out.insert(out.end(), row.begin(), row.end());
    }
    return out;
}

Bytes pack_tile(const Picture& p, std::uint32_t x, std::uint32_t y, std::uint32_t tile_width,
                std::uint32_t tile_length, Order order) {
    Bytes out;
    out.reserve(row_bytes(tile_width, p.bits) * tile_length);
    Samples row(tile_width);
    for (std::uint32_t r = 0; r < tile_length && y + r < p.height; ++r) {
        // The row buffer is reused, so clearing it keeps the previous row's samples out of the
        // columns beyond the picture's right edge.
        std::fill(row.begin(), row.end(), 0);
        for (std::uint32_t c = 0; c < tile_width && x + c < p.width; ++c) {
            row[c] = p.samples[std::size_t{y + r} * p.width + x + c];
        }
        const Bytes packed = pack_samples(row, p.bits, order);
        out.insert(out.end(), packed.begin(), packed.end());
    }
    // Rows below the picture are zero bits, whatever the order.
    out.resize(row_bytes(tile_width, p.bits) * tile_length, 0);
    return out;
}

void unpack_samples(const std::uint8_t* src, int bits, std::uint32_t n, Order order, std::uint16_t* dst) {
    std::size_t bit = 0;
    for (std::uint32_t x = 0; x < n; ++x) {
        std::uint16_t v = 0;
        for (int b = 0; b < bits; ++b, ++bit) {
            // Each bit shifts in from the right: 0xA3 read as 4-bit samples gives 10, then 3.
            v = static_cast<std::uint16_t>((v << 1) | ((src[bit / 8] >> (7 - bit % 8)) & 1u));
        }
        // Read most significant bit first, a little-endian sample has its
        // two bytes the wrong way round.
        if (bits == 16 && order == Order::little) v = static_cast<std::uint16_t>((v >> 8) | (v << 8));
        dst[x] = v;
    }
}

TiffBuilder layout_image(const Samples& samples, const Layout& l) {
    // Zero or an oversized value means one strip for the whole image, while g.rows_per_strip below
    // keeps the layout's own number. With height 5 and 2 rows per strip, the strips hold 2, 2 and
    // 1 rows. At height 0 the loop never runs, so r % rps cannot divide by zero.
    const std::uint32_t rps =
        l.rows_per_strip == 0 || l.rows_per_strip > l.height ? l.height : l.rows_per_strip;
    GrayImage g;
    g.width = l.width;
    g.height = l.height;
    g.bits = l.bits;
    g.compression = l.compression;
    g.fill_order = l.fill_order;
    g.predictor = l.predictor;
    g.rows_per_strip = l.rows_per_strip;
    g.description = l.description;
    std::vector<Bytes> raw;
    for (std::uint32_t r = 0; r < l.height; ++r) {
        if (r % rps == 0) raw.emplace_back();
        const auto first = samples.begin() + static_cast<std::ptrdiff_t>(std::size_t{r} * l.width);
        const Bytes packed = pack_row(Samples(first, first + l.width), l);
        raw.back().insert(raw.back().end(), packed.begin(), packed.end());
    }
    for (Bytes& strip : raw) {
        // Only the uncompressed case moves the strip out; raw is not used after this loop.
        Bytes stored = l.compression == 5       ? lzw_encode(strip)
                       : l.compression == 32773 ? packbits_encode(strip)
                                                : std::move(strip);
        if (l.fill_order == 2) {
            for (std::uint8_t& b : stored) b = reverse_bits(b);
        }
        g.strips.push_back(std::move(stored));
    }
    return gray_image(l.order, g);
}

Samples random_samples(std::mt19937& rng, const Layout& l) {
    const std::uint32_t max = l.bits == 0 ? 0 : (1u << l.bits) - 1;
    std::uniform_int_distribution<std::uint32_t> value(0, max);
    Samples s(static_cast<std::size_t>(l.width) * l.height);
    for (auto& v : s) v = static_cast<std::uint16_t>(value(rng));
    // With Predictor 2, the largest value followed by 0 makes the difference wrap: at 8 bits, 0 -
    // 255 is stored as 1. The image needs at least one sample.
    s[0] = static_cast<std::uint16_t>(max);
    if (s.size() > 1) s[1] = 0;
    return s;
}

Samples full_range(Samples samples, int bits) {
    if (bits == 0) return samples;
    const double top = static_cast<double>((1u << bits) - 1);
    // At 12 bits, 2048 maps to about 32775.502 and rounds to 32776, where truncation would give
    // 32775.
    for (auto& v : samples) v = static_cast<std::uint16_t>(std::lround(v * 65535.0 / top));
    return samples;
}

}  // namespace tiff_test
