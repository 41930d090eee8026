// Sample unpacking of uncompressed strips: bits per sample 0 to 16, both
// fill orders, both byte orders, with and without horizontal differencing,
// and the bulk paths that only large strips and wide rows take; the public
// unpacking kernel on its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <korvint/sample_unpack.h>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/checks.h"
#include "support/layout.h"
#include "support/read_helpers.h"
#include "support/tiff_builder.h"
#include "support/tiff_io.h"

namespace {

using namespace tiff_test;

struct UnpackCase {
    std::string name;
    Order order;
    std::uint16_t bits;
    std::uint16_t fill_order;
    std::uint16_t predictor;
    std::uint32_t width;
    std::uint32_t height;
    Bytes strip;
    Samples want;
};

std::vector<UnpackCase> unpack_cases() {
    std::vector<UnpackCase> cases;
    // Most layouts read the same in both byte orders; only 16-bit differs.
    auto both = [&](const std::string& name, std::uint16_t bits, std::uint16_t fill,
                    std::uint16_t predictor, std::uint32_t width, std::uint32_t height,
                    const Bytes& strip, const Samples& want) {
        for (Order o : {Order::little, Order::big}) {
            cases.push_back({name, o, bits, fill, predictor, width, height, strip, want});
        }
    };
    auto one = [&](const std::string& name, Order o, std::uint16_t bits, std::uint16_t fill,
                   std::uint16_t predictor, std::uint32_t width, const Bytes& strip,
                   const Samples& want) {
        cases.push_back({name, o, bits, fill, predictor, width, 1, strip, want});
    };

    both("OneBitTrailingBitsSkipped", 1, 1, 1, 10, 1, {0xA5, 0xC0}, {1, 0, 1, 0, 0, 1, 0, 1, 1, 1});
    both("OneBitRowsStartOnByte", 1, 1, 1, 10, 2, {0xA5, 0xC0, 0xFF, 0x3F},
         {1, 0, 1, 0, 0, 1, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0});
    both("TwoBit", 2, 1, 1, 5, 1, {0x1B, 0x80}, {0, 1, 2, 3, 2});
    both("FourBit", 4, 1, 1, 3, 1, {0x12, 0x30}, {1, 2, 3});
    both("TwelveBit", 12, 1, 1, 3, 1, {0xAB, 0xCD, 0xEF, 0x12, 0x34}, {0xABC, 0xDEF, 0x123});
    both("TwelveBitTwoRows", 12, 1, 1, 3, 2,
         {0xAB, 0xCD, 0xEF, 0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE},
         {0xABC, 0xDEF, 0x123, 0x567, 0x89A, 0xBCD});
    both("EightBit", 8, 1, 1, 3, 1, {0, 128, 255}, {0, 128, 255});
    both("ZeroBitsReadsNothing", 0, 1, 1, 5, 2, {}, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0});

    both("FillOrder2OneBit", 1, 2, 1, 10, 1, {0x01, 0x03}, {1, 0, 0, 0, 0, 0, 0, 0, 1, 1});
    both("FillOrder2FourBit", 4, 2, 1, 2, 1, {0x12}, {4, 8});
    both("FillOrder2EightBit", 8, 2, 1, 2, 1, {0x01, 0xA0}, {128, 5});
    both("FillOrder2TwelveBit", 12, 2, 1, 1, 1, {0x01, 0x80}, {0x800});
    both("FillOrder2ZeroBits", 0, 2, 1, 3, 1, {}, {0, 0, 0});

    one("SixteenBit", Order::big, 16, 1, 1, 1, {0x12, 0x34}, {4660});
    one("SixteenBit", Order::little, 16, 1, 1, 1, {0x12, 0x34}, {13330});
    one("FillOrder2SixteenBit", Order::big, 16, 2, 1, 1, {0x01, 0x80}, {0x8001});
    one("FillOrder2SixteenBit", Order::little, 16, 2, 1, 1, {0x01, 0x80}, {384});

    both("PredictorEightBit", 8, 1, 2, 3, 1, {10, 1, 255}, {10, 11, 10});
    both("PredictorFourBit", 4, 1, 2, 2, 1, {0xF1}, {15, 0});
    both("PredictorOneBit", 1, 1, 2, 4, 1, {0xB0}, {1, 1, 0, 1});
    both("PredictorTwelveBit", 12, 1, 2, 2, 1, {0xFF, 0xF0, 0x02}, {0xFFF, 0x001});
    both("PredictorRestartsEachRow", 8, 1, 2, 2, 2, {5, 1, 7, 1}, {5, 6, 7, 8});
    both("PredictorZeroBits", 0, 1, 2, 4, 1, {}, {0, 0, 0, 0});
    both("PredictorAfterFillOrder2", 8, 2, 2, 2, 1, {0x50, 0x80}, {10, 11});
    // 16 bits: the bytes are put in order first, then differences summed
    // modulo 65536.
    one("PredictorSixteenBit", Order::little, 16, 1, 2, 3, {0x01, 0x00, 0xFF, 0xFF, 0x02, 0x00},
        {1, 0, 2});
    one("PredictorSixteenBit", Order::big, 16, 1, 2, 3, {0x00, 0x01, 0xFF, 0xFF, 0x00, 0x02},
        {1, 0, 2});
    one("PredictorSixteenBitWraps", Order::big, 16, 1, 2, 2, {0xFF, 0xFF, 0x00, 0x02},
        {65535, 1});
    return cases;
}

const std::vector<UnpackCase>& all_unpack_cases() {
    static const std::vector<UnpackCase> cases = unpack_cases();
    return cases;
}

class UnpackTest : public ::testing::TestWithParam<std::size_t> {};

TEST_P(UnpackTest, WorkedExample) {
    const UnpackCase& c = all_unpack_cases()[GetParam()];
    GrayImage g;
    g.width = c.width;
    g.height = c.height;
    g.bits = c.bits;
    g.fill_order = c.fill_order;
    g.predictor = c.predictor;
    g.strips = {c.strip};
    const ReadOutcome out = read_bytes(gray_image(c.order, g).bytes());
    ASSERT_EQ(out.status(), "ok");
    EXPECT_EQ(out.bits, c.bits);
    EXPECT_EQ(out.samples(), c.want);
}

INSTANTIATE_TEST_SUITE_P(Examples, UnpackTest,
                         ::testing::Range<std::size_t>(0, all_unpack_cases().size()),
                         [](const ::testing::TestParamInfo<std::size_t>& info) {
                             const UnpackCase& c = all_unpack_cases()[info.param];
                             return c.name + "_" + order_name(c.order);
                         });

// The packer in support/layout is the oracle: the samples a test wants back
// become the bytes a file stores.

class UnpackRoundTrip
    : public ::testing::TestWithParam<std::tuple<int, Order, std::uint16_t, std::uint16_t>> {};

TEST_P(UnpackRoundTrip, ReaderReturnsPackedSamples) {
    const auto& [bits, order, fill, predictor] = GetParam();
    std::mt19937 rng(static_cast<unsigned>(bits * 131 + fill * 17 + predictor * 7 +
                                           (order == Order::big ? 1 : 0)));
    std::uniform_int_distribution<std::uint32_t> width(1, 70);
    std::uniform_int_distribution<std::uint32_t> height(1, 9);
    for (std::uint32_t rps : {0u, 1u, 2u, 3u, 1000u}) {
        Layout l{width(rng), height(rng), static_cast<std::uint16_t>(bits), order, fill, predictor, rps};
        if (rps == 1000) l.width = 1021;  // long rows for the wide paths
        const Samples want = random_samples(rng, l);
        const ReadOutcome out = read_bytes(layout_image(want, l).bytes());
        ASSERT_EQ(out.status(), "ok") << "width " << l.width << " height " << l.height << " rps " << rps;
        EXPECT_EQ(out.width, l.width);
        EXPECT_EQ(out.height, l.height);
        EXPECT_EQ(out.bits, bits);
        EXPECT_EQ(out.samples(), want) << "width " << l.width << " height " << l.height << " rps " << rps;
    }
}

INSTANTIATE_TEST_SUITE_P(
    AllLayouts, UnpackRoundTrip,
    ::testing::Combine(::testing::Range(0, 17), ::testing::Values(Order::little, Order::big),
                       ::testing::Values(std::uint16_t{1}, std::uint16_t{2}),
                       ::testing::Values(std::uint16_t{1}, std::uint16_t{2})),
    [](const ::testing::TestParamInfo<UnpackRoundTrip::ParamType>& info) {
        return std::to_string(std::get<0>(info.param)) + "Bits_" + order_name(std::get<1>(info.param)) +
               "_Fill" + std::to_string(std::get<2>(info.param)) + "_Predictor" +
               std::to_string(std::get<3>(info.param));
    });

// The packer above is the oracle for the round trip; libtiff agreeing with
// it keeps the oracle honest. (libtiff leaves Predictor 2 undone on
// uncompressed strips, so only the plain layouts are compared.)
TEST(Unpack, LibtiffAgreesWithReferencePacker) {
    TempDir dir;
    std::mt19937 rng(2024);
    for (std::uint16_t bits : {1, 2, 4, 8, 12, 16}) {
        for (Order order : {Order::little, Order::big}) {
            for (std::uint16_t fill : {1, 2}) {
                const Layout l{13, 5, bits, order, fill, 1, 2};
                const Samples want = random_samples(rng, l);
                const std::string path = dir.file("ref.tif");
                write_file(path, layout_image(want, l).bytes());
                const TiffInfo info = read_back(path);
                ASSERT_TRUE(info.samples_ok) << bits << " bits";
                EXPECT_EQ(info.samples, want) << bits << " bits " << order_name(order) << " fill " << fill;
            }
        }
    }
}

// A 16-bit strip's rows arrive in one request, and a request of 64 KiB or
// more goes from the file straight to the cells, bit-reversed there for
// fill order 2 and byte-swapped afterwards. Strips of 138,000 bytes (one
// strip) and of 72,000 and 66,000 bytes (two), in both byte orders and fill
// orders, compared sample by sample.
TEST(UnpackBulk, SixteenBitStripsOf64KiBAndMore) {
    std::mt19937 rng(64);
    for (Order order : {Order::little, Order::big}) {
        for (std::uint16_t fill : {1, 2}) {
            for (std::uint32_t rps : {0u, 120u}) {
                const Layout l{300, 230, 16, order, fill, 1, rps};
                SCOPED_TRACE(std::string(order_name(order)) + " fill " + std::to_string(fill) + " rows per strip " +
                             std::to_string(rps));
                const Samples want = random_samples(rng, l);
                const ReadOutcome out = read_bytes(layout_image(want, l).bytes());
                ASSERT_EQ(out.status(), "ok");
                EXPECT_EQ(first_difference(out.samples(), want, l.width), "");
            }
        }
    }
}

// Rows narrower than 16 bits are unpacked in pieces of 8192 samples; rows
// of 8193 and 16,461 samples end in a partial piece, and at 1, 2, 3, 4 and
// 12 bits a piece of the wrong size would start inside a byte.
TEST(UnpackBulk, RowsWiderThanAPiece) {
    std::mt19937 rng(8192);
    for (std::uint16_t bits : {1, 2, 3, 4, 12}) {
        for (std::uint32_t width : {8193u, 2u * 8192u + 77u}) {
            for (std::uint16_t fill : {1, 2}) {
                const Layout l{width, 3, bits, Order::little, fill, 1, 2};
                SCOPED_TRACE(std::to_string(bits) + " bits, width " + std::to_string(width) + ", fill " +
                             std::to_string(fill));
                const Samples want = random_samples(rng, l);
                const ReadOutcome out = read_bytes(layout_image(want, l).bytes());
                ASSERT_EQ(out.status(), "ok");
                EXPECT_EQ(first_difference(out.samples(), want, width), "");
            }
        }
    }
}

// The public kernel alone, against the plain unpacker, at every depth, over
// random bytes (the last byte's padding bits set too): widths around a
// byte's 8 samples, the 12-bit kernel's groups of four and its plain tail,
// the reader's pieces of 8192 samples and the kernel's own of 65536. The
// bytes are exactly what the samples take, so that a read past them shows
// under the address sanitizer.
TEST(UnpackSamples, EveryDepthAgreesWithThePlainUnpacker) {
    std::mt19937 rng(1616);
    std::uniform_int_distribution<int> byte(0, 255);
    const std::uint32_t widths[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 11, 12, 13, 16, 17, 63, 64, 65,
                                    8191, 8192, 8193, 65535, 65536, 65537, 2 * 65536 + 13};
    for (int bits = 1; bits <= 16; ++bits) {
        for (Order order : {Order::big, Order::little}) {
            if (bits < 16 && order == Order::little) continue;  // the order is only a 16-bit sample's
            for (std::uint32_t width : widths) {
                SCOPED_TRACE(std::to_string(bits) + " bits, " + order_name(order) + ", width " +
                             std::to_string(width));
                Bytes packed(row_bytes(width, bits));
                for (std::uint8_t& b : packed) b = static_cast<std::uint8_t>(byte(rng));
                Samples want(width);
                unpack_samples(packed.data(), bits, width, order, want.data());
                Samples got(width, 0xDEAD);
                const std::endian endian = order == Order::big ? std::endian::big : std::endian::little;
                korvint::unpack_samples(packed.data(), width, bits, got.data(), endian);
                ASSERT_EQ(first_difference(got, want, width), "");
                // The same bytes mapped to the full range, through the
                // scaled kernels' own pieces and tails.
                Samples scaled(width, 0xDEAD);
                korvint::unpack_samples(packed.data(), width, bits, scaled.data(), endian,
                                        korvint::SampleScale::bits);
                ASSERT_EQ(first_difference(scaled, full_range(want, bits), width), "");
            }
        }
    }
}

TEST(UnpackSamples, RefusesDepthsOutsideOneToSixteen) {
    const std::uint8_t bytes[4] = {};
    std::uint16_t cells[2] = {};
    for (int bits : {0, 17, -1}) {
        EXPECT_THROW(korvint::unpack_samples(bytes, 2, bits, cells, std::endian::big), std::invalid_argument)
            << bits;
        EXPECT_THROW(korvint::unpack_samples(bytes, 2, bits, cells, std::endian::big, korvint::SampleScale::bits),
                     std::invalid_argument)
            << bits;
        EXPECT_THROW(korvint::scale_cells(cells, 2, bits), std::invalid_argument) << bits;
    }
}

// The oracle's own anchors: the values the rule is known by.
TEST(ScaleSamples, TheRuleAtItsKnownValues) {
    EXPECT_EQ(full_range({0, 1}, 1), (Samples{0, 65535}));
    EXPECT_EQ(full_range({0, 1, 2, 3}, 2), (Samples{0, 21845, 43690, 65535}));
    EXPECT_EQ(full_range({1, 128, 255}, 8), (Samples{257, 32896, 65535}));
    // 65535 / 4095 = 16.0037: 1 is 16, 2048 is 32775.99 and so 32776.
    EXPECT_EQ(full_range({1, 2048, 4094, 4095}, 12), (Samples{16, 32776, 65519, 65535}));
    EXPECT_EQ(full_range({1, 16383}, 14), (Samples{4, 65535}));
    EXPECT_EQ(full_range({0, 1, 65535}, 16), (Samples{0, 1, 65535}));
    EXPECT_EQ(full_range({0, 0}, 0), (Samples{0, 0}));
}

// Every value of every depth from 1 to 16, through both public kernels:
// packed and unpacked with the mapping, and mapped in place after the fact
// (as differencing needs). Each depth's values come in a shuffled row of at
// least 1001 samples, so that whole bytes, the 12-bit groups and every
// kernel's tail all see every value.
TEST(ScaleSamples, EveryValueOfEveryDepthByTheRule) {
    std::mt19937 rng(65535);
    for (int bits = 1; bits <= 16; ++bits) {
        SCOPED_TRACE(std::to_string(bits) + " bits");
        Samples row;
        while (row.size() < 1001)
            for (std::uint32_t v = 0; v < (1u << bits); ++v) row.push_back(static_cast<std::uint16_t>(v));
        std::shuffle(row.begin() + (1 << bits), row.end(), rng);
        if (row.size() % 2 == 0) row.push_back(static_cast<std::uint16_t>((1u << bits) - 1));
        const auto n = static_cast<std::uint32_t>(row.size());
        const Samples want = full_range(row, bits);

        Samples in_place = row;
        korvint::scale_cells(in_place.data(), n, bits);
        ASSERT_EQ(first_difference(in_place, want, n), "");

        for (Order order : {Order::big, Order::little}) {
            const Bytes packed = pack_samples(row, bits, order);
            Samples got(n, 0xDEAD);
            korvint::unpack_samples(packed.data(), n, bits, got.data(),
                                    order == Order::big ? std::endian::big : std::endian::little,
                                    korvint::SampleScale::bits);
            ASSERT_EQ(first_difference(got, want, n), "") << order_name(order);
        }
    }
}

}  // namespace
