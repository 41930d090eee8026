// Bounded resources on hostile files: a few hundred bytes that claim huge
// dimensions, 2^31 - 1 strips, a 4 GiB description or strips past the end of
// the file. Each must fail with a reader message or, where the file holds
// all that its image needs (a description cut short, a 0-bit image, strips
// that expand honestly), convert; and the reader must never reach for memory
// that the file's data cannot fill. Every case runs in a forked child whose peak resident memory
// is bounded against its state before the call (the address space it
// reserved is printed alongside); a watchdog kills a child that runs away.
// Wall time is printed, never asserted.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "support/bounded_read.h"
#include "support/read_helpers.h"
#include "support/tiff_builder.h"

namespace {

using namespace tiff_test;
using tiff_test::BoundedRead;

// What a file that claims much and holds little may cost: enough for the
// reader's own tables and a few rows, far from the gigabytes claimed. It is
// resident memory that counts (the reserved address space is printed too):
// a reservation the data never fills costs nothing, while a heap block that
// the allocator clears or a row loop that writes every cell does.
constexpr std::uint64_t kResidentBound = 64ull << 20;

constexpr std::uint32_t kMaxSize = 0x7FFFFFFFu;  // the largest width or height
constexpr std::uint32_t kPastEof = 0xFFFFFF00u;

Bytes zeros(std::size_t n) { return Bytes(n, 0); }

// One strip of stored bytes under whatever dimensions the case claims.
Bytes claiming(std::uint32_t width, std::uint32_t height, std::uint16_t bits, Bytes strip,
               std::uint16_t compression = 1) {
    GrayImage g;
    g.width = width;
    g.height = height;
    g.bits = bits;
    g.compression = compression;
    g.strips = {std::move(strip)};
    return gray_image(Order::little, g).bytes();
}

// Height 2^31 - 1 at one row per strip: 2^31 - 1 strips, whose two tables
// the file would have to hold (8 GiB each) at the offsets given.
Bytes many_strips(std::uint16_t bits, std::uint32_t offsets_count, std::uint32_t offsets_at) {
    GrayImage g;
    g.width = 1;
    g.height = kMaxSize;
    g.bits = bits;
    g.rows_per_strip = 1;
    TiffBuilder b = gray_image(Order::big, g);
    b.add_at(kStripOffsets, kLong, offsets_count, offsets_at);
    b.add_at(kStripByteCounts, kLong, kMaxSize, 8);
    return b.bytes();
}

// A 64 x 64 8-bit image whose strips the file does not hold.
Bytes strip_past_eof(std::uint16_t compression, std::uint32_t rows_per_strip) {
    GrayImage g;
    g.width = 64;
    g.height = 64;
    g.compression = compression;
    g.rows_per_strip = rows_per_strip;
    TiffBuilder b = gray_image(Order::little, g);
    const std::uint32_t strips = 64 / rows_per_strip;
    if (strips == 1) {
        b.add(kStripOffsets, kLong, {kPastEof});
        b.add(kStripByteCounts, kLong, {4096});
    } else {
        b.add_at(kStripOffsets, kLong, strips, kPastEof);
        b.add_at(kStripByteCounts, kLong, strips, kPastEof);
    }
    return b.bytes();
}

// A strip inside the file whose byte count claims 4 GiB - 1.
Bytes four_gib_strip(std::uint16_t compression, Bytes strip) {
    GrayImage g;
    g.width = 64;
    g.height = 64;
    g.compression = compression;
    g.strips = {std::move(strip)};
    TiffBuilder b = gray_image(Order::little, g);
    b.strip_byte_counts({0xFFFFFFFFu});
    return b.bytes();
}

const char kTailText[] = "text at the end";

// ImageDescription with a count of 4 GiB - 1, its text at value_offset;
// with tail_text the file ends with kTailText and the offset points there.
Bytes four_gib_description(bool tail_text) {
    GrayImage g;
    g.width = 4;
    g.height = 3;
    g.strips = {zeros(12)};
    TiffBuilder b = gray_image(Order::little, g);
    b.add_at(kImageDescription, kAscii, 0xFFFFFFFFu, kPastEof);
    if (!tail_text) return b.bytes();
    const Bytes text(std::begin(kTailText), std::end(kTailText));  // with its zero
    b.tail(text);
    const auto size = static_cast<std::uint32_t>(b.bytes().size());
    b.find(kImageDescription)->value_offset = size - static_cast<std::uint32_t>(text.size());
    return b.bytes();
}

struct LimitCase {
    const char* name;
    std::function<Bytes()> make;
    // Converts, with this description size when set; otherwise fails with a
    // reader message, exactly this one when set.
    bool converts = false;
    std::optional<std::string> message{};
    std::optional<std::size_t> description_size{};
};

const std::vector<LimitCase>& limit_cases() {
    static const std::vector<LimitCase> cases = {
        // Huge dimensions, a 64-byte strip.
        {"MaxByMaxAt8Bits", [] { return claiming(kMaxSize, kMaxSize, 8, zeros(64)); }},
        {"OneByMaxAt8Bits", [] { return claiming(1, kMaxSize, 8, zeros(64)); }},
        {"MaxByOneAt8Bits", [] { return claiming(kMaxSize, 1, 8, zeros(64)); }},
        {"Square100kAt8Bits", [] { return claiming(100000, 100000, 8, zeros(64)); }},
        {"Square100kAt1Bit", [] { return claiming(100000, 100000, 1, zeros(64)); }},
        {"Square100kAt16BitsLzw",
         [] { return claiming(100000, 100000, 16, lzw_encode(zeros(4096)), 5); }},
        {"Square100kAt8BitsPackBits",
         [] { return claiming(100000, 100000, 8, packbits_encode(zeros(4096)), 32773); }},
        // At 0 bits no strip byte is needed at all: the file is complete as
        // it stands and converts, its cells left as allocated (nothing is
        // committed). Only a block that cannot even be reserved fails. The
        // writer refuses outputs a classic TIFF cannot address before writing
        // anything (Driver.ZeroBitImageTooLargeForClassicTiffIsRefusedAtOnce).
        {"MaxByMaxAt0Bits", [] { return claiming(kMaxSize, kMaxSize, 0, {}); }, false,
         "cell memory allocation error."},
        {"OneByMaxAt0Bits", [] { return claiming(1, kMaxSize, 0, {}); }, true},
        {"MaxByOneAt0Bits", [] { return claiming(kMaxSize, 1, 0, {}); }, true},
        {"Square100kAt0Bits", [] { return claiming(100000, 100000, 0, {}); }, true},

        // 2^31 - 1 strips.
        {"ManyStripsTablesPastEof", [] { return many_strips(8, kMaxSize, 8); }},
        {"ManyStripsTablesFarPastEof", [] { return many_strips(8, kMaxSize, kPastEof); }},
        {"ManyStripsOneOffset", [] { return many_strips(8, 1, 8); }},
        {"ManyStripsAt0Bits", [] { return many_strips(0, kMaxSize, 8); }},

        // Strips and strip tables that the file does not hold.
        {"StripPastEof", [] { return strip_past_eof(1, 64); }, false, "unexpected end of file."},
        {"LzwStripPastEof", [] { return strip_past_eof(5, 64); }, false, "unexpected end of file."},
        {"PackBitsStripPastEof", [] { return strip_past_eof(32773, 64); }, false,
         "unexpected end of file."},
        {"StripTablesPastEof", [] { return strip_past_eof(1, 1); }, false, "unexpected end of file."},
        {"StripOfFourGiB", [] { return four_gib_strip(1, zeros(100)); }, false, "unexpected end of file."},
        {"LzwStripOfFourGiB", [] { return four_gib_strip(5, lzw_encode(zeros(100))); }, false,
         "LZW unexpected end of code."},
        {"PackBitsStripOfFourGiB", [] { return four_gib_strip(32773, packbits_encode(zeros(100))); },
         false, "unexpected end of file."},

        // A description of 4 GiB - 1 bytes ends where the file ends.
        // The text that is there, up to its terminating zero.
        {"DescriptionOfFourGiB", [] { return four_gib_description(true); }, true, {}, sizeof kTailText - 1},
        {"DescriptionOfFourGiBPastEof", [] { return four_gib_description(false); }, true, {}, 0},

        // Honest files that expand a thousandfold still convert: what their
        // data fills may be had.
        {"LzwZerosExpand", [] { return claiming(4096, 1024, 8, lzw_encode(zeros(4096 * 1024)), 5); }, true},
        {"PackBitsZerosExpand",
         [] { return claiming(4096, 1024, 8, packbits_encode(zeros(4096 * 1024)), 32773); }, true},
    };
    return cases;
}

void PrintTo(const LimitCase& c, std::ostream* os) { *os << c.name; }

class Limits : public ::testing::TestWithParam<LimitCase> {};

TEST_P(Limits, StaysBounded) {
    const LimitCase& c = GetParam();
    const Bytes bytes = c.make();
    ASSERT_LT(bytes.size(), c.converts ? std::size_t{1} << 20 : std::size_t{1024}) << "the case itself grew";
    const std::string path = scratch_path(std::string("limits-") + c.name + ".tif");
    write_file(path, bytes);

    const BoundedRead r = tiff_test::bounded_read(path);
    std::printf("[ limits   ] %s (%zu bytes): %s\n", c.name, bytes.size(), r.describe().c_str());
    RecordProperty("wall_ms", static_cast<int>(r.seconds * 1000));

    if (c.converts) {
        ASSERT_EQ(r.end, BoundedRead::End::converted) << r.describe();
        if (c.description_size) {
            ASSERT_TRUE(r.description_size.has_value());
            EXPECT_EQ(*r.description_size, *c.description_size);
        }
    } else {
        ASSERT_EQ(r.end, BoundedRead::End::read_error) << r.describe();
        if (c.message) {
            EXPECT_EQ(r.message, *c.message);
        }
    }
    EXPECT_LT(r.rss_growth, kResidentBound) << r.describe();
}

INSTANTIATE_TEST_SUITE_P(HostileFiles, Limits, ::testing::ValuesIn(limit_cases()),
                         [](const ::testing::TestParamInfo<LimitCase>& info) { return info.param.name; });

// The measurement itself: a child that does hold what a file claims is seen.
TEST(LimitsProbe, SeesAnImageThatIsReallyThere) {
    const Bytes bytes = claiming(4096, 4096, 8, zeros(4096 * 4096));  // 32 MiB of cells
    const std::string path = scratch_path("limits-probe.tif");
    write_file(path, bytes);
    const BoundedRead r = tiff_test::bounded_read(path);
    ASSERT_EQ(r.end, BoundedRead::End::converted) << r.describe();
    EXPECT_EQ(r.width, 4096u);
    EXPECT_GE(r.rss_growth, 32ull << 20) << r.describe();
}

}  // namespace
