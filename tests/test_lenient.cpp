// LenientReader: files outside the strict subset, decoded through libtiff.
// Sources are written with tiffcp from uncompressed images made here, for
// every codec Debian's libtiff decodes and for tiles, BigTIFF and planar
// images; each decode is compared sample for sample with a whole-image
// decode of libtiff's own (and, for lossless codecs, with the source). Then
// the files the strict reader turns away for bytes to spare, the corpus's
// files outside the subset, the refusals, corrupt data, and hostile sizes
// and large images in a child process whose memory is measured.
#include <gtest/gtest.h>

#include <tiffio.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <korvint/lenient_reader.h>
#include "support/checks.h"
#include "support/child.h"
#include "support/layout.h"
#include "support/read_helpers.h"
#include "support/tiff_builder.h"
#include "support/tiff_io.h"

namespace {

using namespace tiff_test;
using korvint::LenientError;
using korvint::LenientInfo;
using korvint::LenientReader;
using Samples = std::vector<std::uint16_t>;
namespace fs = std::filesystem;

// A gradient with noise and a flat band on the left: codecs meet runs,
// repeats and detail; the 1-bit picture has long white and black runs.
Picture make_picture(std::uint32_t width, std::uint32_t height, int bits, std::uint32_t seed) {
    Picture p{width, height, static_cast<std::uint16_t>(bits), {}};
    std::mt19937 rng(seed);
    const std::uint32_t maxv = (1u << bits) - 1;
    p.samples.reserve(std::size_t{width} * height);
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            std::uint32_t v;
            if (x < width / 4) {
                v = static_cast<std::uint32_t>(std::uint64_t{y} * maxv / std::max(1u, height - 1));
            } else if (bits == 1) {
                v = ((x / 5 + y / 3) % 4 == 0) ^ (rng() % 17 == 0);
            } else {
                const std::uint64_t ramp = std::uint64_t{x + y} * maxv / (width + height);
                v = static_cast<std::uint32_t>((ramp + rng() % (maxv / 8 + 1)) % (maxv + 1));
            }
            p.samples.push_back(static_cast<std::uint16_t>(v));
        }
    }
    return p;
}

// The uncompressed source tiffcp starts from, in strips of 16 rows.
void write_source(const std::string& path, const Picture& p) {
    TiffPtr tif(TIFFOpen(path.c_str(), "w"));
    ASSERT_TRUE(tif) << path;
    TIFF* t = tif.get();
    ASSERT_TRUE(TIFFSetField(t, TIFFTAG_IMAGEWIDTH, p.width) && TIFFSetField(t, TIFFTAG_IMAGELENGTH, p.height) &&
                TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, p.bits) && TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1) &&
                TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK) &&
                TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 16));
    // 16-bit samples in this machine's order, as libtiff takes them.
    for (std::uint32_t r = 0; r < p.height; ++r) {
        Bytes row = pack_rows(p, r, 1, native_order());
        ASSERT_EQ(TIFFWriteScanline(t, row.data(), r, 0), 1);
    }
}

// libtiff's decode of the whole first image, tile by tile (TIFFReadTile) or
// strip by strip (TIFFReadEncodedStrip) into one buffer, unpacked bit by bit:
// no rows streamed, nothing shared with the reader under test. Empty when
// libtiff fails.
Samples reference_decode(const std::string& path) {
    QuietLibtiff quiet;
    TiffPtr tif(TIFFOpen(path.c_str(), "r"));
    if (!tif) return {};
    TIFF* t = tif.get();
    std::uint32_t w = 0, h = 0;
    std::uint16_t bits = 1;
    TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &w);
    TIFFGetField(t, TIFFTAG_IMAGELENGTH, &h);
    TIFFGetFieldDefaulted(t, TIFFTAG_BITSPERSAMPLE, &bits);
    Samples out(std::size_t{w} * h);
    if (TIFFIsTiled(t)) {
        std::uint32_t tw = 0, tl = 0;
        TIFFGetField(t, TIFFTAG_TILEWIDTH, &tw);
        TIFFGetField(t, TIFFTAG_TILELENGTH, &tl);
        const std::size_t tile_row = row_bytes(tw, bits);
        std::vector<std::uint8_t> tile(static_cast<std::size_t>(TIFFTileSize(t)));
        Samples cells(tw);
        for (std::uint32_t y = 0; y < h; y += tl)
            for (std::uint32_t x = 0; x < w; x += tw) {
                if (TIFFReadTile(t, tile.data(), x, y, 0, 0) < 0) return {};
                for (std::uint32_t r = 0; r < tl && y + r < h; ++r) {
                    unpack_samples(tile.data() + r * tile_row, bits, tw, native_order(), cells.data());
                    std::copy_n(cells.begin(), std::min(tw, w - x), out.begin() + std::size_t{y + r} * w + x);
                }
            }
        return out;
    }
    std::uint32_t rps = h;
    TIFFGetFieldDefaulted(t, TIFFTAG_ROWSPERSTRIP, &rps);
    rps = std::min(rps, h);
    const std::size_t row_size = row_bytes(w, bits);
    std::vector<std::uint8_t> strip(static_cast<std::size_t>(TIFFStripSize(t)));
    for (std::uint32_t s = 0; s * std::uint64_t{rps} < h; ++s) {
        if (TIFFReadEncodedStrip(t, s, strip.data(), -1) < 0) return {};
        for (std::uint32_t r = 0; r < rps && s * rps + r < h; ++r)
            unpack_samples(strip.data() + r * row_size, bits, w, native_order(),
                           out.data() + std::size_t{s * rps + r} * w);
    }
    return out;
}

struct Decoded {
    LenientInfo info;
    Samples samples;
};

// The whole image through LenientReader, `batch` rows a call (the last call
// takes what is left).
Decoded lenient_decode(const std::string& path, std::uint32_t batch) {
    LenientReader reader;
    Decoded d;
    d.info = reader.open(path.c_str());
    d.samples.assign(std::size_t{d.info.width} * d.info.height, 0xDEAD);
    for (std::uint32_t row = 0; row < d.info.height; row += batch) {
        const std::uint32_t n = std::min(batch, d.info.height - row);
        reader.read_rows(d.samples.data() + std::size_t{row} * d.info.width, n);
    }
    EXPECT_EQ(reader.rows_read(), d.info.height);
    return d;
}

// The reason LenientReader gives for a file, or "" when it decodes it.
std::string refusal(const std::string& path) {
    try {
        lenient_decode(path, 16);
    } catch (const LenientError& e) {
        return e.what();
    }
    return "";
}

// Decodes in several batch sizes and compares with libtiff's decode.
void expect_decodes_as_libtiff(const std::string& path, const Samples* source = nullptr) {
    const Samples want = reference_decode(path);
    ASSERT_FALSE(want.empty()) << "libtiff cannot decode " << path;
    if (source) {
        ASSERT_EQ(first_difference(want, *source, 1), "") << "libtiff's decode is not the source";
    }
    for (std::uint32_t batch : {1u, 7u, 0xFFFFFFFFu}) {
        SCOPED_TRACE("batch " + std::to_string(batch));
        Decoded got;
        try {
            got = lenient_decode(path, batch);
        } catch (const LenientError& e) {
            FAIL() << "refused: " << e.what();
        }
        EXPECT_EQ(first_difference(got.samples, want, got.info.width), "");
    }
}

std::uint16_t compression_of(const std::string& path) {
    return read_back(path).compression;
}

// ---------------------------------------------------------------------------
// Every codec and layout tiffcp writes.

struct CodecCase {
    const char* name;
    std::vector<std::string> args;
    std::vector<int> bits;
    std::uint16_t compression;
    bool tiled = false;
    bool big_tiff = false;
    bool lossless = true;
    std::uint32_t width = 70, height = 45;
};

void PrintTo(const CodecCase& c, std::ostream* os) { *os << c.name; }

const std::vector<CodecCase>& codec_cases() {
    using V = std::vector<std::string>;
    const V tiles{"-t", "-w", "16", "-l", "32"};
    auto plus = [](V a, const V& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    static const std::vector<CodecCase> cases = {
        {"Deflate", {"-c", "zip"}, {1, 4, 8, 12, 16}, COMPRESSION_ADOBE_DEFLATE},
        {"DeflatePredictor", {"-c", "zip:2"}, {8, 16}, COMPRESSION_ADOBE_DEFLATE},
        {"DeflateBigEndian", {"-B", "-c", "zip"}, {12, 16}, COMPRESSION_ADOBE_DEFLATE},
        {"Lzma", {"-c", "lzma"}, {1, 8, 16}, COMPRESSION_LZMA},
        {"Zstd", {"-c", "zstd"}, {1, 8, 16}, COMPRESSION_ZSTD},
        {"Lerc", {"-c", "lerc"}, {8, 16}, COMPRESSION_LERC},
        {"Jpeg", {"-c", "jpeg"}, {8}, COMPRESSION_JPEG, false, false, false},
        {"G3", {"-c", "g3"}, {1}, COMPRESSION_CCITTFAX3},
        {"G3TwoD", {"-c", "g3:2d"}, {1}, COMPRESSION_CCITTFAX3},
        {"G4", {"-c", "g4"}, {1}, COMPRESSION_CCITTFAX4},
        {"G4FillOrder2", {"-c", "g4", "-f", "lsb2msb"}, {1}, COMPRESSION_CCITTFAX4},
        {"Tiles", tiles, {1, 4, 8, 12, 16}, COMPRESSION_NONE, true},
        {"TilesDeflate", plus(tiles, {"-c", "zip"}), {1, 8, 16}, COMPRESSION_ADOBE_DEFLATE, true},
        {"TilesPackBits", plus(tiles, {"-c", "packbits"}), {8}, COMPRESSION_PACKBITS, true},
        {"TilesJpeg", plus(tiles, {"-c", "jpeg"}), {8}, COMPRESSION_JPEG, true, false, false},
        {"TilesG4", plus(tiles, {"-c", "g4"}), {1}, COMPRESSION_CCITTFAX4, true},
        {"BigTiff", {"-8"}, {1, 8, 16}, COMPRESSION_NONE, false, true},
        {"BigTiffLzw", {"-8", "-c", "lzw"}, {1, 8, 16}, COMPRESSION_LZW, false, true},
        {"BigTiffTilesZstd", plus(tiles, {"-8", "-c", "zstd"}), {8, 16}, COMPRESSION_ZSTD, true, true},
        // tiffcp makes one-sample planar images at 8 bits only.
        {"Separate", {"-p", "separate"}, {8}, COMPRESSION_NONE},
        {"SeparateDeflate", {"-p", "separate", "-c", "zip"}, {8}, COMPRESSION_ADOBE_DEFLATE},
        {"SeparateTilesLzma", plus(tiles, {"-p", "separate", "-c", "lzma"}), {8}, COMPRESSION_LZMA, true},
        // One strip above the size decoded whole: rows come one by one.
        {"DeflateLargeStrip", {"-c", "zip", "-r", "2000"}, {8, 12}, COMPRESSION_ADOBE_DEFLATE, false, false,
         true, 1500, 1000},
        {"JpegLargeStrip", {"-c", "jpeg", "-r", "2000"}, {8}, COMPRESSION_JPEG, false, false, false, 1500, 1000},
    };
    return cases;
}

class LenientCodec : public ::testing::TestWithParam<CodecCase> {};

TEST_P(LenientCodec, DecodesAsLibtiffDoes) {
    const CodecCase& c = GetParam();
    // A codec missing from libtiff fails here (tiffcp cannot write it).
    ASSERT_TRUE(TIFFIsCODECConfigured(c.compression)) << "libtiff lacks compression " << c.compression;
    TempDir dir;
    for (int bits : c.bits) {
        SCOPED_TRACE(std::to_string(bits) + " bits");
        const Picture p = make_picture(c.width, c.height, bits, static_cast<std::uint32_t>(bits) * 7 + c.width);
        const std::string src = dir.file("src" + std::to_string(bits) + ".tif");
        const std::string out = dir.file("out" + std::to_string(bits) + ".tif");
        write_source(src, p);
        std::vector<std::string> args{"-r", "16"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.push_back(src);
        args.push_back(out);
        const ProcessResult r = tiffcp(args);
        ASSERT_EQ(r.exit_status, 0) << r.err;
        ASSERT_EQ(compression_of(out), c.compression);

        expect_decodes_as_libtiff(out, c.lossless ? &p.samples : nullptr);
        LenientReader reader;
        const LenientInfo& info = reader.open(out.c_str());
        EXPECT_EQ(info.width, c.width);
        EXPECT_EQ(info.height, c.height);
        EXPECT_EQ(info.bits, bits);
        EXPECT_EQ(info.compression, c.compression);
        EXPECT_EQ(info.tiled, c.tiled);
        EXPECT_EQ(info.big_tiff, c.big_tiff);
        EXPECT_FALSE(info.description.has_value());
    }
}

INSTANTIATE_TEST_SUITE_P(Tiffcp, LenientCodec, ::testing::ValuesIn(codec_cases()),
                         [](const ::testing::TestParamInfo<CodecCase>& info) { return info.param.name; });

// The bounds on expansion admit what real encoders make of a blank page:
// one strip of one value through each codec that compresses it best.
TEST(LenientBounds, BlankImagesDecode) {
    TempDir dir;
    struct Blank {
        const char* codec;
        int bits;
        std::uint32_t width, height;
    };
    for (const Blank& b : {Blank{"zip", 8, 4096, 4096}, Blank{"lzw", 8, 4096, 4096},
                           Blank{"zstd", 8, 4096, 4096}, Blank{"lzma", 8, 4096, 4096},
                           Blank{"packbits", 8, 1024, 1024}, Blank{"g4", 1, 20000, 3000}}) {
        SCOPED_TRACE(b.codec);
        Picture p{b.width, b.height, static_cast<std::uint16_t>(b.bits), Samples(std::size_t{b.width} * b.height, 0)};
        const std::string src = dir.file("blank.tif"), out = dir.file(std::string("blank-") + b.codec + ".tif");
        write_source(src, p);
        const ProcessResult r = tiffcp({"-r", "100000", "-c", b.codec, src, out});
        ASSERT_EQ(r.exit_status, 0) << r.err;
        const TiffInfo stored = read_back(out);
        ASSERT_EQ(stored.strip_count, 1u);
        std::printf("[ lenient  ] blank %s: %llu bytes decode to %llu\n", b.codec,
                    static_cast<unsigned long long>(stored.strip_byte_counts[0]),
                    static_cast<unsigned long long>((std::uint64_t{b.width} * b.bits + 7) / 8 * b.height));
        const Decoded d = lenient_decode(out, 256);
        EXPECT_EQ(first_difference(d.samples, p.samples, b.width), "");
    }
}

// ---------------------------------------------------------------------------
// Strips the strict reader refuses for what they hold past their rows.

struct SpareCase {
    const char* name;
    std::uint16_t compression;
    std::function<Bytes(const Bytes& rows)> strip;
    const char* strict_message;
};

// Each row's bytes as one LZW literal code; without EndOfInformation the
// strip just ends. Nine-bit codes throughout: fewer than 253 bytes.
Bytes lzw_without_end(const Bytes& data) {
    LzwCodeWriter w;
    w.put(256, 9);
    for (std::uint8_t b : data) w.put(b, 9);
    return w.bytes();
}

TEST(LenientSpareBytes, StripsWithBytesToSpareDecodeTheirRows) {
    const std::vector<SpareCase> cases = {
        {"UncompressedLonger", 1, [](const Bytes& d) { Bytes s = d; s.resize(d.size() + 5, 0xAA); return s; },
         "too many codes."},
        {"LzwDecodesOneByteMore", 5, [](const Bytes& d) { Bytes s = d; s.push_back(7); return lzw_encode(s); },
         "LZW missing end of codes."},
        {"LzwBytesAfterTheEnd", 5, [](const Bytes& d) { Bytes s = lzw_encode(d); s.resize(s.size() + 3, 0x55); return s; },
         "LZW too many codes."},
        {"LzwWithoutEndOfInformation", 5, lzw_without_end, "LZW too few codes."},
        {"PackBitsExtraRun", 32773,
         [](const Bytes& d) { Bytes s = d; s.insert(s.end(), 6, 9); return packbits_encode(s); },
         "MPB too many codes."},
    };
    const Picture p = make_picture(12, 10, 8, 5);
    const Bytes rows = pack_rows(p, 0, p.height, Order::little);
    for (const SpareCase& c : cases) {
        SCOPED_TRACE(c.name);
        for (Order order : {Order::little, Order::big}) {
            GrayImage g;
            g.width = p.width;
            g.height = p.height;
            g.compression = c.compression;
            g.strips = {c.strip(rows)};
            const Bytes bytes = gray_image(order, g).bytes();
            const std::string path = scratch_path(std::string("lenient-spare-") + c.name + order_name(order) + ".tif");
            write_file(path, bytes);
            EXPECT_EQ(read_path(path).status(), c.strict_message);
            expect_decodes_as_libtiff(path, &p.samples);
        }
    }
}

// ---------------------------------------------------------------------------
// The shared corpus: what the lenient path makes of the files outside the
// strict subset (and of the Photoshop 7 pair the strict reader rejects).

struct CorpusExpectation {
    // Empty: decodes to libtiff's samples. Otherwise a part of the reason.
    std::string refused;
    // A file in the corpus holding the same picture, decoded alike.
    std::string twin = {};
};

const std::map<std::string, CorpusExpectation>& corpus_expectations() {
    static const std::map<std::string, CorpusExpectation> table = {
        {"gray8-lzw-mac.tif", {"", "gray8-packbits-be.tif"}},
        {"gray16-lzw-pc.tif", {}},
        {"gray8-zip-pc.tif", {"", "gray8-packbits-le.tif"}},
        {"16bit.MM.deflate.tif", {}},
        {"tiger-minisblack-tile-08.tif", {"", "tiger-minisblack-strip-08.tif"}},
        {"tiger-minisblack-strip-08.tif_converted_separate_lzw.tif", {"", "tiger-minisblack-strip-08.tif"}},
        {"bw-gopher_ccittGroup4.tiff", {}},
        {"seq-1c-8b-bigtiff-20f3db0c.tiff", {}},
        {"minisblack-1c-i16b.tiff", {}},  // signed samples keep their bits
        {"rgb8-lzw-mac.tif", {"3 samples per pixel"}},
        {"grayscale-alpha.tiff", {"2 samples per pixel"}},
        {"tiger-minisblack-float-strip-32.tif", {"floating-point"}},
        // The strict reader keeps its bits; here floating point is refused.
        {"tiger-minisblack-float-strip-16.tif", {"floating-point"}},
    };
    return table;
}

// The corpus beside the repository, found through its manifest: file name
// to path. Skips (or fails under CI) when it is not there.
std::map<std::string, std::string> corpus_files() {
    const fs::path dir = KORVINT_CORPUS_DIR;
    std::ifstream manifest(dir / "MANIFEST.tsv");
    std::map<std::string, std::string> files;
    std::string line;
    std::getline(manifest, line);  // column names
    while (std::getline(manifest, line)) {
        const std::string rel = line.substr(0, line.find('\t'));
        files[fs::path(rel).filename().string()] = (dir / rel).string();
    }
    return files;
}

TEST(LenientCorpus, FilesOutsideTheSubset) {
    const std::map<std::string, std::string> files = corpus_files();
    if (files.empty()) {
        const char* ci = std::getenv("CI");
        if (ci && std::string(ci) == "true") FAIL() << "no corpus at " << KORVINT_CORPUS_DIR;
        GTEST_SKIP() << "no corpus at " << KORVINT_CORPUS_DIR << " (the lenient corpus table is not checked)";
    }
    for (const auto& [name, want] : corpus_expectations()) {
        SCOPED_TRACE(name);
        const auto it = files.find(name);
        ASSERT_NE(it, files.end()) << "not in the manifest";
        if (!want.refused.empty()) {
            EXPECT_NE(refusal(it->second).find(want.refused), std::string::npos)
                << "reason: \"" << refusal(it->second) << '"';
            continue;
        }
        expect_decodes_as_libtiff(it->second);
        if (!want.twin.empty()) {
            ASSERT_TRUE(files.count(want.twin)) << want.twin;
            const ReadOutcome strict = read_path(files.at(want.twin));
            ASSERT_FALSE(strict.error) << *strict.error;
            EXPECT_EQ(first_difference(lenient_decode(it->second, 10).samples, strict.samples(),
                                       strict.width),
                      "");
        }
    }
}

// ---------------------------------------------------------------------------
// Files refused with a reason, before any row is decoded.

void write_image(const std::string& path, std::uint16_t spp, std::uint16_t bits, std::uint16_t format,
                 std::uint16_t photometric) {
    TiffPtr tif(TIFFOpen(path.c_str(), "w"));
    ASSERT_TRUE(tif);
    TIFF* t = tif.get();
    ASSERT_TRUE(TIFFSetField(t, TIFFTAG_IMAGEWIDTH, 8) && TIFFSetField(t, TIFFTAG_IMAGELENGTH, 4) &&
                TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, bits) && TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, spp) &&
                TIFFSetField(t, TIFFTAG_SAMPLEFORMAT, format) && TIFFSetField(t, TIFFTAG_PHOTOMETRIC, photometric) &&
                TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG) &&
                TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE) &&
                TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 4));
    if (spp == 2) {
        const std::uint16_t extra = EXTRASAMPLE_ASSOCALPHA;
        ASSERT_TRUE(TIFFSetField(t, TIFFTAG_EXTRASAMPLES, 1, &extra));
    }
    std::vector<std::uint8_t> strip(static_cast<std::size_t>(8 * 4 * spp * ((bits + 7) / 8)), 0x11);
    ASSERT_GE(TIFFWriteEncodedStrip(t, 0, strip.data(), static_cast<tmsize_t>(strip.size())), 0);
}

TEST(LenientRefusals, UnsupportedImagesAreRefusedWithTheirReason) {
    struct Refused {
        const char* name;
        std::uint16_t spp, bits, format, photometric;
        const char* reason;
    };
    for (const Refused& c : {
             Refused{"Float32", 1, 32, SAMPLEFORMAT_IEEEFP, PHOTOMETRIC_MINISBLACK, "SampleFormat 3: floating-point"},
             Refused{"Float16", 1, 16, SAMPLEFORMAT_IEEEFP, PHOTOMETRIC_MINISBLACK, "SampleFormat 3: floating-point"},
             Refused{"Rgb8", 3, 8, SAMPLEFORMAT_UINT, PHOTOMETRIC_RGB, "3 samples per pixel"},
             Refused{"GrayAlpha", 2, 8, SAMPLEFORMAT_UINT, PHOTOMETRIC_MINISBLACK, "2 samples per pixel"},
             Refused{"Unsigned32", 1, 32, SAMPLEFORMAT_UINT, PHOTOMETRIC_MINISBLACK, "32 bits per sample"},
         }) {
        SCOPED_TRACE(c.name);
        const std::string path = scratch_path(std::string("lenient-refused-") + c.name + ".tif");
        write_image(path, c.spp, c.bits, c.format, c.photometric);
        EXPECT_NE(refusal(path).find(c.reason), std::string::npos) << '"' << refusal(path) << '"';
    }
    // Signed integers are samples like any other: their bits are kept.
    const std::string path = scratch_path("lenient-signed16.tif");
    write_image(path, 1, 16, SAMPLEFORMAT_INT, PHOTOMETRIC_MINISBLACK);
    const Decoded d = lenient_decode(path, 4);
    EXPECT_EQ(d.samples, Samples(32, 0x1111));
}

TEST(LenientRefusals, CompressionLibtiffCannotDecode) {
    GrayImage g;
    g.width = 4;
    g.height = 2;
    g.compression = 34712;  // JPEG 2000, which Debian's libtiff lacks
    g.strips = {Bytes(64, 1)};
    const std::string path = scratch_path("lenient-jpeg2000.tif");
    write_file(path, gray_image(Order::little, g).bytes());
    EXPECT_EQ(refusal(path), "Compression 34712 is not one that libtiff can decode");
}

TEST(LenientRefusals, MisuseOfTheReader) {
    LenientReader reader;
    std::uint16_t cell = 0;
    EXPECT_THROW(reader.read_rows(&cell, 1), LenientError);  // nothing open
    EXPECT_THROW(reader.open(scratch_path("lenient-no-such-file.tif").c_str()), LenientError);

    GrayImage g;
    g.width = 1;
    g.height = 2;
    g.strips = {Bytes{3, 4}};
    const std::string path = scratch_path("lenient-two-rows.tif");
    write_file(path, gray_image(Order::big, g).bytes());
    reader.open(path.c_str());
    std::uint16_t cells[3] = {};
    EXPECT_THROW(reader.read_rows(cells, 3), LenientError);  // one row too many
    // A failure sticks; a new open starts afresh.
    EXPECT_THROW(reader.read_rows(cells, 1), LenientError);
    reader.open(path.c_str());
    reader.read_rows(cells, 2);
    EXPECT_EQ(cells[0], 3);
    EXPECT_EQ(cells[1], 4);
    EXPECT_THROW(reader.read_rows(cells, 1), LenientError);
}

// ---------------------------------------------------------------------------
// Corrupt data: libtiff's errors and its warnings both end the image.

// The strips of a tiffcp output as stored, rebuilt into a file of our own
// (with changes) by the builder.
struct Stored {
    TiffInfo info;
    std::vector<Bytes> strips;
};

Stored store_with_tiffcp(const TempDir& dir, const Picture& p, const std::vector<std::string>& codec) {
    Stored s;
    const std::string src = dir.file("corrupt-src.tif"), out = dir.file("corrupt-out.tif");
    write_source(src, p);
    std::vector<std::string> args{"-r", "8"};
    args.insert(args.end(), codec.begin(), codec.end());
    args.push_back(src);
    args.push_back(out);
    const ProcessResult r = tiffcp(args);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    s.info = read_back(out);
    for (const auto& raw : s.info.raw_strips) s.strips.emplace_back(raw.begin(), raw.end());
    return s;
}

// Decodes what can be decoded; the reason for the first row that cannot.
std::string reason_while_reading(const std::string& path, std::uint32_t* rows_before = nullptr) {
    LenientReader reader;
    const LenientInfo& info = reader.open(path.c_str());
    Samples row(info.width);
    try {
        for (std::uint32_t r = 0; r < info.height; ++r) reader.read_rows(row.data(), 1);
    } catch (const LenientError& e) {
        if (rows_before) *rows_before = reader.rows_read();
        return e.what();
    }
    return "";
}

TEST(LenientCorrupt, CcittRowsOfTheWrongLengthAreRefused) {
    // Rows coded for 64 samples in an image that claims 72: libtiff warns
    // about each row's length and goes on, so only the warning tells.
    TempDir dir;
    const Picture p = make_picture(64, 24, 1, 3);
    const Stored s = store_with_tiffcp(dir, p, {"-c", "g3"});
    ASSERT_EQ(s.info.compression, COMPRESSION_CCITTFAX3);
    GrayImage g;
    g.width = 72;
    g.height = p.height;
    g.bits = 1;
    g.compression = COMPRESSION_CCITTFAX3;
    g.rows_per_strip = 8;
    g.strips = s.strips;
    const std::string path = dir.file("g3-wrong-width.tif");
    write_file(path, gray_image(Order::little, g).bytes());
    std::uint32_t rows = 99;
    const std::string reason = reason_while_reading(path, &rows);
    EXPECT_NE(reason.find("Fax3Decode1D: Premature EOL at line 0"), std::string::npos) << reason;
    EXPECT_EQ(rows, 0u);
}

TEST(LenientCorrupt, DeflateStripWithBadDataIsRefused) {
    TempDir dir;
    const Picture p = make_picture(64, 24, 8, 4);
    Stored s = store_with_tiffcp(dir, p, {"-c", "zip"});
    ASSERT_EQ(s.strips.size(), 3u);
    // The second strip's data garbled after its zlib header.
    for (std::size_t i = 2; i < s.strips[1].size(); i += 3) s.strips[1][i] ^= 0x5A;
    GrayImage g;
    g.width = p.width;
    g.height = p.height;
    g.compression = COMPRESSION_ADOBE_DEFLATE;
    g.rows_per_strip = 8;
    g.strips = s.strips;
    const std::string path = dir.file("zip-garbled.tif");
    write_file(path, gray_image(Order::little, g).bytes());
    std::uint32_t rows = 99;
    const std::string reason = reason_while_reading(path, &rows);
    EXPECT_NE(reason.find("ZIPDecode: Decoding error"), std::string::npos) << reason;
    EXPECT_EQ(rows, 8u) << "the first strip's rows were handed out";
}

// ---------------------------------------------------------------------------
// Hostile sizes and large images, in a forked child (support/child.h) whose
// peak resident memory is measured above its size before the call; a
// watchdog kills a child that passes a hard ceiling. Wall time is printed,
// never asserted.

// Opens path and reads every row in batches of 64, checking each row with
// `check_row` (row index, cells) when given. The child sends "ok",
// "refused: <reason>" or "error: <what>".
ChildResult lenient_in_child(const std::string& path,
                             std::function<bool(std::uint32_t, const std::uint16_t*)> check_row = {}) {
    return run_in_child(
        [&](ChildPipe& pipe) {
            std::string outcome = "ok";
            try {
                LenientReader reader;
                const LenientInfo& info = reader.open(path.c_str());
                constexpr std::uint32_t kBatch = 64;
                std::vector<std::uint16_t> cells(std::size_t{info.width} * kBatch);
                for (std::uint32_t row = 0; row < info.height && outcome == "ok"; row += kBatch) {
                    const std::uint32_t n = std::min(kBatch, info.height - row);
                    reader.read_rows(cells.data(), n);
                    for (std::uint32_t r = 0; check_row && r < n; ++r)
                        if (!check_row(row + r, cells.data() + std::size_t{r} * info.width))
                            outcome = "error: wrong samples in row " + std::to_string(row + r);
                }
            } catch (const LenientError& e) {
                outcome = std::string("refused: ") + e.what();
            } catch (const std::exception& e) {
                outcome = std::string("error: ") + e.what();
            }
            pipe.send(outcome);
        },
        ChildLimits{1ull << 30});  // killed 1 GiB above the start
}

// Far below what each case claims, far above the few buffers of a refusal.
constexpr std::uint64_t kHostileBound = 32ull << 20;

Bytes deflate_of_zeros(std::size_t n) {
    // The smallest way to get a valid stream here: libtiff's own encoder
    // through a scratch file.
    TempDir dir;
    const std::string path = dir.file("z.tif");
    {
        TiffPtr tif(TIFFOpen(path.c_str(), "w"));
        TIFF* t = tif.get();
        TIFFSetField(t, TIFFTAG_IMAGEWIDTH, static_cast<std::uint32_t>(n));
        TIFFSetField(t, TIFFTAG_IMAGELENGTH, 1);
        TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
        TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
        TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
        std::vector<std::uint8_t> row(n, 0);
        TIFFWriteEncodedStrip(t, 0, row.data(), static_cast<tmsize_t>(n));
    }
    const TiffInfo info = read_back(path);
    return Bytes(info.raw_strips.at(0).begin(), info.raw_strips.at(0).end());
}

struct HostileCase {
    const char* name;
    std::function<Bytes()> make;
    const char* reason;
};

GrayImage claiming(std::uint32_t width, std::uint32_t height, std::uint16_t bits, std::uint16_t compression,
                   Bytes strip) {
    GrayImage g;
    g.width = width;
    g.height = height;
    g.bits = bits;
    g.compression = compression;
    g.strips = {std::move(strip)};
    return g;
}

// Every strip or tile points at one copy of data at the end of the file.
Bytes sharing_one_copy(TiffBuilder b, std::uint16_t offsets_tag, std::uint16_t counts_tag, std::uint32_t n,
                       const Bytes& data) {
    b.remove(kStripOffsets).remove(kStripByteCounts).tail(data);
    b.add(offsets_tag, kLong, std::vector<std::uint32_t>(n, 0));
    b.add(counts_tag, kLong, std::vector<std::uint32_t>(n, static_cast<std::uint32_t>(data.size())));
    const auto at = static_cast<std::uint32_t>(b.bytes().size() - data.size());
    b.find(offsets_tag)->values.assign(n, at);
    return b.bytes();
}

Bytes tiled_claiming(std::uint32_t width, std::uint32_t height, std::uint32_t tile, const Bytes& data) {
    const std::uint32_t tiles = ((width + tile - 1) / tile) * ((height + tile - 1) / tile);
    TiffBuilder b = gray_image(Order::little, claiming(width, height, 8, COMPRESSION_ADOBE_DEFLATE, {}));
    b.add(322, kLong, {tile}).add(323, kLong, {tile});
    return sharing_one_copy(b, 324, 325, tiles, data);
}

const std::vector<HostileCase>& hostile_cases() {
    static const std::vector<HostileCase> cases = {
        {"DeflateClaimsAHugeImage",
         [] { return gray_image(Order::little, claiming(40000, 40000, 1, 8, deflate_of_zeros(64))).bytes(); },
         "strip 0 would decode to 200000000 bytes"},
        {"LzwClaimsAHugeImage",
         [] { return gray_image(Order::little, claiming(30000, 30000, 8, 5, lzw_encode(Bytes(300, 0)))).bytes(); },
         "more than LZW expands"},
        {"G4ClaimsWideRows",
         [] { return gray_image(Order::little, claiming(60000, 30000, 1, 4, Bytes(16, 0x80))).bytes(); },
         "more than a bilevel codec expands"},
        // The bound names the codec in its own words where they are not the
        // usual name: "none", old JPEG as JPEG, "this compression" for any
        // other number.
        {"UncompressedTilesClaimMoreThanTheyHold",
         [] {
             TiffBuilder b = gray_image(Order::little, claiming(64, 64, 8, COMPRESSION_NONE, {}));
             b.add(322, kLong, {16}).add(323, kLong, {16});
             return sharing_one_copy(b, 324, 325, 16, Bytes(16, 0));
         },
         "tile 0 would decode to 256 bytes from 16 stored, more than none expands (1 times)"},
        {"OldJpegClaimsAHugeImage",
         [] { return gray_image(Order::little, claiming(30000, 30000, 8, 6, Bytes(512, 0))).bytes(); },
         "more than JPEG expands (1024 times)"},
        {"WebpClaimsAHugeImage",
         [] { return gray_image(Order::little, claiming(30000, 30000, 8, 50001, Bytes(512, 0))).bytes(); },
         "more than this compression expands (1032 times)"},
        // Whether its output could be written is not the reader's to say
        // (the converter refuses that first): its one strip is.
        {"ImageBeyondAClassicTiffOutput",
         [] { return gray_image(Order::little, claiming(70000, 70000, 8, 8, deflate_of_zeros(64))).bytes(); },
         "strip 0 would decode to 4900000000 bytes"},
        {"StripPastTheEnd",
         [] {
             TiffBuilder b = gray_image(Order::little, claiming(64, 64, 8, 8, deflate_of_zeros(4096)));
             return b.strip_offsets({0xFFFFFF00u}).bytes();
         },
         "lies past the end of the file"},
        {"ByteCountPastTheEnd",
         [] {
             TiffBuilder b = gray_image(Order::little, claiming(64, 64, 8, 8, deflate_of_zeros(4096)));
             return b.strip_byte_counts({0xFFFFFFF0u}).bytes();
         },
         "lies past the end of the file"},
        // (libtiff itself repairs an empty first strip of one.)
        {"EmptyStrip",
         [] {
             GrayImage g = claiming(64, 64, 8, 8, deflate_of_zeros(2048));
             g.rows_per_strip = 32;
             g.strips.push_back(g.strips[0]);
             TiffBuilder b = gray_image(Order::little, g);
             const std::uint32_t size = static_cast<std::uint32_t>(g.strips[0].size());
             return b.strip_byte_counts({size, 0}).bytes();
         },
         "strip 1 holds no bytes"},
        {"HugeTile",
         [] { return tiled_claiming(50000, 2000, 65536, deflate_of_zeros(1024)); },
         "tile 0 would decode to 131072000 bytes"},
        // One tile 2^20 samples wide for a 16-sample row: a row of tiles,
        // cut to the image's 4096 rows, would be 8 GiB.
        {"TileRowBeyondBoundedMemory",
         [] {
             TiffBuilder b = gray_image(Order::little, claiming(16, 4096, 16, COMPRESSION_ZSTD, {}));
             b.add(322, kLong, {1u << 20}).add(323, kLong, {4096});
             return sharing_one_copy(b, 324, 325, 1, Bytes(64, 0));
         },
         "tiles of 1048576 x 4096 samples: a row of them decodes to 8589934592 bytes, more than 256 MiB"},
        // 4000 strips of 1024 x 32 share one small stream, each within
        // Deflate's reach; together they claim four thousand times the file.
        {"StripsSharingTheirBytes",
         [] {
             GrayImage g = claiming(1024, 4000 * 32, 8, 8, {});
             g.rows_per_strip = 32;
             return sharing_one_copy(gray_image(Order::little, g), kStripOffsets, kStripByteCounts, 4000,
                                     deflate_of_zeros(1024 * 32));
         },
         "the image would decode to 131072000 bytes"},
    };
    return cases;
}

void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.name; }

class LenientHostile : public ::testing::TestWithParam<HostileCase> {};

TEST_P(LenientHostile, RefusedBeforeDecoding) {
    const HostileCase& c = GetParam();
    const Bytes bytes = c.make();
    const std::string path = scratch_path(std::string("lenient-hostile-") + c.name + ".tif");
    write_file(path, bytes);
    const ChildResult run = lenient_in_child(path);
    std::printf("[ lenient  ] %s (%zu bytes): %s; %s\n", c.name, bytes.size(), run.sent.c_str(),
                run.describe().c_str());
    ASSERT_TRUE(run.exited_cleanly()) << run.describe();
    EXPECT_EQ(run.sent.rfind("refused: ", 0), 0u) << run.sent;
    EXPECT_NE(run.sent.find(c.reason), std::string::npos) << run.sent;
    EXPECT_LT(run.rss_growth, kHostileBound) << run.describe();
}

INSTANTIATE_TEST_SUITE_P(Sizes, LenientHostile, ::testing::ValuesIn(hostile_cases()),
                         [](const ::testing::TestParamInfo<HostileCase>& info) { return info.param.name; });

// A 30000 x 30000 8-bit Deflate image streams in memory that does not grow
// with it, in 64-row strips and in 512 x 512 tiles. Each row is checked
// against the pattern it was written with.
std::uint8_t pattern(std::uint32_t x, std::uint32_t y) { return static_cast<std::uint8_t>((x / 7 + y / 5) * 3); }

void write_large(const std::string& path, bool tiled) {
    constexpr std::uint32_t kSize = 30000, kTile = 512;
    TiffPtr tif(TIFFOpen(path.c_str(), "w"));
    ASSERT_TRUE(tif);
    TIFF* t = tif.get();
    ASSERT_TRUE(TIFFSetField(t, TIFFTAG_IMAGEWIDTH, kSize) && TIFFSetField(t, TIFFTAG_IMAGELENGTH, kSize) &&
                TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8) &&
                TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE) &&
                TIFFSetField(t, TIFFTAG_ZIPQUALITY, 1) &&
                TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK));
    if (tiled) {
        ASSERT_TRUE(TIFFSetField(t, TIFFTAG_TILEWIDTH, kTile) && TIFFSetField(t, TIFFTAG_TILELENGTH, kTile));
        std::vector<std::uint8_t> tile(std::size_t{kTile} * kTile);
        for (std::uint32_t y = 0; y < kSize; y += kTile)
            for (std::uint32_t x = 0; x < kSize; x += kTile) {
                for (std::uint32_t r = 0; r < kTile; ++r)
                    for (std::uint32_t c = 0; c < kTile; ++c) tile[r * kTile + c] = pattern(x + c, y + r);
                ASSERT_GE(TIFFWriteTile(t, tile.data(), x, y, 0, 0), 0);
            }
    } else {
        ASSERT_TRUE(TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 64));
        std::vector<std::uint8_t> row(kSize);
        for (std::uint32_t y = 0; y < kSize; ++y) {
            for (std::uint32_t x = 0; x < kSize; ++x) row[x] = pattern(x, y);
            ASSERT_EQ(TIFFWriteScanline(t, row.data(), y, 0), 1);
        }
    }
    ASSERT_EQ(TIFFFlush(t), 1);
}

// Tiles far longer than the image (16 x 65536 for a 2048 x 16 image, as
// ZSTD and Deflate): only the tiles' rows inside the image are decoded, so
// memory stays at a row of tiles cut to the image (64 KiB here), not the
// tiles' 256 MiB.
TEST(LenientMemory, TilesLongerThanTheImageDecodeOnlyItsRows) {
    constexpr std::uint32_t kWidth = 2048, kHeight = 16, kTileWidth = 16, kTileLength = 65536;
    TempDir dir;
    for (std::uint16_t compression : {COMPRESSION_ZSTD, COMPRESSION_ADOBE_DEFLATE}) {
        const std::string path = dir.file("tall-tiles-" + std::to_string(compression) + ".tif");
        {
            TiffPtr tif(TIFFOpen(path.c_str(), "w"));
            ASSERT_TRUE(tif);
            TIFF* t = tif.get();
            ASSERT_TRUE(TIFFSetField(t, TIFFTAG_IMAGEWIDTH, kWidth) && TIFFSetField(t, TIFFTAG_IMAGELENGTH, kHeight) &&
                        TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 16) && TIFFSetField(t, TIFFTAG_COMPRESSION, compression) &&
                        TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK) &&
                        TIFFSetField(t, TIFFTAG_TILEWIDTH, kTileWidth) &&
                        TIFFSetField(t, TIFFTAG_TILELENGTH, kTileLength));
            // Sample (x, y) is x + y; the rest of each tile is zero.
            Picture p{kWidth, kHeight, 16, {}};
            for (std::uint32_t y = 0; y < kHeight; ++y)
                for (std::uint32_t x = 0; x < kWidth; ++x) p.samples.push_back(static_cast<std::uint16_t>(x + y));
            for (std::uint32_t x = 0; x < kWidth; x += kTileWidth) {
                Bytes tile = pack_tile(p, x, 0, kTileWidth, kTileLength, native_order());
                ASSERT_GE(TIFFWriteTile(t, tile.data(), x, 0, 0, 0), 0);
            }
            ASSERT_EQ(TIFFFlush(t), 1);
        }
        const ChildResult run = lenient_in_child(path, [](std::uint32_t y, const std::uint16_t* cells) {
            for (std::uint32_t x = 0; x < kWidth; ++x)
                if (cells[x] != static_cast<std::uint16_t>(x + y)) return false;
            return true;
        });
        std::printf("[ lenient  ] 2048 x 16 in 16 x 65536 tiles, Compression %u (%ju bytes): %s\n", compression,
                    static_cast<std::uintmax_t>(fs::file_size(path)), run.describe().c_str());
        ASSERT_TRUE(run.exited_cleanly()) << run.describe();
        EXPECT_EQ(run.sent, "ok");
        EXPECT_LT(run.rss_growth, 16ull << 20) << run.describe();
    }
}

// The measurement sees memory that is really held: a child that keeps
// every row of a 4096 x 4096 image.
TEST(LenientMemory, ProbeSeesRowsThatAreKept) {
    TempDir dir;
    const std::string path = dir.file("kept.tif");
    Picture p{4096, 4096, 8, Samples(std::size_t{4096} * 4096, 9)};
    write_source(path, p);
    static std::vector<Samples> kept;
    const ChildResult run = lenient_in_child(path, [](std::uint32_t, const std::uint16_t* cells) {
        kept.emplace_back(cells, cells + 4096);
        return true;
    });
    ASSERT_TRUE(run.exited_cleanly()) << run.describe();
    EXPECT_EQ(run.sent, "ok");
    EXPECT_GE(run.rss_growth, 32ull << 20) << run.describe();
}

TEST(LenientMemory, LargeImagesStreamInBoundedMemory) {
    TempDir dir;
    for (bool tiled : {false, true}) {
        SCOPED_TRACE(tiled ? "512 x 512 tiles" : "64-row strips");
        const std::string path = dir.file(tiled ? "large-tiled.tif" : "large-strips.tif");
        write_large(path, tiled);
        const ChildResult run = lenient_in_child(path, [](std::uint32_t y, const std::uint16_t* cells) {
            for (std::uint32_t x = 0; x < 30000; ++x)
                if (cells[x] != pattern(x, y)) return false;
            return true;
        });
        std::printf("[ lenient  ] 30000 x 30000 Deflate, %s (%ju bytes): %s\n", tiled ? "tiles" : "strips",
                    static_cast<std::uintmax_t>(fs::file_size(path)), run.describe().c_str());
        ASSERT_TRUE(run.exited_cleanly()) << run.describe();
        EXPECT_EQ(run.sent, "ok");
        // One row of tiles decoded (15 MiB here), a batch of rows (4 MiB)
        // and one stored strip or tile: nowhere near the 900 MB image.
        EXPECT_LT(run.rss_growth, 48ull << 20) << run.describe();
        fs::remove(path);
    }
}

}  // namespace

namespace {

// Every kept fuzz finding (tests/regressions/<kind>/, shared with the strict
// reader's replay) and every seed of the lenient fuzz target, through
// LenientReader in a child: each decodes or is refused with a reason, never
// crashes or throws anything else, in bounded memory.
TEST(LenientRegressions, KeptFindingsAndSeedsAreContained) {
    std::vector<fs::path> files;
    for (const fs::path& dir : {fs::path(KORVINT_TEST_DIR) / "regressions",
                               fs::path(KORVINT_TEST_DIR) / ".." / "fuzz" / "seeds-lenient"}) {
        ASSERT_TRUE(fs::is_directory(dir)) << dir;
        for (const auto& entry : fs::recursive_directory_iterator(dir))
            if (entry.is_regular_file() && entry.path().extension() != ".md") files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    int decoded = 0;
    for (const fs::path& f : files) {
        SCOPED_TRACE(f.string());
        const ChildResult run = lenient_in_child(f.string());
        ASSERT_TRUE(run.exited_cleanly()) << run.describe();
        EXPECT_TRUE(run.sent == "ok" || run.sent.rfind("refused: ", 0) == 0) << run.sent;
        EXPECT_LT(run.rss_growth, kHostileBound) << run.describe();
        decoded += run.sent == "ok";
    }
    // The seeds are valid images of every kind the path takes.
    EXPECT_GE(decoded, 18);
}

}  // namespace
