#include "support/layout.h"

#include <utility>

namespace tiff_test {

Bytes pack_row(const Samples& row, const Layout& l) {
    const std::uint32_t mask = l.bits == 0 ? 0 : (1u << l.bits) - 1;
    Samples stored = row;
    if (l.predictor == 2 && l.bits > 0) {
        for (std::size_t i = row.size() - 1; i > 0; --i) {
            stored[i] = static_cast<std::uint16_t>((row[i] - row[i - 1]) & mask);
        }
    }
    Bytes out((static_cast<std::size_t>(l.width) * l.bits + 7) / 8, 0);
    std::size_t bit = 0;
    for (std::uint16_t v : stored) {
        for (int b = l.bits - 1; b >= 0; --b, ++bit) {
            if ((v >> b) & 1u) out[bit / 8] |= static_cast<std::uint8_t>(0x80u >> (bit % 8));
        }
    }
    if (l.bits == 16 && l.order == Order::little) {
        for (std::size_t i = 0; i + 1 < out.size(); i += 2) std::swap(out[i], out[i + 1]);
    }
    return out;
}

TiffBuilder layout_image(const Samples& samples, const Layout& l) {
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
    std::vector<Bytes> raw;
    for (std::uint32_t r = 0; r < l.height; ++r) {
        if (r % rps == 0) raw.emplace_back();
        const auto first = samples.begin() + static_cast<std::ptrdiff_t>(std::size_t{r} * l.width);
        const Bytes packed = pack_row(Samples(first, first + l.width), l);
        raw.back().insert(raw.back().end(), packed.begin(), packed.end());
    }
    for (Bytes& strip : raw) {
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
    s[0] = static_cast<std::uint16_t>(max);
    if (s.size() > 1) s[1] = 0;
    return s;
}

}  // namespace tiff_test
