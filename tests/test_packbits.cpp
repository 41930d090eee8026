// PackBits strips built byte by byte: literal, repeat and no-operation
// headers, runs across rows, the strict end of a strip (a run left over, an
// unread byte), budgets and files that end too early, fill order 2, and long
// strips from the test encoder.
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "support/read_helpers.h"
#include "support/tiff_builder.h"

namespace {

using namespace tiff_test;

using Samples = std::vector<std::uint16_t>;

constexpr std::uint16_t kPackBits = 32773;

// One strip under one row of `request` 8-bit samples.
ReadOutcome read_strip(const Bytes& strip, const StripRead& r) { return read_one_strip(strip, kPackBits, r); }

Samples copies(std::size_t n, std::uint16_t v) { return Samples(n, v); }

Bytes cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

struct PackBitsCase {
    std::string name;
    Bytes strip;
    StripRead read;
    std::string want;  // "ok" or the message
    Samples samples;   // the decoded bytes when "ok"
};

std::vector<PackBitsCase> packbits_cases() {
    Bytes literal(128);
    std::iota(literal.begin(), literal.end(), std::uint8_t{100});
    const Samples literal_samples(literal.begin(), literal.end());
    Samples one_then_sevens{1};
    one_then_sevens.resize(129, 7);

    return {
        {"LiteralOfOne", {0x00, 0x07}, req(1), "ok", {7}},
        {"LiteralOf128", cat({0x7F}, literal), req(128), "ok", literal_samples},
        {"RepeatOf128", {0x81, 0x09}, req(128), "ok", copies(128, 9)},
        {"RepeatOf2", {0xFF, 0x09}, req(2, Order::big), "ok", {9, 9}},
        {"NoOpsSkipped", {0x80, 0x00, 0x01, 0x80, 0x80, 0xFF, 0x02}, req(3), "ok", {1, 2, 2}},
        // The copies cost no budget: they are delivered with the budget at 0.
        {"RepeatEndsStrip", {0x00, 0x01, 0x81, 0x07}, req(129), "ok", one_then_sevens},
        {"NothingRequestedEmptyStrip", {}, req(0), "ok", {}},

        // Strict end of the strip.
        {"RepeatLongerThanRows", {0xFE, 0x09}, req(2), "MPB too many codes.", {}},
        {"LiteralLongerThanRowsBudgetSpent", {0x02, 0x01, 0x02}, req(2), "MPB too many codes.", {}},
        {"LiteralLongerThanRows", {0x02, 0x01, 0x02, 0x03}, req(2, Order::big), "MPB too many codes.", {}},
        {"TrailingNoOp", {0x01, 0x05, 0x06, 0x80}, req(2), "MPB too many codes.", {}},
        {"NothingRequestedBytesLeft", {0x00, 0x05}, req(0), "MPB too many codes.", {}},

        // The budget ends at a header, a literal byte, a repeat value.
        {"NoHeader", {0x00, 0x01}, req(2), "MPB too few codes.", {}},
        {"NoLiteralByte", {0x02, 0x01, 0x02}, req(3), "MPB too few codes.", {}},
        {"NoRepeatValue", {0x00, 0x01, 0xFE}, req(2), "MPB too few codes.", {}},
        {"NoOpCostsBudget", {0x00, 0x01, 0x80}, req(2), "MPB too few codes.", {}},
        {"ByteCount0", {0x00, 0x05}, budget(1, 0), "MPB too few codes.", {}},
        {"ByteCountShort", {0x02, 0x01, 0x02, 0x03}, budget(3, 3), "MPB too few codes.", {}},

        // Files cut short: a byte that the budget covers but the file lacks.
        {"FileEndsInLiteral", {0x02, 0x01, 0x02, 0x03}, budget(3, 4, 1), "unexpected end of file.", {}},
        {"FileEndsAtRepeatValue", {0x00, 0x01, 0xFF, 0x09}, budget(3, 4, 1), "unexpected end of file.", {}},
        {"FileEndsAtHeader", {0x00, 0x01, 0xFF, 0x09}, budget(3, 4, 2), "unexpected end of file.", {}},
        {"BudgetEndsBeforeFile", {0x02, 0x01, 0x02, 0x03}, budget(3, 2, 1), "MPB too few codes.", {}},
        // The bytes the rows need lie in the file; only the count reaches past it.
        {"ByteCountPastFile", {0x00, 0x05}, budget(1, 3), "MPB too many codes.", {}},
    };
}

const std::vector<PackBitsCase>& all_packbits_cases() {
    static const std::vector<PackBitsCase> cases = packbits_cases();
    return cases;
}

class PackBitsStrip : public ::testing::TestWithParam<std::size_t> {};

TEST_P(PackBitsStrip, DecodesOrFailsWithItsMessage) {
    const PackBitsCase& c = all_packbits_cases()[GetParam()];
    const ReadOutcome out = read_strip(c.strip, c.read);
    ASSERT_EQ(out.status(), c.want);
    if (c.want == "ok") {
        EXPECT_EQ(out.samples(), c.read.request == 0 ? Samples{0} : c.samples);
    }
}

INSTANTIATE_TEST_SUITE_P(PackBits, PackBitsStrip, ::testing::Range<std::size_t>(0, all_packbits_cases().size()),
                         [](const ::testing::TestParamInfo<std::size_t>& info) {
                             return all_packbits_cases()[info.param].name;
                         });

// A literal run from row 0 into row 1, a repeat run from row 1 into row 2,
// and a second strip that starts with a header of its own.
TEST(PackBitsRows, RunsCrossRowsWithinAStrip) {
    for (Order order : {Order::little, Order::big}) {
        SCOPED_TRACE(order_name(order));
        GrayImage g;
        g.width = 3;
        g.height = 4;
        g.rows_per_strip = 3;
        g.compression = kPackBits;
        g.strips = {{0x03, 1, 2, 3, 4, 0xFE, 5, 0x01, 6, 7}, {0xFE, 8}};
        const ReadOutcome out = read_bytes(gray_image(order, g).bytes());
        ASSERT_EQ(out.status(), "ok");
        EXPECT_EQ(out.samples(), (Samples{1, 2, 3, 4, 5, 5, 5, 6, 7, 8, 8, 8}));
    }
}

// 16-bit samples take their two bytes from different runs; the byte order
// is applied to the decoded bytes.
TEST(PackBitsRows, SixteenBitSamplesAcrossRuns) {
    GrayImage g;
    g.width = 3;
    g.bits = 16;
    g.compression = kPackBits;
    g.strips = {{0x00, 0x12, 0xFD, 0x34, 0x00, 0x56}};  // 12 34 34 34 34 56
    const ReadOutcome big = read_bytes(gray_image(Order::big, g).bytes());
    ASSERT_EQ(big.status(), "ok");
    EXPECT_EQ(big.samples(), (Samples{0x1234, 0x3434, 0x3456}));
    const ReadOutcome little = read_bytes(gray_image(Order::little, g).bytes());
    ASSERT_EQ(little.status(), "ok");
    EXPECT_EQ(little.samples(), (Samples{0x3412, 0x3434, 0x5634}));
}

// Fill order 2 describes the stored bytes: headers and data are bit-reversed
// in the file, and the decoded bytes are unpacked most significant bit
// first. The unreversed strip reads 0x7F as a header of 128 literal bytes.
TEST(PackBitsFillOrder, ReversedStoredBytesDecodeLikeFillOrder1) {
    const Bytes data{0xC1, 0x03, 0x03, 0x03, 0x80};
    const Bytes strip = packbits_encode(data);
    ASSERT_EQ(strip, (Bytes{0x00, 0xC1, 0xFE, 0x03, 0x00, 0x80}));
    Bytes reversed = strip;
    for (std::uint8_t& b : reversed) b = reverse_bits(b);

    for (std::uint16_t bits : {1, 8}) {
        SCOPED_TRACE("bits " + std::to_string(bits));
        GrayImage g;
        g.bits = bits;
        g.width = bits == 1 ? 40 : 5;
        g.compression = kPackBits;
        g.fill_order = 2;
        g.strips = {reversed};
        const ReadOutcome out = read_bytes(gray_image(Order::little, g).bytes());
        ASSERT_EQ(out.status(), "ok");
        Samples want;
        for (std::uint8_t b : data) {
            if (bits == 8) {
                want.push_back(b);
            } else {
                for (int k = 7; k >= 0; --k) want.push_back(static_cast<std::uint16_t>((b >> k) & 1));
            }
        }
        EXPECT_EQ(out.samples(), want);

        g.strips = {strip};
        EXPECT_EQ(read_bytes(gray_image(Order::little, g).bytes()).status(), "MPB too few codes.");
    }
}

// Runs of every length and literals mixed, from the test encoder: one strip
// longer than the reader's read-ahead window, and many short strips.
TEST(PackBitsRows, LongStrips) {
    std::mt19937 rng(5);
    std::uniform_int_distribution<int> length(1, 300);
    std::uniform_int_distribution<int> byte(0, 255);
    const std::uint32_t width = 2000;
    const std::uint32_t height = 1200;
    Bytes data;
    while (data.size() < std::size_t{width} * height) {
        const int n = length(rng);
        if (rng() % 2 == 0) {
            data.insert(data.end(), static_cast<std::size_t>(n), static_cast<std::uint8_t>(byte(rng)));
        } else {
            for (int i = 0; i < n; ++i) data.push_back(static_cast<std::uint8_t>(byte(rng)));
        }
    }
    data.resize(std::size_t{width} * height);

    for (std::uint32_t rows_per_strip : {height, 5u}) {
        SCOPED_TRACE("rows per strip " + std::to_string(rows_per_strip));
        GrayImage g;
        g.width = width;
        g.height = height;
        g.rows_per_strip = rows_per_strip;
        g.compression = kPackBits;
        const std::size_t per_strip = std::size_t{width} * rows_per_strip;
        for (std::size_t at = 0; at < data.size(); at += per_strip) {
            const auto from = data.begin() + static_cast<std::ptrdiff_t>(at);
            const auto to = data.begin() + static_cast<std::ptrdiff_t>(std::min(data.size(), at + per_strip));
            g.strips.push_back(packbits_encode(Bytes(from, to)));
        }
        if (g.strips.size() == 1) {
            ASSERT_GT(g.strips[0].size(), std::size_t{1} << 20);
        }
        const ReadOutcome out = read_bytes(gray_image(Order::big, g).bytes());
        ASSERT_EQ(out.status(), "ok");
        EXPECT_EQ(out.samples(), Samples(data.begin(), data.end()));
    }
}

}  // namespace
