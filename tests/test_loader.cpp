// Loading: the header, the tag directory, every attribute check in its order,
// the strip tables and the uncompressed strip budget, each through crafted
// files in both byte orders.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <numeric>
#include <string>
#include <vector>

#include "support/read_helpers.h"
#include "support/tiff_builder.h"
#include "support/tiff_io.h"

namespace {

using namespace tiff_test;

using Samples = std::vector<std::uint16_t>;

// Far beyond the end of every file built here, the largest of which carries a description of 3000
// characters, so nothing can be read at this offset. A case that builds bigger files has to raise
// it.
constexpr std::uint32_t kPastEof = 1'000'000;
// One more than the largest width or height that the reader takes: 0x7FFFFFFF passes in
// LargestWidthWithoutRows, while this value is refused as too large.
constexpr std::uint32_t k2pow31 = 0x80000000u;

// Consecutive values make a lost, doubled or shifted byte show up in the samples. They wrap to 0
// after 255, the element type being 8 bits wide.
Bytes iota_bytes(std::size_t n, std::uint8_t first = 0) {
    Bytes b(n);
    std::iota(b.begin(), b.end(), first);
    return b;
}

// A valid 4 x 3 8-bit image in one strip holding the samples 0 to 11.
TiffBuilder base(Order o) {
    // The sizes agree exactly: 4 samples of 8 bits in 3 rows need 12 bytes, which is what the
    // strip holds. The cases with 11 and 13 bytes miss that budget by one on either side. The
    // depth is left at the builder's default, which the expectations take to be 8.
    GrayImage g;
    g.width = 4;
    g.height = 3;
    g.strips = {iota_bytes(12)};
    return gray_image(o, g);
}

// Expect copies this as its default, so a case built on base() needs no expectation of its own as
// long as its change must leave the picture as it is.
const Samples kBaseSamples{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};

// The same picture at 1 bit per sample, for cases where BitsPerSample is
// read as absent: rows 1010, 0101, 1111.
TiffBuilder base_1bit(Order o) {
    // Each row starts on a new byte, so 4 one-bit samples fill the high half of one and the low
    // half is padding: 0xA0 is 1010 0000 and gives 1, 0, 1, 0. Three rows take 3 bytes. The depth
    // is not set here, so a case has to remove or spoil BitsPerSample itself to make the reader
    // fall back to 1 bit.
    GrayImage g;
    g.width = 4;
    g.height = 3;
    g.strips = {{0xA0, 0x50, 0xF0}};
    return gray_image(o, g);
}

// The bytes 0xA0, 0x50 and 0xF0 read from the highest bit down, four samples to a row with the
// padding left out.
const Samples k1BitSamples{1, 0, 1, 0, 0, 1, 0, 1, 1, 1, 1, 1};

// A 2 x 5 8-bit image with RowsPerStrip 2: three strips of 4, 4 and 2 bytes.
TiffBuilder five_rows(Order o) {
    // 5 rows at 2 per strip make 3 strips, the last with the single row that is left: 2 x 2 = 4
    // bytes, 4 bytes, then 2. The uneven end tells a strip count rounded up from one rounded down,
    // and a last strip cut to the image from a full one.
    GrayImage g;
    g.width = 2;
    g.height = 5;
    g.rows_per_strip = 2;
    g.strips = {{0, 1, 2, 3}, {4, 5, 6, 7}, {8, 9}};
    return gray_image(o, g);
}

// Builds once to learn the file size, lets the test patch the builder with
// that size (for offsets that straddle the end of the file), builds again.
Bytes with_size(TiffBuilder b, const std::function<void(TiffBuilder&, std::uint32_t)>& patch) {
    // The patch may change values, such as the value_offset of an entry, but must not add or
    // remove bytes: the size handed to it comes from the first build and would no longer fit the
    // second.
    const auto size = static_cast<std::uint32_t>(b.bytes().size());
    patch(b, size);
    return b.bytes();
}

// Meant for cutting only. A size above the current one would pad the file with zeros instead.
Bytes truncated(Bytes b, std::size_t size) {
    b.resize(size);
    return b;
}

// What a successful read has to give. The defaults describe the picture of base(); samples without
// a value are not compared.
struct Expect {
    std::uint32_t width = 4;
    std::uint32_t height = 3;
    int bits = 8;
    std::optional<Samples> samples = kBaseSamples;
    // Two levels with three meanings: no outer value skips the check, an outer value that holds
    // nothing demands that no description is reported, and an outer value that holds "" demands an
    // empty one.
    std::optional<std::optional<std::string>> description;  // checked when set
};

// One crafted file and its required outcome. The same recipe is run once for each byte order. The
// expect member counts only when status is "ok", and wants selects the outputs that are asked for.
struct LoaderCase {
    const char* name;
    std::function<Bytes(Order)> make;
    std::string status;  // "ok" or the message
    Expect expect{};
    ReadWants wants{};
};

// Goes with base_1bit(): the 4 x 3 size stays at the defaults, only depth and samples differ.
Expect one_bit() {
    Expect e;
    e.bits = 1;
    e.samples = k1BitSamples;
    return e;
}

// The samples run on from 0 to 9 across the strip borders, so strips that are joined in the wrong
// order or overlap are noticed.
Expect five_rows_ok() {
    Expect e;
    e.width = 2;
    e.height = 5;
    e.samples = Samples{0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    return e;
}

// Assigning an optional string fills the outer level of the member even when the string is absent.
// So described(std::nullopt) asks for a check that no description was found; it does not switch
// the check off.
Expect described(std::optional<std::string> text) {
    Expect e;
    e.description = std::move(text);
    return e;
}

Expect no_rows(std::uint32_t width = 4, std::uint32_t height = 3, int bits = 8) {
    Expect e;
    e.width = width;
    e.height = height;
    e.bits = bits;
    // Without this the default samples would stay in place and the test would look for the base
    // picture in a read that asked for no rows.
    e.samples.reset();
    return e;
}

// Rows not wanted, description wanted. With it the cases show what still runs in that mode: the
// attribute checks do, while missing or broken strip tables go unnoticed.
constexpr ReadWants kNoRows{false, true};

// The groups follow the order in which the reader checks a file. A case with Before in its name
// pins that order: its file has two faults with different messages, and the earlier check has to
// win. Moving a check in the reader therefore breaks a case here even if every single fault is
// still caught.
const std::vector<LoaderCase>& loader_cases() {
    // Built on first use and kept for the rest of the run, so tests may hold references into it.
    // The names become parts of test names, for which GoogleTest wants them unique and made of
    // letters, digits and underscores.
    static const std::vector<LoaderCase> cases = {
        {"Valid", [](Order o) { return base(o).bytes(); }, "ok", described(std::nullopt)},

        // Header.
        {"EmptyFile", [](Order) { return Bytes{}; }, "bad magic number."},
        {"OnlyOneByte", [](Order o) { return truncated(base(o).bytes(), 1); }, "bad magic number."},
        {"CutAfterMark", [](Order o) { return truncated(base(o).bytes(), 2); }, "bad magic number."},
        {"CutInsideMagic", [](Order o) { return truncated(base(o).bytes(), 3); }, "bad magic number."},
        {"MarkIM", [](Order o) { return base(o).mark('I', 'M').bytes(); }, "bad magic number."},
        {"MarkMI", [](Order o) { return base(o).mark('M', 'I').bytes(); }, "bad magic number."},
        {"MarkXX", [](Order o) { return base(o).mark('X', 'X').bytes(); }, "bad magic number."},
        {"MarkLowercase", [](Order o) { return base(o).mark('i', 'i').bytes(); }, "bad magic number."},
        {"Magic43", [](Order o) { return base(o).magic(43).bytes(); }, "bad magic number."},
        {"MagicInOtherOrder", [](Order o) { return base(o).magic(0x2A00).bytes(); },
         "bad magic number."},
        {"HeaderOnly", [](Order o) { return truncated(base(o).bytes(), 8); },
         "primary image attribute not found."},
        {"IfdOffsetPastEof", [](Order o) { return base(o).ifd_offset(kPastEof).bytes(); },
         "primary image attribute not found."},
        {"IfdOffsetPastEofWithoutRows",
         [](Order o) { return base(o).ifd_offset(kPastEof).bytes(); },
         "primary image attribute not found.", {}, kNoRows},
        {"EmptyDirectory", [](Order o) { return TiffBuilder(o).bytes(); },
         "primary image attribute not found."},

        // Steps a to c: width, height, photometric.
        {"WidthAbsent", [](Order o) { return base(o).remove(kImageWidth).bytes(); },
         "primary image attribute not found."},
        {"WidthZero", [](Order o) { return base(o).set(kImageWidth, kLong, {0}).bytes(); },
         "primary image attribute not found."},
        {"WidthShortCountTwo",
         [](Order o) { return base(o).set(kImageWidth, kShort, {4, 4}).bytes(); },
         "primary image attribute not found."},
        {"WidthTypeZero", [](Order o) { return base(o).set(kImageWidth, 0, {4}).bytes(); },
         "primary image attribute not found."},
        {"WidthAsByte", [](Order o) { return base(o).set(kImageWidth, kByte, {4}).bytes(); },
         "primary image attribute not found."},
        {"WidthAsShort", [](Order o) { return base(o).set(kImageWidth, kShort, {4}).bytes(); },
         "ok"},
        {"HeightAbsent", [](Order o) { return base(o).remove(kImageLength).bytes(); },
         "primary image attribute not found."},
        {"HeightZero", [](Order o) { return base(o).set(kImageLength, kShort, {0}).bytes(); },
         "primary image attribute not found."},
        {"PhotometricAbsent", [](Order o) { return base(o).remove(kPhotometric).bytes(); },
         "primary image attribute not found."},
        {"PhotometricAsLong",
         [](Order o) { return base(o).set(kPhotometric, kLong, {1}).bytes(); },
         "primary image attribute not found."},
        {"PhotometricShortCountTwo",
         [](Order o) { return base(o).set(kPhotometric, kShort, {1, 1}).bytes(); },
         "primary image attribute not found."},
        {"Photometric65535",
         [](Order o) { return base(o).set(kPhotometric, kShort, {65535}).bytes(); },
         "primary image attribute not found."},
        {"MissingPhotometricBeforeTooLarge",
         [](Order o) {
             // A width of 2^31 alone gives "too large image size.", so this message shows that all
             // three required tags are looked up before any size is judged.
             return base(o).set(kImageWidth, kLong, {k2pow31}).remove(kPhotometric).bytes();
         },
         "primary image attribute not found."},

        // Step d: size.
        {"WidthTwoPow31", [](Order o) { return base(o).set(kImageWidth, kLong, {k2pow31}).bytes(); },
         "too large image size."},
        {"HeightTwoPow31",
         [](Order o) { return base(o).set(kImageLength, kLong, {k2pow31}).bytes(); },
         "too large image size."},
        {"WidthAllOnes",
         [](Order o) { return base(o).set(kImageWidth, kLong, {0xFFFFFFFFu}).bytes(); },
         "too large image size."},
        {"TooLargeBeforePhotometric",
         [](Order o) {
             // The counterpart of the missing tag above: photometric has to be present before the
             // size is checked, but its value is judged only afterwards. With the size in range,
             // the value 2 would be refused on its own.
             return base(o).set(kImageLength, kLong, {k2pow31}).set(kPhotometric, kShort, {2}).bytes();
         },
         "too large image size."},
        {"LargestWidthWithoutRows",
         [](Order o) { return base(o).set(kImageWidth, kLong, {0x7FFFFFFFu}).bytes(); }, "ok",
         no_rows(0x7FFFFFFF), kNoRows},

        // Step e: photometric value.
        {"Photometric2", [](Order o) { return base(o).set(kPhotometric, kShort, {2}).bytes(); },
         "bad photometric interpretation."},
        {"Photometric5", [](Order o) { return base(o).set(kPhotometric, kShort, {5}).bytes(); },
         "bad photometric interpretation."},
        {"PhotometricRgbWithThreeSamples",
         [](Order o) {
             // Three samples per pixel would be refused too, as "too many samples per pixel.". A
             // consistent RGB header is thus reported by its photometric value, not by its sample
             // count.
             return base(o).set(kPhotometric, kShort, {2}).set(kSamplesPerPixel, kShort, {3}).bytes();
         },
         "bad photometric interpretation."},
        {"Photometric0", [](Order o) { return base(o).set(kPhotometric, kShort, {0}).bytes(); }, "ok"},
        {"Photometric3", [](Order o) { return base(o).set(kPhotometric, kShort, {3}).bytes(); }, "ok"},
        {"Photometric4", [](Order o) { return base(o).set(kPhotometric, kShort, {4}).bytes(); }, "ok"},

        // Step f: samples per pixel.
        {"Samples2", [](Order o) { return base(o).set(kSamplesPerPixel, kShort, {2}).bytes(); },
         "too many samples per pixel."},
        {"Samples65535",
         [](Order o) { return base(o).set(kSamplesPerPixel, kShort, {65535}).bytes(); },
         "too many samples per pixel."},
        {"SamplesZero", [](Order o) { return base(o).set(kSamplesPerPixel, kShort, {0}).bytes(); },
         "ok"},
        {"SamplesAbsent", [](Order o) { return base(o).remove(kSamplesPerPixel).bytes(); }, "ok"},
        {"SamplesAsLongIgnored",
         [](Order o) { return base(o).set(kSamplesPerPixel, kLong, {3}).bytes(); }, "ok"},
        {"SamplesBeforeBits",
         [](Order o) {
             // 17 bits would be refused by the next step, so the sample count has to be judged
             // first.
             return base(o).set(kSamplesPerPixel, kShort, {3}).set(kBitsPerSample, kShort, {17}).bytes();
         },
         "too many samples per pixel."},

        // Step g: bits per sample.
        {"Bits17", [](Order o) { return base(o).set(kBitsPerSample, kShort, {17}).bytes(); },
         "too many bits per sample."},
        {"Bits65535", [](Order o) { return base(o).set(kBitsPerSample, kShort, {65535}).bytes(); },
         "too many bits per sample."},
        {"BitsBeforePlanar",
         [](Order o) {
             // Both values are refused when they stand alone. The depth belongs to step g, the
             // planar configuration to step h, and the first one is reported.
             return base(o).set(kBitsPerSample, kShort, {17}).set(kPlanarConfig, kShort, {2}).bytes();
         },
         "too many bits per sample."},
        {"BitsAbsentMeansOne",
         [](Order o) { return base_1bit(o).remove(kBitsPerSample).bytes(); }, "ok", one_bit()},
        {"BitsAsLongMeansOne",
         [](Order o) { return base_1bit(o).set(kBitsPerSample, kLong, {8}).bytes(); }, "ok",
         one_bit()},
        {"BitsShortCountThreeMeansOne",
         [](Order o) { return base_1bit(o).set(kBitsPerSample, kShort, {8, 8, 8}).bytes(); }, "ok",
         one_bit()},
        {"MinimalOneBitImage",
         [](Order o) {
             // Strips a file down to what the reader cannot do without. The four tags fall back to
             // 1 bit, one sample, no compression and a single plane, which is just what the 3
             // bytes of base_1bit() hold.
             return base_1bit(o)
                 .remove(kBitsPerSample)
                 .remove(kSamplesPerPixel)
                 .remove(kCompression)
                 .remove(kPlanarConfig)
                 .bytes();
         },
         "ok", one_bit()},
        {"BitsAbsentWithEightBitStrip",
         [](Order o) { return base(o).remove(kBitsPerSample).bytes(); }, "too many codes."},

        // Step h: planar configuration.
        {"Planar2", [](Order o) { return base(o).set(kPlanarConfig, kShort, {2}).bytes(); },
         "bad planar configuration."},
        {"Planar0", [](Order o) { return base(o).set(kPlanarConfig, kShort, {0}).bytes(); },
         "bad planar configuration."},
        {"PlanarAbsent", [](Order o) { return base(o).remove(kPlanarConfig).bytes(); }, "ok"},
        {"PlanarBeforeFillOrder",
         [](Order o) {
             // Fill order 3 is a fault of step i, which must not be reached once the planar
             // configuration has failed.
             return base(o).set(kPlanarConfig, kShort, {2}).set(kFillOrder, kShort, {3}).bytes();
         },
         "bad planar configuration."},

        // Step i: fill order.
        {"FillOrder0", [](Order o) { return base(o).set(kFillOrder, kShort, {0}).bytes(); },
         "bad fill order."},
        {"FillOrder3", [](Order o) { return base(o).set(kFillOrder, kShort, {3}).bytes(); },
         "bad fill order."},
        {"FillOrderAsLongIgnored",
         [](Order o) { return base(o).set(kFillOrder, kLong, {3}).bytes(); }, "ok"},
        {"FillOrderBeforeCompression",
         [](Order o) {
             // Compression 7 would give "unknown image compression method." if the fill order were
             // not checked ahead of it.
             return base(o).set(kFillOrder, kShort, {3}).set(kCompression, kShort, {7}).bytes();
         },
         "bad fill order."},

        // Step j: compression.
        {"Compression7", [](Order o) { return base(o).set(kCompression, kShort, {7}).bytes(); },
         "unknown image compression method."},
        {"Compression2", [](Order o) { return base(o).set(kCompression, kShort, {2}).bytes(); },
         "unknown image compression method."},
        {"Compression0", [](Order o) { return base(o).set(kCompression, kShort, {0}).bytes(); },
         "unknown image compression method."},
        {"CompressionDeflate",
         [](Order o) { return base(o).set(kCompression, kShort, {32946}).bytes(); },
         "unknown image compression method."},
        {"CompressionAsLongMeansNone",
         [](Order o) { return base(o).set(kCompression, kLong, {7}).bytes(); }, "ok"},
        {"CompressionTypeZeroMeansNone",
         [](Order o) { return base(o).set(kCompression, 0, {7}).bytes(); }, "ok"},
        {"CompressionAbsent", [](Order o) { return base(o).remove(kCompression).bytes(); }, "ok"},
        {"CompressionBeforePredictor",
         [](Order o) {
             // Predictor 3 is refused even in an uncompressed file, as the case Predictor3 shows,
             // so only the order of the two checks decides the message here.
             return base(o).set(kCompression, kShort, {7}).set(kPredictor, kShort, {3}).bytes();
         },
         "unknown image compression method."},

        // Step k: predictor.
        {"Predictor3", [](Order o) { return base(o).set(kPredictor, kShort, {3}).bytes(); },
         "unknown differencing predictor."},
        {"Predictor0", [](Order o) { return base(o).set(kPredictor, kShort, {0}).bytes(); },
         "unknown differencing predictor."},
        {"PredictorAsLongIgnored",
         [](Order o) { return base(o).set(kPredictor, kLong, {3}).bytes(); }, "ok"},
        {"PredictorBeforeStrips",
         [](Order o) {
             // The last attribute check still comes before the strip tables are touched; otherwise
             // this file would give "strip offset not found.".
             return base(o).set(kPredictor, kShort, {3}).remove(kStripOffsets).bytes();
         },
         "unknown differencing predictor."},
        {"ValidationAlsoWithoutRows",
         [](Order o) { return base(o).set(kPredictor, kShort, {3}).bytes(); },
         "unknown differencing predictor.", {}, kNoRows},

        // Rows: a block too big to be had.
        {"CellAllocationFails",
         [](Order o) {
             // Each dimension is the largest allowed, so step d lets both pass. Their product is
             // about 4.6 x 10^18 cells, more than any allocation can supply, and the failure has
             // to arrive as a reader message.
             return base(o)
                 .set(kImageWidth, kLong, {0x7FFFFFFFu})
                 .set(kImageLength, kLong, {0x7FFFFFFFu})
                 .bytes();
         },
         "cell memory allocation error."},
        {"CellsBeforeStrips",
         [](Order o) {
             // The block for the cells is requested before the strip offsets are looked up, so the
             // missing tag is never noticed.
             return base(o)
                 .set(kImageWidth, kLong, {0x7FFFFFFFu})
                 .set(kImageLength, kLong, {0x7FFFFFFFu})
                 .remove(kStripOffsets)
                 .bytes();
         },
         "cell memory allocation error."},

        // Strip offsets.
        {"OffsetsAbsent", [](Order o) { return base(o).remove(kStripOffsets).bytes(); },
         "strip offset not found."},
        {"OffsetsAsByte", [](Order o) { return base(o).add(kStripOffsets, kByte, {100}).bytes(); },
         "strip offset not found."},
        {"OffsetsAsAscii",
         [](Order o) { return base(o).add(kStripOffsets, kAscii, {100}).bytes(); },
         "strip offset not found."},
        {"OffsetsTypeZero", [](Order o) { return base(o).add(kStripOffsets, 0, {100}).bytes(); },
         "strip offset not found."},
        {"OffsetsBeforeByteCounts",
         [](Order o) {
             // Neither table may be of type BYTE, and each is then treated as if it were absent.
             // With both spoiled, the offsets are the ones reported.
             return base(o).add(kStripOffsets, kByte, {0}).add(kStripByteCounts, kByte, {0}).bytes();
         },
         "strip offset not found."},
        {"OffsetsTwoForThreeStrips",
         [](Order o) { return five_rows(o).strip_offsets({0, 0}).bytes(); },
         "bad number of strip offset."},
        {"OffsetsFourForThreeStrips",
         [](Order o) { return five_rows(o).strip_offsets({0, 0, 0, 0}).bytes(); },
         "bad number of strip offset."},
        {"OffsetsCountBeforeByteCounts",
         [](Order o) {
             // The offsets are finished first, count included: 2 entries for 3 strips fail before
             // the unusable type of the byte counts is seen.
             return five_rows(o).strip_offsets({0, 0}).add(kStripByteCounts, kByte, {0}).bytes();
         },
         "bad number of strip offset."},
        {"OffsetsCountBeforePastEof",
         [](Order o) { return five_rows(o).add_at(kStripOffsets, kLong, 2, kPastEof).bytes(); },
         "bad number of strip offset."},
        {"OffsetsArrayPastEof",
         [](Order o) { return five_rows(o).add_at(kStripOffsets, kLong, 3, kPastEof).bytes(); },
         "unexpected end of file."},
        {"OffsetsShortArrayPastEof",
         [](Order o) { return five_rows(o).add_at(kStripOffsets, kShort, 3, kPastEof).bytes(); },
         "unexpected end of file."},
        {"OffsetsArrayStraddlesEof",
         [](Order o) {
             // The entry is added with offset 0 as a placeholder, so the first build already has
             // its final size and only the offset is filled in later.
             return with_size(five_rows(o).add_at(kStripOffsets, kLong, 3, 0),
                              [](TiffBuilder& b, std::uint32_t size) {
                                  // Three LONG offsets take 12 bytes but only 8 are left here. The
                                  // first two can be read and the third cannot, so a check of the
                                  // start of the table alone would let this through.
                                  b.find(kStripOffsets)->value_offset = size - 8;
                              });
         },
         "unexpected end of file."},
        {"OffsetsPastEofBeforeByteCountsLookup",
         [](Order o) {
             // The offsets are not just looked up but read before the byte counts get their turn.
             // Otherwise the BYTE entry would give "strip bytes count not found.".
             return five_rows(o)
                 .add_at(kStripOffsets, kLong, 3, kPastEof)
                 .add(kStripByteCounts, kByte, {0})
                 .bytes();
         },
         "unexpected end of file."},

        // Strip byte counts.
        {"ByteCountsAbsent", [](Order o) { return base(o).remove(kStripByteCounts).bytes(); },
         "strip bytes count not found."},
        {"ByteCountsAsByte",
         [](Order o) { return base(o).add(kStripByteCounts, kByte, {12}).bytes(); },
         "strip bytes count not found."},
        {"ByteCountsTwoForThreeStrips",
         [](Order o) { return five_rows(o).strip_byte_counts({4, 4}).bytes(); },
         "bad number of strip bytes count."},
        {"ByteCountsFourForThreeStrips",
         [](Order o) { return five_rows(o).strip_byte_counts({4, 4, 2, 0}).bytes(); },
         "bad number of strip bytes count."},
        {"ByteCountsArrayPastEof",
         [](Order o) { return five_rows(o).add_at(kStripByteCounts, kLong, 3, kPastEof).bytes(); },
         "unexpected end of file."},
        {"ByteCountsCountBeforePastEof",
         [](Order o) { return five_rows(o).add_at(kStripByteCounts, kShort, 4, kPastEof).bytes(); },
         "bad number of strip bytes count."},
        {"StripTagsNotNeededWithoutRows",
         [](Order o) { return base(o).remove(kStripOffsets).remove(kStripByteCounts).bytes(); },
         "ok", no_rows(), kNoRows},
        {"StripTablesNotReadWithoutRows",
         [](Order o) {
             // Two faults that would each stop a read with rows: offsets outside the file, and 1
             // byte count for 3 strips. Without rows neither table is consulted, and the size of 2
             // x 5 still comes back.
             return five_rows(o)
                 .add_at(kStripOffsets, kLong, 3, kPastEof)
                 .strip_byte_counts({1})
                 .bytes();
         },
         "ok", no_rows(2, 5), kNoRows},

        // Strip layout and RowsPerStrip.
        {"FiveRowsThreeStrips", [](Order o) { return five_rows(o).bytes(); }, "ok",
         five_rows_ok()},
        {"FiveRowsShortStripTables",
         [](Order o) { return five_rows(o).strips({{0, 1, 2, 3}, {4, 5, 6, 7}, {8, 9}}, kShort).bytes(); },
         "ok", five_rows_ok()},
        {"FirstStripOneByteLong",
         [](Order o) {
             // The first strip needs 4 bytes and holds 5. The budget is kept for each strip, so
             // the spare 99 is an error at once and is not carried over into the next strip.
             return five_rows(o).strips({{0, 1, 2, 3, 99}, {4, 5, 6, 7}, {8, 9}}).bytes();
         },
         "too many codes."},
        {"LastStripOneByteShort",
         [](Order o) { return five_rows(o).strips({{0, 1, 2, 3}, {4, 5, 6, 7}, {8}}).bytes(); },
         "too few codes."},
        {"RowsPerStripAbsent", [](Order o) { return base(o).remove(kRowsPerStrip).bytes(); }, "ok"},
        {"RowsPerStripEqualsHeight",
         [](Order o) { return base(o).set(kRowsPerStrip, kShort, {3}).bytes(); }, "ok"},
        {"RowsPerStripLargerThanHeight",
         [](Order o) { return base(o).set(kRowsPerStrip, kLong, {1000}).bytes(); }, "ok"},
        {"RowsPerStripAllOnes",
         [](Order o) { return base(o).set(kRowsPerStrip, kLong, {0xFFFFFFFFu}).bytes(); }, "ok"},
        {"RowsPerStripZeroMeansOneStrip",
         [](Order o) { return base(o).set(kRowsPerStrip, kLong, {0}).bytes(); }, "ok"},
        {"RowsPerStripShortCountTwoIgnored",
         [](Order o) { return base(o).set(kRowsPerStrip, kShort, {1, 1}).bytes(); }, "ok"},
        {"RowsPerStripOneNeedsThreeOffsets",
         [](Order o) { return base(o).set(kRowsPerStrip, kShort, {1}).bytes(); },
         "bad number of strip offset."},

        // Directory lookups.
        {"DuplicateTagFirstWins",
         [](Order o) {
             TiffBuilder b = base(o);
             // Lands right behind the first entry, which has to be the real width for the case to
             // work. The width must stay 4; a lookup that let later entries replace earlier ones
             // would give 5.
             b.entries().insert(b.entries().begin() + 1, Entry{kImageWidth, kLong, 1, {5}, {}, {}});
             return b.bytes();
         },
         "ok"},
        {"DuplicateTagFirstWinsEvenWhenInvalid",
         [](Order o) {
             TiffBuilder b = base(o);
             // Here the width of 0 stands in front of the good one. The lookup stops at the first
             // match and does not go on to look for a usable value, so the image fails as if it
             // had no width.
             b.entries().insert(b.entries().begin(), Entry{kImageWidth, kLong, 1, {0}, {}, {}});
             return b.bytes();
         },
         "primary image attribute not found."},
        {"UnsortedDirectory",
         [](Order o) {
             TiffBuilder b = base(o);
             // TIFF asks for entries in ascending tag order. Turning them round shows that the
             // lookup does not rely on it, as a binary search or an early stop at a larger tag
             // would.
             std::reverse(b.entries().begin(), b.entries().end());
             return b.bytes();
         },
         "ok"},
        {"UnknownTagsIgnored",
         [](Order o) {
             TiffBuilder b = base(o);
             // One unknown entry goes ahead of the needed ones and two go behind them, so skipping
             // is tried on both sides.
             b.entries().insert(b.entries().begin(), Entry{254, kLong, 1, {0}, {}, {}});
             // The 6 characters do not fit the 4 value bytes of an entry and are stored elsewhere.
             // Type 99 has no size that a reader could know, so an entry with an unknown tag has
             // to be passed over without working out how long its data is.
             b.add(305, kAscii, {'x', 'y', 'z', 'w', 'v', 0}).add(65000, 99, {1, 2, 3, 4, 5, 6, 7});
             return b.bytes();
         },
         "ok"},

        // Description.
        {"DescriptionAsciiCountThreeInline",
         [](Order o) { return base(o).add_raw(kImageDescription, kAscii, 3, {'a', 'b', 0}).bytes(); },
         "ok", described("ab")},
        {"DescriptionCountFourInline",
         [](Order o) { return base(o).add_ascii(kImageDescription, "abc").bytes(); }, "ok",
         described("abc")},
        {"DescriptionCountFiveAtOffset",
         [](Order o) { return base(o).add_ascii(kImageDescription, "abcd").bytes(); }, "ok",
         described("abcd")},
        {"DescriptionWithoutTerminator",
         [](Order o) { return base(o).add_raw(kImageDescription, kAscii, 2, {'h', 'i'}).bytes(); },
         "ok", described("hi")},
        {"DescriptionLong",
         [](Order o) { return base(o).add_ascii(kImageDescription, std::string(3000, 'q')).bytes(); },
         "ok", described(std::string(3000, 'q'))},
        {"DescriptionAsByteIsNone",
         [](Order o) { return base(o).add_raw(kImageDescription, kByte, 3, {'a', 'b', 0}).bytes(); },
         "ok", described(std::nullopt)},
        {"DescriptionCountZeroIsEmpty",
         [](Order o) { return base(o).add_raw(kImageDescription, kAscii, 0, {}).bytes(); }, "ok",
         described("")},
        {"DescriptionFirstOfTwo",
         [](Order o) {
             // The same rule of the first match as for the width, this time with two entries that
             // are both usable.
             return base(o).add_ascii(kImageDescription, "first").add_ascii(kImageDescription, "second").bytes();
         },
         "ok", described("first")},
        {"DescriptionCutShortByEof",
         [](Order o) {
             // With the strips written first, the text is the last thing in the file and cutting
             // the end cannot harm the pixels. The entry still claims 12 bytes, 11 characters and
             // the zero, of which 5 remain.
             Bytes b = base(o).strips_first().add_ascii(kImageDescription, "hello world").bytes();
             return truncated(b, b.size() - 7);  // drops " world" and the zero
         },
         "ok", described("hello")},
        {"DescriptionPastEofIsEmpty",
         [](Order o) { return base(o).add_at(kImageDescription, kAscii, 20, kPastEof).bytes(); },
         "ok", described("")},
        {"DescriptionHugeCountEndsAtEof",
         [](Order o) {
             const std::string text = "tail text";
             // The count claims nearly 4 GiB while the text has 9 bytes and no zero behind it, so
             // only the end of the file can end the description.
             return with_size(base(o).add_at(kImageDescription, kAscii, 0xFFFFFFFFu, 0)
                                  .tail(Bytes(text.begin(), text.end())),
                              [&](TiffBuilder& b, std::uint32_t size) {
                                  // The tail is already part of the measured size, so going back
                                  // by its 9 bytes points at its first character.
                                  b.find(kImageDescription)->value_offset =
                                      size - static_cast<std::uint32_t>(text.size());
                              });
         },
         "ok", described("tail text")},
        {"DescriptionWithoutRows",
         [](Order o) { return base(o).add_ascii(kImageDescription, "kept").remove(kStripOffsets).bytes(); },
         "ok", [] { Expect e = no_rows(); e.description = "kept"; return e; }(), kNoRows},

        // The uncompressed strip budget and the end of the file.
        {"StripOneByteShort", [](Order o) { return base(o).strips({iota_bytes(11)}).bytes(); },
         "too few codes."},
        {"StripOneByteLong", [](Order o) { return base(o).strips({iota_bytes(13)}).bytes(); },
         "too many codes."},
        {"StripByteCountZero",
         [](Order o) { return base(o).strip_byte_counts({0}).bytes(); }, "too few codes."},
        {"StripRunsPastEof",
         [](Order o) { return base(o).strips({iota_bytes(11)}).strip_byte_counts({12}).bytes(); },
         "unexpected end of file."},
        {"StripOffsetPastEof",
         [](Order o) { return base(o).strip_offsets({kPastEof}).bytes(); },
         "unexpected end of file."},
        {"EmptyBudgetWinsOverEof",
         [](Order o) { return base(o).strip_offsets({kPastEof}).strip_byte_counts({0}).bytes(); },
         "too few codes."},
        {"ShortBudgetWinsOverEofAtItsEnd",
         [](Order o) { return base(o).strips({iota_bytes(11)}).strip_byte_counts({11}).bytes(); },
         "too few codes."},
        {"ExcessBudgetPastEofIsTooMany",
         [](Order o) { return base(o).strip_byte_counts({20}).bytes(); }, "too many codes."},
        {"ZeroBitsReadNoStripBytes",
         [](Order o) {
             // 12 samples of 0 bits need 0 bytes. The count of 0 therefore meets the budget
             // exactly and the offset outside the file is never followed; at 8 bits the same two
             // tables give "too few codes.". A single byte in the strip is already one too many,
             // as the next case shows.
             return base(o).set(kBitsPerSample, kShort, {0}).strip_offsets({kPastEof}).strip_byte_counts({0}).bytes();
         },
         "ok", [] { Expect e; e.bits = 0; e.samples = Samples(12, 0); return e; }()},
        {"ZeroBitsWithStripBytes",
         [](Order o) { return base(o).set(kBitsPerSample, kShort, {0}).strips({{7}}).bytes(); },
         "too many codes."},
    };
    return cases;
}

// The parameter is an index into loader_cases() together with a byte order, which keeps it small
// and printable; the case itself stays in the table.
class LoaderTest : public ::testing::TestWithParam<std::tuple<std::size_t, Order>> {};

TEST_P(LoaderTest, MessageOrImage) {
    const auto& [index, order] = GetParam();
    const LoaderCase& c = loader_cases()[index];
    // The file is built here, inside the test, so that each run gets a fresh one in its own byte
    // order.
    const ReadOutcome out = read_bytes(c.make(order), c.wants);
    // Stops the test on a mismatch, since the values compared below mean something only after the
    // expected outcome.
    ASSERT_EQ(out.status(), c.status);
    // For a file that has to fail, the message is the whole requirement.
    if (c.status != "ok") return;
    EXPECT_EQ(out.width, c.expect.width);
    EXPECT_EQ(out.height, c.expect.height);
    EXPECT_EQ(out.bits, c.expect.bits);
    if (c.expect.samples) {
        EXPECT_EQ(out.samples(), *c.expect.samples);
    }
    if (c.expect.description) {
        // Both sides are optional strings, so an absent description and an empty one count as
        // different: DescriptionAsByteIsNone needs the former, DescriptionCountZeroIsEmpty the
        // latter.
        EXPECT_EQ(out.description, *c.expect.description);
    }
}

// The range follows the size of the table, so a new case is picked up without a change here and
// runs in both byte orders.
INSTANTIATE_TEST_SUITE_P(
    Cases, LoaderTest,
    ::testing::Combine(::testing::Range<std::size_t>(0, loader_cases().size()),
                       ::testing::Values(Order::little, Order::big)),
    [](const ::testing::TestParamInfo<LoaderTest::ParamType>& info) {
        return std::string(loader_cases()[std::get<0>(info.param)].name) + "_" +
               order_name(std::get<1>(info.param));
    });

// StripOffsets and StripByteCounts of 1 to 4 entries, SHORT or LONG: SHORT
// arrays of up to two values and a single LONG lie in the entry itself,
// longer ones at the value offset.
class StripTableTest : public ::testing::TestWithParam<std::tuple<int, std::uint16_t, Order>> {};

TEST_P(StripTableTest, EveryStripFoundInOrder) {
    const auto& [strips, type, order] = GetParam();
    // One row to a strip makes the height equal to the number of strips, and each strip is 3 bytes
    // long.
    GrayImage g;
    g.width = 3;
    g.height = static_cast<std::uint32_t>(strips);
    g.rows_per_strip = 1;
    g.strip_type = type;
    Samples want;
    for (int s = 0; s < strips; ++s) {
        // Strip 2, for example, holds 21, 22, 23. No value occurs twice in the image and none
        // equals the filler 0xEE, so a wrong sample tells where it was read from.
        Bytes row{static_cast<std::uint8_t>(10 * s + 1), static_cast<std::uint8_t>(10 * s + 2),
                  static_cast<std::uint8_t>(10 * s + 3)};
        g.strips.push_back(row);
        want.insert(want.end(), row.begin(), row.end());
    }
    // Put filler between the strips in reverse order so that a reader that
    // takes the wrong array element, or assumes contiguous strips, fails.
    TiffBuilder b = gray_image(order, g);
    std::vector<Bytes> spaced;
    // For 3 strips the data becomes filler, strip 2, filler, strip 1, filler, strip 0. Each pair
    // takes 2 + 3 = 5 bytes.
    for (int s = strips - 1; s >= 0; --s) {
        spaced.push_back(Bytes{0xEE, 0xEE});
        spaced.push_back(g.strips[static_cast<std::size_t>(s)]);
    }
    // This stores twice as many pieces as the image has strips, so the tables that go with it have
    // to be replaced below before the file can be read.
    b.strips(spaced, type);
    // The tables get one entry per real strip; their size fixes the layout,
    // so place them first and fill in the offsets after.
    std::vector<std::uint32_t> offsets(static_cast<std::size_t>(strips), 0);
    // Zeros will do for now, because the size of the file depends on the number of offsets and not
    // on their values. The byte counts are final: 3 for each strip, with the filler left out.
    b.strip_offsets(offsets).strip_byte_counts(std::vector<std::uint32_t>(offsets.size(), 3));
    // Relies on the builder writing the strips last and without gaps: with 3 strips they are the
    // final 15 bytes of the file.
    const std::size_t strips_at = b.bytes().size() - 5 * static_cast<std::size_t>(strips);
    for (int s = 0; s < strips; ++s) {
        const int position = strips - 1 - s;  // place in the spaced layout
        // Adding 2 steps over the filler in front of the strip. With 3 strips, strip 0 is at
        // position 2 and begins at strips_at + 12, while strip 2 is at position 0 and begins at
        // strips_at + 2.
        offsets[static_cast<std::size_t>(s)] = static_cast<std::uint32_t>(strips_at + 5 * position + 2);
    }
    // Has to pass as many offsets as the first call did, or the layout that they were worked out
    // from would shift.
    b.strip_offsets(offsets);
    const ReadOutcome out = read_bytes(b.bytes());
    ASSERT_EQ(out.status(), "ok");
    // The samples were collected from strip 0 upwards, so they match only if the reader follows
    // the table and not the order of the data in the file.
    EXPECT_EQ(out.samples(), want);
}

// 4 lengths, 2 types and 2 byte orders give 16 tests, on both sides of the border between tables
// held in the entry and tables at an offset: 2 SHORT values fill the 4 bytes, 3 do not, and
// neither do 2 LONG values.
INSTANTIATE_TEST_SUITE_P(
    Layouts, StripTableTest,
    ::testing::Combine(::testing::Values(1, 2, 3, 4),
                       ::testing::Values(std::uint16_t{kShort}, std::uint16_t{kLong}),
                       ::testing::Values(Order::little, Order::big)),
    [](const ::testing::TestParamInfo<StripTableTest::ParamType>& info) {
        return std::to_string(std::get<0>(info.param)) + "Strips" +
               (std::get<1>(info.param) == kShort ? "Short" : "Long") + "_" +
               order_name(std::get<2>(info.param));
    });

TEST(Loader, MixedShortOffsetsAndLongByteCounts) {
    for (Order o : {Order::little, Order::big}) {
        TiffBuilder b = five_rows(o);
        b.strips({{0, 1, 2, 3}, {4, 5, 6, 7}, {8, 9}}, kShort);
        // Only the byte counts change to LONG, so each table has to be decoded by the type in its
        // own entry. The values must repeat the real strip lengths, or the budget check would fail
        // first.
        b.add(kStripByteCounts, kLong, {4, 4, 2});
        const ReadOutcome out = read_bytes(b.bytes());
        ASSERT_EQ(out.status(), "ok") << order_name(o);
        // The right side is an optional and equals the samples only if it holds a value, so a
        // cleared expectation could not pass unnoticed.
        EXPECT_EQ(out.samples(), five_rows_ok().samples) << order_name(o);
    }
}

TEST(Loader, MissingFileReportsNameAsPassed) {
    // The space and the "/../" would be altered by any quoting or tidying of the path, which the
    // comparison below would reveal.
    const std::string name = scratch_path("no such dir") + "/../missing image.tif";
    const ReadOutcome out = read_path(name);
    EXPECT_EQ(out.status(), "file not found.");
    EXPECT_EQ(out.error_file, name);
}

// A UTF-8 name as the system's own calls take it. Windows takes a path
// longer than MAX_PATH (260 characters) only in its \\?\ form.
std::filesystem::path system_path(const std::string& name) {
    // A path made from char8_t text is taken as UTF-8 everywhere. From plain char text, Windows
    // would use its own code page and the accented names would come out wrong.
    std::filesystem::path p(std::u8string(name.begin(), name.end()));
#ifdef _WIN32
    // Behind this prefix Windows does no tidying of its own: the path must already be absolute and
    // use backslashes, hence both conversions before the prefix goes on.
    p = std::filesystem::path(L"\\\\?\\" + std::filesystem::absolute(p).make_preferred().wstring());
#endif
    return p;
}

// Names are UTF-8 on every system, and as long as the system allows (the
// reader is handed them as they are).
TEST(Loader, Utf8AndLongNamesOpen) {
    TempDir dir;
    std::string deep = dir.path();
    // Each of the 6 levels adds a slash and 50 letters, 306 characters in all, which is past the
    // 260 of MAX_PATH. The single parts stay short, since file systems commonly limit a part to
    // 255.
    for (int level = 0; level < 6; ++level) {
        deep += "/" + std::string(50, static_cast<char>('a' + level));
        // One level at a time, because create_directory does not make missing parents. It returns
        // true only for a directory that is new.
        ASSERT_TRUE(std::filesystem::create_directory(system_path(deep))) << deep;
    }
    // The names are spelled out as UTF-8 bytes, so the encoding of the source does not matter.
    // Each escape is followed by a dot, a space or another escape; a hex digit there would be
    // taken as part of it.
    const std::vector<std::string> names = {
        dir.file("\xc3\xa9.tif"),                                      // e with an acute accent
        dir.file("\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e.tif"),       // three CJK characters
        deep + "/\xc3\xa9 long.tif",                                   // past 300 characters
    };
    // Guards the test itself: with a shorter path the last name would no longer try the long form.
    ASSERT_GT(names.back().size(), 300u);
    const Bytes image = base(Order::little).bytes();
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        {
            // The stream lives in a block of its own, so the file is flushed and closed before the
            // reader opens it.
            std::ofstream f(system_path(name), std::ios::binary);
            f.write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
            ASSERT_TRUE(f.good());
        }
        // The reader gets the plain UTF-8 string, not the converted path used for writing, so the
        // conversion has to happen on its side.
        const ReadOutcome out = read_path(name);
        ASSERT_EQ(out.status(), "ok");
        EXPECT_EQ(out.samples(), kBaseSamples);
        // One more character must lead to a missing file. A reader that cut the name short could
        // open the same file for both and would be caught here.
        EXPECT_EQ(read_path(name + "x").status(), "file not found.");
    }
}

TEST(Loader, ErrorCarriesNameExactlyAsPassed) {
    // The strip is one byte short, so the error arises well after the file was opened and shows
    // that the name is kept until then.
    write_file(scratch_path("odd name .tif"), base(Order::little).strips({iota_bytes(11)}).bytes());
    // Not normalised: the "./" and "//" stay as they were given.
    const std::string name = scratch_path("") + "/./odd name .tif";
    const ReadOutcome out = read_path(name);
    // This message also proves that the odd spelling did open the file; otherwise it would be
    // "file not found.".
    EXPECT_EQ(out.status(), "too few codes.");
    EXPECT_EQ(out.error_file, name);
}

TEST(Loader, ReadErrorMessageEqualsWhat) {
    try {
        // The temporary string lives until the call has ended, which covers the use of its
        // c_str(). An exception of another type would pass the handler below and fail the test.
        korvint::read_image(scratch_path("absent.tif").c_str(), nullptr, nullptr, nullptr, nullptr,
                            nullptr);
        // Reached only if the call returns without throwing.
        FAIL() << "read_image accepted a missing file";
    } catch (const korvint::ReadError& e) {
        EXPECT_STREQ(e.message(), "file not found.");
        // Compares the text, not the pointers, so the two functions may keep separate copies.
        EXPECT_STREQ(e.what(), e.message());
    }
}

TEST(Loader, AllOutputsNullStillValidates) {
    const std::string good = scratch_path("null-outputs-good.tif");
    write_file(good, base(Order::big).bytes());
    // Any output may be left out, even all five at once, and a good file must still go through
    // without an exception.
    EXPECT_NO_THROW(korvint::read_image(good.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr));
    const std::string bad = scratch_path("null-outputs-bad.tif");
    // Fill order 3 is an attribute fault, so it has to be found even though the caller asks for
    // nothing back.
    write_file(bad, base(Order::big).set(kFillOrder, kShort, {3}).bytes());
    EXPECT_THROW(korvint::read_image(bad.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr),
                 korvint::ReadError);
}

TEST(Loader, DescriptionNotLookedUpWhenNotWanted) {
    // The description would point past the end; not asking for it reads none.
    const ReadOutcome out = read_bytes(
        base(Order::little).add_at(kImageDescription, kAscii, 0xFFFFFFFFu, kPastEof).bytes(),
        {true, false});
    ASSERT_EQ(out.status(), "ok");
    // An offset past the end alone would give an empty description, as DescriptionPastEofIsEmpty
    // shows. Having no value at all is what proves that the tag was left alone.
    EXPECT_FALSE(out.description.has_value());
    EXPECT_EQ(out.samples(), kBaseSamples);
}

// Each image selects its own byte order and leaves nothing behind for the
// next.
TEST(Loader, ConsecutiveImagesUseTheirOwnByteOrder) {
    // Two 16-bit samples in one row take 4 bytes. Both files below store the same 4, so only the
    // byte order of the file decides what they mean.
    GrayImage g;
    g.width = 2;
    g.height = 1;
    g.bits = 16;
    g.strips = {{0x12, 0x34, 0xAB, 0xCD}};
    const std::string be = scratch_path("first-be.tif");
    const std::string le = scratch_path("second-le.tif");
    write_file(be, gray_image(Order::big, g).bytes());
    write_file(le, gray_image(Order::little, g).bytes());

    // Big, little, big: the second read fails if the first one's order sticks, and the third fails
    // if the second one's does.
    const ReadOutcome first = read_path(be);
    const ReadOutcome second = read_path(le);
    const ReadOutcome third = read_path(be);
    ASSERT_EQ(first.status(), "ok");
    ASSERT_EQ(second.status(), "ok");
    ASSERT_EQ(third.status(), "ok");
    // The extra parentheses keep the comma between the braces from splitting the macro's
    // arguments.
    EXPECT_EQ(first.samples(), (Samples{0x1234, 0xABCD}));
    // The same bytes with the low one first: 0x12, 0x34 becomes 0x3412, and 0xAB, 0xCD becomes
    // 0xCDAB.
    EXPECT_EQ(second.samples(), (Samples{0x3412, 0xCDAB}));
    EXPECT_EQ(third.samples(), first.samples());
}

TEST(Loader, FailureLeavesNextImageUnaffected) {
    // 13 bytes for 12 samples let the read get as far as the strip data before it fails, so there
    // is state of a half-finished image that could leak.
    const ReadOutcome bad = read_bytes(base(Order::big).strips({iota_bytes(13)}).bytes());
    EXPECT_EQ(bad.status(), "too many codes.");
    // Uses the other byte order, so that an order left over from the failed read would spoil this
    // file's header and tags.
    const ReadOutcome good = read_bytes(base(Order::little).bytes());
    ASSERT_EQ(good.status(), "ok");
    EXPECT_EQ(good.samples(), kBaseSamples);
}

}  // namespace
