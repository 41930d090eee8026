// Images compressed by libtiff's own encoders (through tiffcp) must decode to
// exactly the samples they were made from: every compression, byte order,
// fill order and strip layout the reader accepts, at 1 to 16 bits.
#include <gtest/gtest.h>

#include <tiffio.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <random>
#include <sstream>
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

// A diagonal gradient over the full range with noise on top, and a flat
// band at the left of each row so that PackBits meets repeat runs too.
Picture make_image(std::uint32_t width, std::uint32_t height, std::uint16_t bits, std::uint32_t seed) {
    Picture img{width, height, bits, {}};
    std::mt19937 rng(seed);
    const std::int64_t maxv = (std::int64_t{1} << bits) - 1;
    const std::int64_t noise = std::max<std::int64_t>(1, maxv / 8);
    const std::int64_t span = std::max<std::int64_t>(1, std::int64_t{width} + height - 2);
    img.samples.reserve(std::size_t{width} * height);
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            std::int64_t v;
            if (x < width / 5) {
                v = (std::int64_t{y} * maxv) / std::max<std::uint32_t>(1, height - 1);
            } else {
                v = (std::int64_t{x} + y) * maxv / span +
                    static_cast<std::int64_t>(rng() % static_cast<std::uint32_t>(2 * noise + 1)) - noise;
            }
            img.samples.push_back(static_cast<std::uint16_t>(std::clamp<std::int64_t>(v, 0, maxv)));
        }
    }
    return img;
}

// Sets the fields of one grayscale directory and writes the strips as
// given; libtiff stores raw strips at any depth. Throws on any failure.
// (The file's byte order is open_for_writing's.)
void write_directory(TIFF* tif, const Layout& l, const std::vector<Bytes>& strips) {
    bool ok = TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, l.width) == 1 &&
              TIFFSetField(tif, TIFFTAG_IMAGELENGTH, l.height) == 1 &&
              TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, l.bits) == 1 &&
              TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1) == 1 &&
              TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK) == 1 &&
              TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG) == 1 &&
              TIFFSetField(tif, TIFFTAG_COMPRESSION, l.compression) == 1 &&
              TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, l.rows_per_strip) == 1;
    if (!ok) throw std::runtime_error("libtiff refused a field");
    for (std::size_t s = 0; s < strips.size(); ++s) {
        Bytes data = strips[s];  // the call takes a mutable buffer
        if (TIFFWriteRawStrip(tif, static_cast<std::uint32_t>(s), data.data(),
                              static_cast<tmsize_t>(data.size())) < 0) {
            throw std::runtime_error("TIFFWriteRawStrip failed");
        }
    }
}

std::unique_ptr<TIFF, TiffCloser> open_for_writing(const std::string& path) {
    // Big-endian, so that the MSB-first packing is also the 16-bit layout.
    std::unique_ptr<TIFF, TiffCloser> tif(TIFFOpen(path.c_str(), "wb"));
    if (!tif) throw std::runtime_error("cannot create " + path);
    return tif;
}

void close_checked(std::unique_ptr<TIFF, TiffCloser> tif, const std::string& path) {
    if (TIFFFlush(tif.get()) != 1) throw std::runtime_error("cannot flush " + path);
    tif.reset();
}

// The uncompressed source image tiffcp starts from.
void write_source(const std::string& path, const Picture& img, std::uint32_t rows_per_strip) {
    auto tif = open_for_writing(path);
    std::vector<Bytes> strips;
    for (std::uint32_t r = 0; r < img.height; r += rows_per_strip) {
        strips.push_back(pack_rows(img, r, std::min(rows_per_strip, img.height - r), Order::big));
    }
    write_directory(tif.get(), {img.width, img.height, img.bits, Order::big, 1, 1, rows_per_strip, COMPRESSION_NONE},
                    strips);
    close_checked(std::move(tif), path);
}

// What an LZW code stream does, walked with the decoder's widths (a width
// grows as the next free code reaches 511, 1023 and 2047).
struct LzwWalk {
    bool ended = false;      // an EndOfInformation code was found
    int clears = 0;          // Clear codes, the leading one included
    int next_free_at_end = 0;
    bool clear_before_end = false;
};

LzwWalk walk_lzw(const Bytes& strip) {
    LzwWalk w;
    std::size_t bit = 0;
    auto read = [&](int width) {
        if (bit + static_cast<std::size_t>(width) > strip.size() * 8) return -1;
        int v = 0;
        for (int i = 0; i < width; ++i, ++bit) v = (v << 1) | ((strip[bit / 8] >> (7 - bit % 8)) & 1);
        return v;
    };
    int next_free = 258;
    bool after_clear = false;
    for (;;) {
        const int c = read(lzw_width_for(next_free));
        if (c < 0) return w;
        if (c == 256) {
            ++w.clears;
            next_free = 258;
            after_clear = true;
        } else if (c == 257) {
            w.ended = true;
            w.next_free_at_end = next_free;
            w.clear_before_end = after_clear;
            return w;
        } else if (after_clear) {
            after_clear = false;  // the first code after Clear defines nothing
        } else {
            ++next_free;
        }
    }
}

bool at_growth_point(const LzwWalk& w) {
    return w.ended && !w.clear_before_end &&
           (w.next_free_at_end == 511 || w.next_free_at_end == 1023 || w.next_free_at_end == 2047);
}

// RowsPerStrip as stored. Read with strip chopping off: libtiff otherwise
// reports a large uncompressed strip as several of about 8 KB.
std::uint32_t stored_rows_per_strip(const std::string& path) {
    std::unique_ptr<TIFF, TiffCloser> tif(TIFFOpen(path.c_str(), "rc"));
    if (!tif) throw std::runtime_error("libtiff cannot open " + path);
    std::uint32_t rps = 0;
    TIFFGetFieldDefaulted(tif.get(), TIFFTAG_ROWSPERSTRIP, &rps);
    return rps;
}

// ---------------------------------------------------------------------------
// The table of tiffcp runs.

struct RoundTripCase {
    std::string name;
    std::uint32_t width;
    std::uint32_t height;
    std::uint16_t bits;
    std::uint32_t source_rows_per_strip;
    std::vector<std::string> args;
    // What the output must declare, so that a case cannot quietly test
    // something other than its name says.
    std::uint16_t compression;
    std::uint16_t predictor;
    std::uint16_t fill_order;
    int big_endian;  // -1: whatever tiffcp chooses
    std::uint32_t rows_per_strip;
    int min_lzw_clears = 0;  // in the first strip, the leading Clear included
};

std::ostream& operator<<(std::ostream& os, const RoundTripCase& c) { return os << c.name; }

struct Compression {
    const char* option;
    const char* label;
    std::uint16_t tag;
    std::uint16_t predictor;
};

std::vector<RoundTripCase> round_trip_cases() {
    const Compression kNone{"none", "none", COMPRESSION_NONE, 1};
    const Compression kLzw{"lzw", "lzw", COMPRESSION_LZW, 1};
    const Compression kLzw2{"lzw:2", "lzw2", COMPRESSION_LZW, 2};
    const Compression kPackBits{"packbits", "packbits", COMPRESSION_PACKBITS, 1};

    std::vector<RoundTripCase> cases;
    const std::uint32_t w = 257;  // not a multiple of 8: rows end inside a byte
    const std::uint32_t h = 67;
    const std::uint32_t source_rps = 16;  // tiffcp keeps it unless told otherwise
    for (std::uint16_t bits : {1, 2, 4, 8, 12, 16}) {
        std::vector<Compression> comps{kNone, kLzw, kPackBits};
        // libtiff's horizontal differencing exists for 8 and 16 bits only; it
        // refuses the other depths ("not supported with 12-bit samples").
        if (bits == 8 || bits == 16) comps.push_back(kLzw2);
        for (const Compression& c : comps) {
            struct Variant {
                std::string label;
                std::vector<std::string> args;
                std::uint16_t fill;
                int big_endian;
                std::uint32_t rps;
            };
            const std::vector<Variant> variants{
                {"", {}, 1, -1, source_rps},
                {"_B", {"-B"}, 1, 1, source_rps},
                {"_L", {"-L"}, 1, 0, source_rps},
                {"_lsb2msb", {"-f", "lsb2msb"}, 2, -1, source_rps},
                {"_lsb2msb_B", {"-f", "lsb2msb", "-B"}, 2, 1, source_rps},
                {"_r1", {"-r", "1"}, 1, -1, 1},
                {"_r7", {"-r", "7"}, 1, -1, 7},
                {"_single_strip", {"-r", std::to_string(h)}, 1, -1, h},
            };
            for (const Variant& v : variants) {
                std::vector<std::string> args{"-c", c.option};
                args.insert(args.end(), v.args.begin(), v.args.end());
                cases.push_back({"bits" + std::to_string(bits) + "_" + c.label + v.label, w, h,
                                 bits, source_rps, args, c.tag, c.predictor, v.fill, v.big_endian,
                                 v.rps});
            }
        }
    }

    // Large enough that one strip fills the LZW table many times over.
    const std::uint32_t n = 1024;
    auto large = [&](std::string name, std::uint16_t bits, std::vector<std::string> args,
                     std::uint16_t predictor, std::uint16_t fill, int big_endian,
                     std::uint32_t rps, int min_clears) {
        cases.push_back({std::move(name), n, n, bits, 64, std::move(args), COMPRESSION_LZW,
                         predictor, fill, big_endian, rps, min_clears});
    };
    large("large8_lzw_single_strip", 8, {"-c", "lzw", "-r", "1024"}, 1, 1, -1, n, 50);
    large("large8_lzw2_single_strip", 8, {"-c", "lzw:2", "-r", "1024"}, 2, 1, -1, n, 50);
    large("large8_lzw_lsb2msb_r64", 8, {"-c", "lzw", "-f", "lsb2msb"}, 1, 2, -1, 64, 3);
    large("large12_lzw_single_strip", 12, {"-c", "lzw", "-r", "1024"}, 1, 1, -1, n, 50);
    large("large16_lzw_single_strip", 16, {"-c", "lzw", "-r", "1024"}, 1, 1, 0, n, 50);
    large("large16_lzw2_B_single_strip", 16, {"-c", "lzw:2", "-B", "-r", "1024"}, 2, 1, 1, n, 50);
    large("large16_lzw2_L_r37", 16, {"-c", "lzw:2", "-L", "-r", "37"}, 2, 1, 0, 37, 3);
    return cases;
}

class TiffcpRoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

TEST_P(TiffcpRoundTrip, DecodesTheSourceSamples) {
    const RoundTripCase& c = GetParam();
    TempDir dir;
    const std::string src = dir.file("source.tif");
    const std::string out = dir.file("out.tif");
    const Picture img = make_image(c.width, c.height, c.bits, 7919u * c.bits + c.width);
    write_source(src, img, c.source_rows_per_strip);
    {
        const TiffInfo source = read_back(src);
        ASSERT_TRUE(source.samples_ok);
        ASSERT_EQ(first_difference(source.samples, img.samples, img.width), "")
            << "the fixture itself is wrong";
    }

    std::vector<std::string> args = c.args;
    args.push_back(src);
    args.push_back(out);
    const ProcessResult run = tiffcp(args);
    ASSERT_EQ(run.exit_status, 0) << run.err;

    const TiffInfo info = read_back(out);
    ASSERT_EQ(info.compression, c.compression);
    ASSERT_EQ(info.predictor, c.predictor);
    ASSERT_EQ(info.fill_order, c.fill_order);
    if (c.big_endian >= 0) {
        ASSERT_EQ(info.big_endian, c.big_endian == 1);
    }
    ASSERT_EQ(stored_rows_per_strip(out), c.rows_per_strip);
    ASSERT_TRUE(info.samples_ok);
    ASSERT_EQ(first_difference(info.samples, img.samples, img.width), "") << "libtiff's decode";
    if (c.min_lzw_clears > 0) {
        ASSERT_FALSE(info.raw_strips.empty());
        Bytes first = info.raw_strips[0];
        if (c.fill_order == 2) {
            for (std::uint8_t& b : first) b = reverse_bits(b);
        }
        const LzwWalk walk = walk_lzw(first);
        EXPECT_TRUE(walk.ended);
        EXPECT_GE(walk.clears, c.min_lzw_clears) << "the strip does not refill the table";
    }

    const ReadOutcome got = read_path(out);
    ASSERT_EQ(got.status(), "ok");
    EXPECT_EQ(got.width, c.width);
    EXPECT_EQ(got.height, c.height);
    EXPECT_EQ(got.bits, c.bits);
    EXPECT_EQ(first_difference(got.samples(), img.samples, img.width), "");
}

INSTANTIATE_TEST_SUITE_P(RoundTrip, TiffcpRoundTrip, ::testing::ValuesIn(round_trip_cases()),
                         [](const ::testing::TestParamInfo<RoundTripCase>& info) {
                             return info.param.name;
                         });

// Bytes in which no two neighbours occur twice in the same order: the LZW
// encoder then never finds a string of two, so n bytes make exactly n codes
// and the table ends at 258 + n - 1 entries.
Bytes no_repeated_pairs(std::size_t n) {
    std::vector<bool> used(256 * 256, false);
    Bytes out{0};
    while (out.size() < n) {
        const unsigned prev = out.back();
        for (unsigned t = 0;; ++t) {
            const unsigned b = (prev * 31 + 17 + t) % 256;
            if (!used[prev * 256 + b]) {
                used[prev * 256 + b] = true;
                out.push_back(static_cast<std::uint8_t>(b));
                break;
            }
        }
    }
    return out;
}

// libtiff's encoder writes the EndOfInformation code with the grown width
// when the last code of a strip brings the table to 511, 1023 or 2047
// entries. Single-row 8-bit images of every length from 1 to 2199 random
// bytes, encoded by tiffcp, meet that end now and then; rows made to end at
// each of the three growth points, and one code either side, make sure all
// three are met. Every one must convert. tiffcp copies every directory of a
// file, so one run encodes them all; each encoded strip is then stored, as
// libtiff wrote it, in a file of its own.
TEST(RoundTripGrowthPoint, LibtiffLzwStripsOfEveryLengthConvert) {
    constexpr std::uint32_t kLongest = 2199;
    TempDir dir;
    const std::string src = dir.file("all.tif");
    const std::string out = dir.file("all-lzw.tif");

    struct Row {
        Bytes bytes;
        int growth_point = 0;  // the table size the row is made to end at
    };
    std::vector<Row> rows;
    std::mt19937 rng(20240607u);
    for (std::uint32_t n = 1; n <= kLongest; ++n) {
        Bytes b(n);
        for (std::uint8_t& v : b) v = static_cast<std::uint8_t>(rng() >> 24);
        rows.push_back({std::move(b), 0});
    }
    const Bytes distinct = no_repeated_pairs(2048);
    for (int growth : {511, 1023, 2047}) {
        const auto n = static_cast<std::size_t>(growth - 257);
        for (std::size_t len : {n - 1, n, n + 1}) {
            rows.push_back({Bytes(distinct.begin(), distinct.begin() + static_cast<long>(len)),
                            len == n ? growth : 0});
        }
    }

    {
        auto tif = open_for_writing(src);
        for (const Row& row : rows) {
            const auto n = static_cast<std::uint32_t>(row.bytes.size());
            write_directory(tif.get(), {n, 1, 8, Order::big, 1, 1, 1, COMPRESSION_NONE}, {row.bytes});
            ASSERT_EQ(TIFFWriteDirectory(tif.get()), 1);
        }
        close_checked(std::move(tif), src);
    }
    const ProcessResult run = tiffcp({"-c", "lzw", src, out});
    ASSERT_EQ(run.exit_status, 0) << run.err;

    std::unique_ptr<TIFF, TiffCloser> encoded(TIFFOpen(out.c_str(), "r"));
    ASSERT_TRUE(encoded);
    TIFF* t = encoded.get();
    std::vector<std::size_t> random_growth_lengths;
    std::vector<int> made_growth_ends;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const Bytes& want = rows[i].bytes;
        const auto n = static_cast<std::uint32_t>(want.size());
        SCOPED_TRACE("directory " + std::to_string(i) + ", length " + std::to_string(n));
        if (i > 0) {
            ASSERT_EQ(TIFFReadDirectory(t), 1);
        }
        std::uint32_t width = 0;
        std::uint16_t compression = 0;
        ASSERT_EQ(TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &width), 1);
        ASSERT_EQ(width, n);
        ASSERT_EQ(TIFFGetField(t, TIFFTAG_COMPRESSION, &compression), 1);
        ASSERT_EQ(compression, COMPRESSION_LZW);
        ASSERT_EQ(TIFFNumberOfStrips(t), 1u);

        Bytes strip(TIFFGetStrileByteCount(t, 0));
        ASSERT_EQ(TIFFReadRawStrip(t, 0, strip.data(), static_cast<tmsize_t>(strip.size())),
                  static_cast<tmsize_t>(strip.size()));
        Bytes decoded(n);
        ASSERT_EQ(TIFFReadEncodedStrip(t, 0, decoded.data(), static_cast<tmsize_t>(n)),
                  static_cast<tmsize_t>(n));
        ASSERT_EQ(decoded, want) << "libtiff's own decode";

        const LzwWalk walk = walk_lzw(strip);
        ASSERT_TRUE(walk.ended);
        if (rows[i].growth_point != 0) {
            ASSERT_EQ(walk.next_free_at_end, rows[i].growth_point);
            ASSERT_TRUE(at_growth_point(walk));
            made_growth_ends.push_back(walk.next_free_at_end);
        } else if (at_growth_point(walk)) {
            if (i < kLongest) {
                random_growth_lengths.push_back(n);
            } else {
                ADD_FAILURE() << "a neighbour of a growth point ends at one";
            }
        }

        // A file per row: rewriting one name would wait on the file system.
        const std::string one = dir.file("row" + std::to_string(i) + ".tif");
        {
            auto tif = open_for_writing(one);
            write_directory(tif.get(), {n, 1, 8, Order::big, 1, 1, 1, COMPRESSION_LZW}, {strip});
            close_checked(std::move(tif), one);
        }
        const ReadOutcome got = read_path(one);
        ASSERT_EQ(got.status(), "ok");
        ASSERT_EQ(first_difference(got.samples(), Samples(want.begin(), want.end()), n), "");
    }
    EXPECT_EQ(TIFFReadDirectory(t), 0) << "tiffcp wrote more directories than it was given";
    EXPECT_EQ(made_growth_ends, (std::vector<int>{511, 1023, 2047}));

    std::string lengths;
    for (std::size_t n : random_growth_lengths) lengths += " " + std::to_string(n);
    RecordProperty("random_lengths_ending_at_a_growth_point", lengths);
}

}  // namespace
