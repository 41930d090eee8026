// The reader object: rows in batches of any size give exactly read_image's
// samples, and a failing strip fails in the same call whatever the batch
// size; skip_rows runs every check; the object is reused image after image
// and two of them run on two threads at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <korvint/compression_names.h>
#include <korvint/platform.h>
#include <korvint/reader.h>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/checks.h"
#include "support/layout.h"
#include "support/read_helpers.h"
#include "support/tiff_builder.h"

namespace {

using namespace tiff_test;

constexpr std::uint16_t kLzw = 5;
constexpr std::uint16_t kPackBits = 32773;

// What a read through ImageReader in batches of `batch` rows delivered:
// every row before a failure, and for a failure its message and detail and
// the rows the failing call was asked for.
struct Streamed {
    Samples samples;
    std::optional<std::string> error;
    std::string detail;
    std::uint32_t failed_from = 0;  // first row of the failing call
    std::uint32_t failed_rows = 0;  // rows it asked for (0: open or begin_rows failed)

    std::string status() const { return error.value_or("ok"); }
};

enum class Mode { read, skip_odd_batches };

Streamed stream(korvint::ImageReader& reader, const std::string& path, std::uint32_t batch,
                Mode mode = Mode::read) {
    Streamed out;
    try {
        const korvint::ImageInfo& info = reader.open(path.c_str());
        reader.begin_rows();
        std::vector<std::uint16_t> buffer;
        for (int call = 0; reader.rows_read() < info.height; ++call) {
            out.failed_from = reader.rows_read();
            out.failed_rows = std::min(batch, info.height - out.failed_from);
            if (mode == Mode::skip_odd_batches && call % 2 == 1) {
                reader.skip_rows(out.failed_rows);
                out.samples.insert(out.samples.end(), std::size_t{out.failed_rows} * info.width, 0xDEAD);
                continue;
            }
            // Stale values in a reused buffer must all be overwritten.
            buffer.assign(std::size_t{out.failed_rows} * info.width, 0xBEEF);
            reader.read_rows(buffer.data(), out.failed_rows);
            out.samples.insert(out.samples.end(), buffer.begin(), buffer.end());
        }
        EXPECT_EQ(reader.rows_read(), info.height);
    } catch (const korvint::ReadError& e) {
        out.error = e.message();
        out.detail = e.detail();
        EXPECT_EQ(e.file_name(), path);
        // A failing call delivers no row.
        EXPECT_EQ(reader.rows_read(), out.failed_from);
    }
    return out;
}

std::string write_image(const std::string& name, const Bytes& bytes) {
    const std::string path = scratch_path(name);
    write_file(path, bytes);
    return path;
}

struct StreamCase {
    const char* name;
    Layout layout;
};

// Every compression, several depths and strip heights, both byte orders,
// fill order 2 and differencing; the 16-bit uncompressed one has strips of
// 72,000 and 66,000 bytes, read straight to the cells when asked for whole.
const std::vector<StreamCase>& stream_cases() {
    static const std::vector<StreamCase> cases = {
        {"Raw1Bit", {37, 11, 1, Order::little, 1, 1, 3, 1}},
        {"Raw4BitFill2", {21, 9, 4, Order::big, 2, 1, 4, 1}},
        {"Raw12BitPredictor", {13, 10, 12, Order::little, 1, 2, 3, 1}},
        {"Raw16BitLargeStrips", {300, 230, 16, Order::big, 1, 1, 120, 1}},
        {"Raw16BitOneStripPredictor", {40, 9, 16, Order::little, 1, 2, 0, 1}},
        {"Raw0Bit", {5, 7, 0, Order::little, 1, 1, 3, 1}},
        {"Lzw8BitPredictor", {50, 13, 8, Order::little, 1, 2, 5, kLzw}},
        {"Lzw16BitPredictor", {33, 12, 16, Order::little, 1, 2, 7, kLzw}},
        {"Lzw1BitFill2", {70, 9, 1, Order::big, 2, 1, 2, kLzw}},
        {"Lzw12BitOneStrip", {29, 8, 12, Order::big, 1, 1, 0, kLzw}},
        {"PackBits8Bit", {60, 10, 8, Order::little, 1, 1, 3, kPackBits}},
        {"PackBits12BitRowPerStrip", {9, 8, 12, Order::little, 1, 1, 1, kPackBits}},
        {"PackBits16Bit", {20, 7, 16, Order::big, 1, 1, 0, kPackBits}},
    };
    return cases;
}

void PrintTo(const StreamCase& c, std::ostream* os) { *os << c.name; }

std::uint32_t strip_height(const Layout& l) {
    return l.rows_per_strip == 0 || l.rows_per_strip > l.height ? l.height : l.rows_per_strip;
}

// 1 row, 3 rows, a strip, a strip and a row (crossing strips), the image.
std::vector<std::uint32_t> batch_sizes(const Layout& l) {
    return {1, 3, strip_height(l), strip_height(l) + 1, l.height};
}

class ReaderApiTest : public ::testing::TestWithParam<StreamCase> {};

TEST_P(ReaderApiTest, EveryBatchSizeGivesReadImagesSamples) {
    const Layout& l = GetParam().layout;
    std::mt19937 rng(l.width * 31 + l.bits);
    const Samples want = random_samples(rng, l);
    const std::string path = write_image("stream.tif", layout_image(want, l).bytes());
    const ReadOutcome whole = read_path(path);
    ASSERT_EQ(whole.status(), "ok");
    ASSERT_EQ(whole.samples(), want);

    korvint::ImageReader reader;
    for (std::uint32_t batch : batch_sizes(l)) {
        SCOPED_TRACE("batch " + std::to_string(batch));
        const Streamed got = stream(reader, path, batch);
        ASSERT_EQ(got.status(), "ok") << got.detail;
        EXPECT_EQ(first_difference(got.samples, whole.samples(), l.width), "");
    }
}

// Rows read in parts (of 8 or 24 samples, and the rest of the row) give the
// samples whole rows give, whatever the depth, compression, fill order,
// byte order and differencing (which runs on across a row's parts); rows in
// parts and whole rows mix between rows.
TEST_P(ReaderApiTest, RowPartsGiveTheSameSamples) {
    const Layout& l = GetParam().layout;
    std::mt19937 rng(l.width * 7 + l.bits);
    const Samples want = random_samples(rng, l);
    const std::string path = write_image("stream-parts.tif", layout_image(want, l).bytes());
    korvint::ImageReader reader;
    for (std::uint32_t part : {8u, 24u}) {
        SCOPED_TRACE("parts of " + std::to_string(part));
        reader.open(path.c_str());
        reader.begin_rows();
        Samples got(want.size(), 0xBEEF);
        for (std::uint32_t row = 0; row < l.height; ++row) {
            std::uint16_t* cells = got.data() + std::size_t{row} * l.width;
            if (row % 3 == 2) {
                reader.read_rows(cells, 1);
                continue;
            }
            for (std::uint32_t x = 0; x < l.width; x += part) {
                reader.read_row_part(cells + x, std::min(part, l.width - x));
                if (x + part < l.width) {
                    EXPECT_THROW(reader.read_rows(cells, 1), std::logic_error) << "inside a row";
                }
            }
        }
        EXPECT_EQ(reader.rows_read(), l.height);
        EXPECT_EQ(first_difference(got, want, l.width), "");
    }
    // A part that would end off a byte boundary inside the row, or run past
    // its end, is the caller's mistake.
    reader.open(path.c_str());
    reader.begin_rows();
    std::vector<std::uint16_t> cells(l.width + 8);
    if (l.width > 8) {
        EXPECT_THROW(reader.read_row_part(cells.data(), 7), std::logic_error);
    }
    EXPECT_THROW(reader.read_row_part(cells.data(), l.width + 1), std::logic_error);
}

// Skipped rows are checked like read ones: the rows read between them are
// the right ones.
TEST_P(ReaderApiTest, SkippingSomeBatchesLeavesTheOthersRight) {
    const Layout& l = GetParam().layout;
    std::mt19937 rng(l.width * 17 + l.bits);
    const Samples want = random_samples(rng, l);
    const std::string path = write_image("stream-skip.tif", layout_image(want, l).bytes());
    korvint::ImageReader reader;
    for (std::uint32_t batch : {1u, 3u, strip_height(l)}) {
        SCOPED_TRACE("batch " + std::to_string(batch));
        const Streamed got = stream(reader, path, batch, Mode::skip_odd_batches);
        ASSERT_EQ(got.status(), "ok") << got.detail;
        ASSERT_EQ(got.samples.size(), want.size());
        for (std::size_t i = 0; i < want.size(); ++i) {
            if (got.samples[i] == 0xDEAD) continue;  // a skipped row
            ASSERT_EQ(got.samples[i], want[i]) << "row " << i / l.width << " column " << i % l.width;
        }
    }
}

// The samples of `path` through a reader mapping them to the full range,
// in rows of `part` samples (the last part of a row what is left), or
// whole rows when part is 0, in batches of `batch` rows.
Samples read_scaled(korvint::ImageReader& reader, const std::string& path, std::uint32_t batch, std::uint32_t part) {
    reader.set_scale(korvint::SampleScale::bits);
    const korvint::ImageInfo& info = reader.open(path.c_str());
    reader.begin_rows();
    Samples got(std::size_t{info.width} * info.height, 0xBEEF);
    for (std::uint32_t row = 0; row < info.height;) {
        std::uint16_t* cells = got.data() + std::size_t{row} * info.width;
        if (part == 0) {
            const std::uint32_t n = std::min(batch, info.height - row);
            reader.read_rows(cells, n);
            row += n;
            continue;
        }
        for (std::uint32_t x = 0; x < info.width; x += part) reader.read_row_part(cells + x, std::min(part, info.width - x));
        ++row;
    }
    return got;
}

// With the mapping on, every batch size and row parts give the full-range
// values of the samples (differencing summed across parts before it), and
// the reader keeps the setting from image to image until it is set back.
TEST_P(ReaderApiTest, ScaledRowsAreTheSamplesFullRange) {
    const Layout& l = GetParam().layout;
    std::mt19937 rng(l.width * 5 + l.bits);
    const Samples want = random_samples(rng, l);
    const Samples full = full_range(want, l.bits);
    const std::string path = write_image("stream-scaled.tif", layout_image(want, l).bytes());
    korvint::ImageReader reader;
    for (std::uint32_t batch : batch_sizes(l)) {
        SCOPED_TRACE("batch " + std::to_string(batch));
        EXPECT_EQ(first_difference(read_scaled(reader, path, batch, 0), full, l.width), "");
    }
    for (std::uint32_t part : {8u, 24u}) {
        SCOPED_TRACE("parts of " + std::to_string(part));
        EXPECT_EQ(first_difference(read_scaled(reader, path, 1, part), full, l.width), "");
    }
    // Kept for the next image; set back, the samples as stored.
    const Streamed again = stream(reader, path, l.height);
    ASSERT_EQ(again.status(), "ok");
    EXPECT_EQ(first_difference(again.samples, full, l.width), "");
    reader.set_scale(korvint::SampleScale::none);
    EXPECT_EQ(first_difference(stream(reader, path, l.height).samples, want, l.width), "");
}

INSTANTIATE_TEST_SUITE_P(Images, ReaderApiTest, ::testing::ValuesIn(stream_cases()),
                         [](const ::testing::TestParamInfo<StreamCase>& info) { return info.param.name; });

// Images whose strip 1 of 3 (rows 3 to 5) fails, and the row whose reading
// fails: the call that asks for that row throws read_image's message and
// detail, and every earlier call delivers the right rows.
struct FailCase {
    const char* name;
    Bytes bytes;
    std::string message;
    std::uint32_t failing_row;
    Samples before;  // the rows before the failing one
};

// A 4 x 9 image, 3 rows per strip, from three strips as stored.
Bytes three_strips(std::uint16_t bits, std::uint16_t compression, std::vector<Bytes> strips) {
    GrayImage g;
    g.width = 4;
    g.height = 9;
    g.bits = bits;
    g.rows_per_strip = 3;
    g.compression = compression;
    g.strips = std::move(strips);
    return gray_image(Order::little, g).bytes();
}

Bytes ramp(std::size_t n, std::uint8_t first) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(first + i);
    return b;
}

// LZW codes at 9 bits: a Clear code, the given codes, EndOfInformation.
Bytes lzw_codes(std::initializer_list<int> codes, bool clear_first = true) {
    LzwCodeWriter w;
    if (clear_first) w.put(256, 9);
    for (int c : codes) w.put(static_cast<std::uint32_t>(c), 9);
    w.put(257, 9);
    return w.bytes();
}

std::vector<FailCase> fail_cases() {
    const Bytes r0 = ramp(12, 0), r1 = ramp(12, 12), r2 = ramp(12, 24);
    Bytes r1_short(r1.begin(), r1.end() - 1);
    Bytes r1_long = r1;
    r1_long.push_back(0);
    Bytes trailing_header = packbits_encode(r1);
    trailing_header.push_back(0x80);
    // 8-bit rows 0 to 4 hold the values 0 to 19.
    const Samples ramp_before = [] {
        Samples v(20);
        for (std::uint16_t i = 0; i < 20; ++i) v[i] = i;
        return v;
    }();
    // 16 bits, little-endian: rows of the bytes 0 to 23, then 40 to 55.
    const Bytes wide0 = ramp(24, 0);
    Bytes wide1 = ramp(24, 40);
    wide1.resize(23);
    Samples wide_before;
    for (const Bytes* b : {&wide0, static_cast<const Bytes*>(&wide1)})
        for (std::size_t i = 0; i + 1 < b->size() && wide_before.size() < 20; i += 2)
            wide_before.push_back(static_cast<std::uint16_t>((*b)[i] | ((*b)[i + 1] << 8)));
    return {
        {"RawStripShort", three_strips(8, 1, {r0, r1_short, r2}), "too few codes.", 5, ramp_before},
        {"RawStripLong", three_strips(8, 1, {r0, r1_long, r2}), "too many codes.", 5, ramp_before},
        {"Raw16BitStripShort", three_strips(16, 1, {wide0, wide1, ramp(24, 80)}), "too few codes.", 5, wide_before},
        {"LzwNoClearCode", three_strips(8, kLzw, {lzw_encode(r0), lzw_codes({1, 2}, false), lzw_encode(r2)}),
         "LZW missing first clear code.", 3, ramp_before},
        // Row 3 takes the first four codes' bytes; row 4 needs the fifth.
        {"LzwTooLargeCodeInRow4",
         three_strips(8, kLzw, {lzw_encode(r0), lzw_codes({12, 13, 14, 15, 300}), lzw_encode(r2)}),
         "LZW too large code.", 4, ramp_before},
        {"PackBitsHeaderLeftOver",
         three_strips(8, kPackBits, {packbits_encode(r0), trailing_header, packbits_encode(r2)}),
         "MPB too many codes.", 5, ramp_before},
        {"ZeroBitStripWithAByte", three_strips(0, 1, {{}, {7}, {}}), "too many codes.", 5, Samples(20, 0)},
    };
}

// A failure keeps its message, detail and row at every batch size, with
// the samples as stored and mapped to the full range alike (the mapping
// changes no check); the rows before it come as the reader gives them.
TEST(ReaderApiFailure, SameMessageDetailAndRowForEveryBatchSize) {
    for (const korvint::SampleScale scale : {korvint::SampleScale::none, korvint::SampleScale::bits}) {
        SCOPED_TRACE(scale == korvint::SampleScale::bits ? "mapped" : "as stored");
        korvint::ImageReader reader;
        reader.set_scale(scale);
        for (const FailCase& c : fail_cases()) {
            SCOPED_TRACE(c.name);
            const std::string path = write_image("stream-fail.tif", c.bytes);
            const ReadOutcome whole = read_path(path);
            ASSERT_EQ(whole.status(), c.message);
            ASSERT_NE(whole.error_detail.find("strip 1 "), std::string::npos) << whole.error_detail;
            const int bits = whole.bits;  // stored before the strips are read
            for (std::uint32_t batch : {1u, 2u, 3u, 4u, 9u}) {
                SCOPED_TRACE("batch " + std::to_string(batch));
                const Streamed got = stream(reader, path, batch);
                ASSERT_EQ(got.status(), c.message);
                EXPECT_EQ(got.detail, whole.error_detail);
                // The failing call is the one that asked for the failing row.
                EXPECT_LE(got.failed_from, c.failing_row);
                EXPECT_GT(got.failed_from + got.failed_rows, c.failing_row);
                // The rows before it are the image's.
                const Samples before(c.before.begin(), c.before.begin() + std::ptrdiff_t{got.failed_from} * 4);
                EXPECT_EQ(got.samples, scale == korvint::SampleScale::bits ? full_range(before, bits) : before);
            }
            // The reader is closed by the failure and takes the next image.
            EXPECT_THROW(reader.read_rows(nullptr, 0), std::logic_error);
        }
    }
}

// Every depth from 0 to 16 in both byte orders, with and without
// differencing, over the three compressions in turn and both fill orders:
// whole rows and parts of rows, mapped to the full range.
TEST(ReaderApiScale, EveryDepthEveryLayout) {
    std::mt19937 rng(1616);
    std::uniform_int_distribution<std::uint32_t> width(9, 70), height(1, 9), rps(0, 4);
    const std::uint16_t compressions[] = {1, kLzw, kPackBits};
    korvint::ImageReader reader;
    int turn = 0;
    for (std::uint16_t bits = 0; bits <= 16; ++bits)
        for (Order order : {Order::little, Order::big})
            for (std::uint16_t predictor : {1, 2}) {
                const std::uint16_t fill = static_cast<std::uint16_t>(1 + turn % 2);
                const Layout l{width(rng), height(rng), bits, order, fill, predictor, rps(rng),
                               compressions[turn++ % 3]};
                SCOPED_TRACE(std::to_string(bits) + " bits, " + order_name(order) + ", predictor " +
                             std::to_string(predictor) + ", compression " + std::to_string(l.compression) +
                             ", fill " + std::to_string(fill) + ", " + std::to_string(l.width) + " x " +
                             std::to_string(l.height));
                const Samples want = random_samples(rng, l);
                const std::string path = write_image("scaled-layout.tif", layout_image(want, l).bytes());
                EXPECT_EQ(first_difference(read_scaled(reader, path, l.height, 0), full_range(want, bits), l.width), "");
                EXPECT_EQ(first_difference(read_scaled(reader, path, 1, 8), full_range(want, bits), l.width), "");
            }
}

// Skipping runs every strip's checks: a bad last strip fails under
// skip_rows too, also at 0 bits where no row takes a byte.
TEST(ReaderApiSkip, BadLastStripFailsWhenSkipped) {
    const Bytes r0 = ramp(12, 0), r1 = ramp(12, 12);
    Bytes r2_long = ramp(13, 24);
    struct Case {
        const char* name;
        Bytes bytes;
        const char* message;
    };
    Bytes lzw_trailing = lzw_encode(ramp(12, 24));
    lzw_trailing.push_back(0);
    Bytes packbits_trailing = packbits_encode(ramp(12, 24));
    packbits_trailing.push_back(0x80);
    const std::vector<Case> cases = {
        {"Raw", three_strips(8, 1, {r0, r1, r2_long}), "too many codes."},
        {"Lzw", three_strips(8, kLzw, {lzw_encode(r0), lzw_encode(r1), lzw_trailing}), "LZW too many codes."},
        {"PackBits", three_strips(8, kPackBits, {packbits_encode(r0), packbits_encode(r1), packbits_trailing}),
         "MPB too many codes."},
        {"ZeroBits", three_strips(0, 1, {{}, {}, {9}}), "too many codes."},
    };
    korvint::ImageReader reader;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = write_image("skip-fail.tif", c.bytes);
        for (std::uint32_t first : {0u, 7u}) {
            reader.open(path.c_str());
            reader.begin_rows();
            reader.skip_rows(first);
            try {
                reader.skip_rows(9 - first);
                ADD_FAILURE() << "skip_rows passed over the bad last strip";
            } catch (const korvint::ReadError& e) {
                EXPECT_STREQ(e.message(), c.message);
                EXPECT_EQ(e.detail().rfind("strip 2 of 3 (rows 6 to 8)", 0), 0u) << e.detail();
            }
            EXPECT_EQ(reader.rows_read(), first);
        }
    }
}

// At 0 bits every cell is 0, also in a buffer that held other values.
TEST(ReaderApiRows, ZeroBitRowsOverwriteTheBuffer) {
    const std::string path = write_image("zero-bits.tif", three_strips(0, 1, {{}, {}, {}}));
    korvint::ImageReader reader;
    const korvint::ImageInfo& info = reader.open(path.c_str());
    EXPECT_EQ(info.bits, 0);
    reader.begin_rows();
    std::vector<std::uint16_t> buffer(4 * 9, 0xFFFF);
    reader.read_rows(buffer.data(), 9);
    EXPECT_EQ(buffer, std::vector<std::uint16_t>(4 * 9, 0));
}

// The one table of compression names: both Deflate numbers under one name,
// and no name (nullptr, which each line words in its own way) for a number
// outside it, whatever its width.
TEST(ReaderApiNames, CompressionNamesAndTheNumbersWithout) {
    const std::vector<std::pair<std::uint32_t, const char*>> cases{
        {1, "uncompressed"}, {5, "LZW"}, {32773, "PackBits"}, {8, "Deflate"}, {32946, "Deflate"},
        {6, "old JPEG"}, {34887, "LERC"}, {0, nullptr}, {9, nullptr}, {65535, nullptr}, {65536 + 8, nullptr},
    };
    for (const auto& [number, name] : cases) {
        const char* got = korvint::compression_name(number);
        if (name == nullptr) EXPECT_EQ(got, nullptr) << number;
        else EXPECT_STREQ(got, name) << number;
    }
}

TEST(ReaderApiOpen, InfoAndDescription) {
    GrayImage g;
    g.width = 6;
    g.height = 2;
    g.bits = 12;
    g.compression = kPackBits;
    g.description = "a scan";
    g.strips = {packbits_encode(Bytes(18, 0x11))};
    const std::string path = write_image("info.tif", gray_image(Order::big, g).bytes());
    korvint::ImageReader reader;
    const korvint::ImageInfo& info = reader.open(path.c_str());
    EXPECT_EQ(info.width, 6u);
    EXPECT_EQ(info.height, 2u);
    EXPECT_EQ(info.bits, 12);
    EXPECT_EQ(info.compression, kPackBits);
    EXPECT_EQ(info.description, std::optional<std::string>("a scan"));
    // Not asked for: not looked up, until it is.
    EXPECT_EQ(reader.open(path.c_str(), false).description, std::nullopt);
    EXPECT_EQ(reader.read_description().description, std::optional<std::string>("a scan"));
    EXPECT_EQ(info.description, std::optional<std::string>("a scan")) << "the info open() returned";
}

// open on a file the caller opened: the file stays the caller's, open
// after a ReadError and after close(), so that another reader may read it
// next; what could not be opened is said as open() says it by name.
TEST(ReaderApiOpen, GivenFileStaysTheCallers) {
    GrayImage g;
    g.width = 2;
    g.height = 1;
    g.compression = 8;
    g.strips = {Bytes{1, 2}};
    const std::string refused = write_image("given-refused.tif", gray_image(Order::little, g).bytes());
    const std::string good = write_image("given-good.tif", three_strips(8, 1, {ramp(12, 0), ramp(12, 12), ramp(12, 24)}));
    namespace platform = korvint::platform;
    auto still_open = [](platform::FileHandle file, const std::string& path) {
        const platform::FileStatus a = platform::status_of(file), b = platform::status_of(path.c_str());
        std::uint8_t byte = 0;
        int error = 0;
        return a.error == 0 && b.error == 0 && a.id == b.id && platform::read_at(file, 0, &byte, 1, error) == 1;
    };
    korvint::ImageReader reader;
    const platform::OpenedFile bad = platform::open_regular_file(refused.c_str());
    ASSERT_EQ(bad.result, platform::OpenedFile::Result::opened);
    try {
        reader.open(bad, refused.c_str());
        ADD_FAILURE() << "Deflate read";
    } catch (const korvint::ReadError& e) {
        EXPECT_EQ(e.message_id(), korvint::ReadError::Message::unknown_compression);
        EXPECT_EQ(e.detail(), "Compression 8 (Deflate)");
    }
    EXPECT_TRUE(still_open(bad.handle, refused)) << "after a ReadError";
    platform::close_file(bad.handle);

    const platform::OpenedFile file = platform::open_regular_file(good.c_str());
    ASSERT_EQ(file.result, platform::OpenedFile::Result::opened);
    const korvint::ImageInfo& info = reader.open(file, good.c_str());
    reader.begin_rows();
    std::vector<std::uint16_t> rows(std::size_t{info.width} * info.height);
    reader.read_rows(rows.data(), info.height);
    EXPECT_EQ(rows[13], 13);
    reader.close();
    EXPECT_TRUE(still_open(file.handle, good)) << "after close()";
    platform::close_file(file.handle);

    const std::string missing = scratch_path("given-missing.tif");
    try {
        reader.open(platform::open_regular_file(missing.c_str()), missing.c_str());
        ADD_FAILURE() << "a missing file read";
    } catch (const korvint::ReadError& e) {
        EXPECT_EQ(e.message_id(), korvint::ReadError::Message::file_not_found);
        EXPECT_EQ(e.detail(), "No such file or directory");
    }
    const std::string dir = scratch_path("given-dir");
    std::filesystem::create_directories(dir);
    try {
        reader.open(platform::open_regular_file(dir.c_str()), dir.c_str());
        ADD_FAILURE() << "a directory read";
    } catch (const korvint::ReadError& e) {
        EXPECT_EQ(e.message_id(), korvint::ReadError::Message::bad_magic);
        EXPECT_EQ(e.detail(), "not a regular file (directory)");
        EXPECT_TRUE(e.facts().not_regular);
    }
}

// open_same: a second reader of one image reads the very file the first has
// open, though another file has taken its name since.
TEST(ReaderApiOpen, SecondReaderReadsTheSameFileNotTheName) {
    const Bytes first = ramp(12, 1), other = ramp(12, 100);
    const std::string path = write_image("same.tif", three_strips(8, 1, {first, ramp(12, 0), ramp(12, 0)}));
    korvint::ImageReader reader, twin;
    EXPECT_THROW(twin.open_same(reader), std::logic_error);
    reader.open(path.c_str());
    const std::string replacement = write_image("same-other.tif", three_strips(8, 1, {other, ramp(12, 0), ramp(12, 0)}));
    // Windows lets no other file take the name of a file that is open: there
    // the case cannot arise.
    std::error_code taken;
    std::filesystem::rename(replacement, path, taken);
    if (taken) GTEST_SKIP() << "the name of an open file cannot be taken here: " << taken.message();
    const korvint::ImageInfo& info = twin.open_same(reader);
    twin.begin_rows();
    std::vector<std::uint16_t> cells(std::size_t{info.width} * 3);
    twin.read_rows(cells.data(), 3);
    EXPECT_EQ(Samples(cells.begin(), cells.end()), Samples(first.begin(), first.end()));
}

// Later pages on the same open file: each with the first page's checks, and
// a second reader of the image (open_same) reads the page the first is on.
TEST(ReaderApiOpen, LaterPagesAndPlanesForBothReaders) {
    // Page 2 is the first directory again, its strip offsets moved on to
    // strips of its own at the end; the chain's next offset links them.
    Bytes b = three_strips(8, 1, {ramp(12, 0), ramp(12, 12), ramp(12, 24)});
    auto get32 = [&](std::size_t at) {
        return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | std::uint32_t{b[at + 3]} << 24;
    };
    auto put32 = [&](std::size_t at, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
    };
    const std::uint32_t ifd = get32(4);
    const std::uint32_t entries = b[ifd] | b[ifd + 1] << 8;
    std::uint32_t offsets_at = 0;
    for (std::uint32_t e = 0; e < entries; ++e)
        if ((b[ifd + 2 + 12 * e] | b[ifd + 3 + 12 * e] << 8) == 273) offsets_at = get32(ifd + 2 + 12 * e + 8);
    ASSERT_NE(offsets_at, 0u);
    const Bytes second = ramp(36, 100);
    const auto strips_at = static_cast<std::uint32_t>(b.size());
    b.insert(b.end(), second.begin(), second.end());
    const auto table_at = static_cast<std::uint32_t>(b.size());
    for (std::uint32_t s = 0; s < 3; ++s) b.insert(b.end(), {0, 0, 0, 0});
    for (std::uint32_t s = 0; s < 3; ++s) put32(table_at + 4 * s, strips_at + 12 * s);
    const auto copy = static_cast<std::uint32_t>(b.size());
    b.insert(b.end(), b.begin() + ifd, b.begin() + ifd + 2 + 12 * entries + 4);
    for (std::uint32_t e = 0; e < entries; ++e)
        if ((b[copy + 2 + 12 * e] | b[copy + 3 + 12 * e] << 8) == 273) put32(copy + 2 + 12 * e + 8, table_at);
    put32(ifd + 2 + 12 * entries, copy);
    const std::string path = write_image("pages.tif", b);

    korvint::ImageReader reader, twin;
    std::vector<std::uint16_t> cells(36);
    const korvint::ImageInfo& info = reader.open(path.c_str());
    EXPECT_EQ(info.next_directory, copy);
    EXPECT_EQ(reader.walk_pages().pages, 2u);
    reader.open_next_page();
    EXPECT_EQ(info.next_directory, 0u);
    EXPECT_THROW(reader.open_next_page(), std::logic_error);
    twin.open_same(reader);
    twin.begin_rows();
    twin.read_rows(cells.data(), 9);
    EXPECT_EQ(Samples(cells.begin(), cells.end()), Samples(second.begin(), second.end()));
    reader.begin_rows();
    reader.read_rows(cells.data(), 9);
    EXPECT_EQ(Samples(cells.begin(), cells.end()), Samples(second.begin(), second.end()));
    // The second page has its own strips: no run of planes after the first.
    reader.open(path.c_str());
    reader.begin_rows();
    const std::optional<korvint::PlaneRun> run = reader.plane_run();
    ASSERT_TRUE(run);
    EXPECT_EQ(run->bytes, 36u);
    // Whole planes from the first plane's start to the end of the file;
    // plane 1 is the 36 bytes right after the first plane.
    EXPECT_EQ(run->planes, (b.size() - run->start) / 36);
    reader.open_plane(*run, 1);
    twin.open_same(reader);
    twin.begin_rows();
    twin.read_rows(cells.data(), 9);
    EXPECT_EQ(Samples(cells.begin(), cells.end()), Samples(b.begin() + run->start + 36, b.begin() + run->start + 72));
}

// Calls out of order are the caller's mistake, not the file's.
TEST(ReaderApiOpen, CallsOutOfOrderThrowLogicError) {
    const std::string path = write_image("order.tif", three_strips(8, 1, {ramp(12, 0), ramp(12, 12), ramp(12, 24)}));
    korvint::ImageReader reader;
    std::uint16_t cells[4 * 9];
    EXPECT_THROW(reader.begin_rows(), std::logic_error);
    EXPECT_THROW(reader.read_rows(cells, 1), std::logic_error);
    EXPECT_THROW(reader.read_description(), std::logic_error);
    reader.open(path.c_str());
    EXPECT_THROW(reader.read_rows(cells, 1), std::logic_error);
    EXPECT_THROW(reader.skip_rows(1), std::logic_error);
    reader.begin_rows();
    EXPECT_THROW(reader.begin_rows(), std::logic_error);
    EXPECT_THROW(reader.read_description(), std::logic_error);
    EXPECT_THROW(reader.read_rows(cells, 10), std::logic_error);
    reader.read_rows(cells, 8);
    EXPECT_THROW(reader.skip_rows(2), std::logic_error);
    reader.read_rows(cells, 1);
    EXPECT_EQ(reader.rows_read(), 9u);
    EXPECT_THROW(reader.read_rows(cells, 1), std::logic_error);
    reader.close();
    EXPECT_THROW(reader.read_rows(cells, 0), std::logic_error);
}

// Two readers on two threads, each decoding its own image many times one
// row at a time: a state shared between them would mix their strips.
TEST(ReaderApiThreads, TwoReadersDecodeTheirOwnImages) {
    const Layout lzw{300, 120, 8, Order::little, 1, 2, 16, kLzw};
    const Layout packbits{250, 100, 16, Order::big, 1, 1, 7, kPackBits};
    std::mt19937 rng(2);
    const Samples want_lzw = random_samples(rng, lzw);
    const Samples want_packbits = random_samples(rng, packbits);
    const std::string path_lzw = write_image("thread-lzw.tif", layout_image(want_lzw, lzw).bytes());
    const std::string path_packbits = write_image("thread-packbits.tif", layout_image(want_packbits, packbits).bytes());

    auto work = [](const std::string& path, const Samples& want, std::string& fault) {
        korvint::ImageReader reader;
        for (int round = 0; round < 20 && fault.empty(); ++round) {
            try {
                const korvint::ImageInfo& info = reader.open(path.c_str());
                reader.begin_rows();
                std::vector<std::uint16_t> row(info.width);
                for (std::uint32_t r = 0; r < info.height && fault.empty(); ++r) {
                    reader.read_rows(row.data(), 1);
                    if (!std::equal(row.begin(), row.end(), want.begin() + std::ptrdiff_t{r} * info.width))
                        fault = "round " + std::to_string(round) + ", row " + std::to_string(r) + " differs";
                }
            } catch (const korvint::ReadError& e) {
                fault = std::string(e.message()) + " " + e.detail();
            }
        }
    };
    std::string fault_lzw, fault_packbits;
    std::thread a(work, std::cref(path_lzw), std::cref(want_lzw), std::ref(fault_lzw));
    std::thread b(work, std::cref(path_packbits), std::cref(want_packbits), std::ref(fault_packbits));
    a.join();
    b.join();
    EXPECT_EQ(fault_lzw, "");
    EXPECT_EQ(fault_packbits, "");
}

}  // namespace
