// --lenient from the outside: files outside the strict subset, written with
// tiffcp, convert to what libtiff decodes from them, in the one output
// format; without the option each keeps its strict line; what libtiff
// cannot or will not read keeps it too.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "support/black_box.h"
#include "support/checks.h"
#include "support/layout.h"

#include <korvint/tiff16_writer.h>

namespace {

namespace fs = std::filesystem;
using namespace tiff_test;

// An uncompressed source of the given depth, packed as TIFF packs it.
Bytes plain_source(std::uint32_t w, std::uint32_t h, int bits, const Samples& s) {
    Layout l{w, h, static_cast<std::uint16_t>(bits), Order::little};
    l.rows_per_strip = 7;
    l.description = "plate " + std::to_string(bits);
    return layout_image(s, l).bytes();
}

struct Source {
    const char* label;
    std::vector<std::string> tiffcp;  // options that make the file
    int bits;
    const char* strict_line;  // the strict reader's message for it
    const char* via;          // what --check says about the way it was read
};

void PrintTo(const Source& s, std::ostream* os) { *os << s.label; }

class LenientFiles : public BlackBox, public ::testing::WithParamInterface<Source> {};

TEST_P(LenientFiles, ConvertToWhatLibtiffDecodes) {
    const Source& c = GetParam();
    const std::uint32_t w = 67, h = 45;
    const std::uint16_t mask = static_cast<std::uint16_t>(c.bits == 16 ? 0xFFFF : (1u << c.bits) - 1);
    Samples s = pattern(std::size_t{w} * h, 17, mask);
    if (c.bits == 8) {
        // JPEG wants something smoother than noise to stay near it.
        for (std::uint32_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::uint16_t>((i % w) * 3 + (i / w));
    }
    put("plain.tif", plain_source(w, h, c.bits, s));
    std::vector<std::string> args = c.tiffcp;
    args.push_back(path("plain.tif"));
    args.push_back(path("made.tif"));
    const ProcessResult made = tiffcp(args);
    ASSERT_EQ(made.exit_status, 0) << made.err;
    // libtiff's own decode of the file, as a plain stripped copy.
    ASSERT_EQ(tiffcp({"-c", "none", "-p", "contig", "-s", path("made.tif"), path("reference.tif")}).exit_status, 0);
    const TiffInfo reference = read_back(path("reference.tif"));
    ASSERT_TRUE(reference.samples_ok);
    list("made.tif\n");

    const ProcessResult strict = run({"list"});
    EXPECT_EQ(strict.exit_status, 1);
    EXPECT_EQ(strict.err, std::string("made.tif : ") + c.strict_line + "\n");
    EXPECT_EQ(hex_entries(), Names{});

    const ProcessResult check = run({"--lenient", "--check", "list"});
    EXPECT_EQ(check.exit_status, 0) << check.err;
    EXPECT_NE(check.out.find(std::string("made.tif : ok 67 x 45, ") + std::to_string(c.bits) + (c.bits == 1 ? " bit, " : " bits, ")),
              std::string::npos)
        << check.out;
    EXPECT_NE(check.out.find(std::string(" (through libtiff: ") + c.via + ")\n"), std::string::npos) << check.out;
    EXPECT_EQ(check.err, "korvint: 1 ok (1 through libtiff), 0 rejected, 0 not writable\n");

    for (const char* jobs : {"-j1", "-j3"}) {
        const ProcessResult r = run({jobs, "--lenient", "list"});
        EXPECT_EQ(r.exit_status, 0) << r.err;
        EXPECT_EQ(r.out, announced({"made.tif"}));
        EXPECT_EQ(r.err, "");
        expect_output(hex("made.tif"), w, h, reference.samples, "plate " + std::to_string(c.bits));
        if (std::string(c.label).find("Jpeg") == std::string::npos) {
            EXPECT_EQ(reference.samples, s);  // lossless: the source itself
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Lenient, LenientFiles,
    ::testing::Values(
        Source{"Deflate1", {"-c", "zip"}, 1, "unknown image compression method.", "Compression 8"},
        Source{"Deflate8", {"-c", "zip"}, 8, "unknown image compression method.", "Compression 8"},
        Source{"DeflatePredictor16", {"-c", "zip:2"}, 16, "unknown image compression method.", "Compression 8"},
        Source{"Lzma8", {"-c", "lzma"}, 8, "unknown image compression method.", "Compression 34925"},
        Source{"Zstd16", {"-c", "zstd"}, 16, "unknown image compression method.", "Compression 50000"},
        Source{"Jpeg8", {"-c", "jpeg", "-r", "16"}, 8, "unknown image compression method.", "Compression 7"},
        Source{"G3", {"-c", "g3"}, 1, "unknown image compression method.", "Compression 3"},
        Source{"G4", {"-c", "g4"}, 1, "unknown image compression method.", "Compression 4"},
        Source{"Tiles8", {"-t", "-w", "16", "-l", "16"}, 8, "strip offset not found.", "tiled"},
        Source{"TilesDeflate16", {"-t", "-w", "32", "-l", "16", "-c", "zip"}, 16, "unknown image compression method.",
               "Compression 8"},
        Source{"TilesG4", {"-t", "-w", "32", "-l", "32", "-c", "g4"}, 1, "unknown image compression method.",
               "Compression 4"},
        Source{"BigTiff8", {"-8"}, 8, "bad magic number.", "BigTIFF"},
        Source{"BigTiffLzw16", {"-8", "-c", "lzw"}, 16, "bad magic number.", "BigTIFF"},
        Source{"Separate8", {"-p", "separate"}, 8, "bad planar configuration.", "PlanarConfiguration 2"},
        Source{"SeparateDeflate8", {"-p", "separate", "-c", "zip"}, 8, "bad planar configuration.",
               "PlanarConfiguration 2"}),
    [](const auto& info) { return std::string(info.param.label); });

class Lenient : public BlackBox {};

// Strips with bytes to spare: libtiff stops reading where the rows end.
TEST_F(Lenient, StripsWithBytesToSpare) {
    struct Spare {
        const char* name;
        std::uint16_t compression;
        Bytes strip;
        const char* strict_line;
    };
    const Bytes data{10, 20, 30, 40, 50, 60};
    Bytes lzw_extra = lzw_encode(data);
    lzw_extra.push_back(0);
    Bytes raw_extra = data;
    raw_extra.push_back(7);
    // A whole run after the rows' runs (one cut inside a run would make
    // libtiff warn, and a warning refuses the image).
    Bytes packbits_extra = packbits_encode(data);
    packbits_extra.insert(packbits_extra.end(), {0, 7});
    const std::vector<Spare> cases{
        {"raw.tif", 1, raw_extra, "too many codes."},
        {"lzw.tif", 5, lzw_extra, "LZW too many codes."},
        {"lzw-longer.tif", 5, lzw_encode({10, 20, 30, 40, 50, 60, 70, 80}), "LZW missing end of codes."},
        {"packbits.tif", 32773, packbits_extra, "MPB too many codes."},
    };
    std::string text, strict_err;
    for (const Spare& c : cases) {
        GrayImage g;
        g.width = 3;
        g.height = 2;
        g.compression = c.compression;
        g.strips = {c.strip};
        put(c.name, gray_image(Order::big, g).bytes());
        text += std::string(c.name) + "\n";
        strict_err += std::string(c.name) + " : " + c.strict_line + "\n";
        // -k's line in words (the reader line is the raw one).
        strict_err += std::string("korvint: ") + c.name + ": " +
                      (c.compression == 1 ? "more bytes than its rows need"
                       : c.compression == 5 ? "damaged LZW data"
                                            : "damaged PackBits data") +
                      " in strip 0 of 1 (rows 0 to 1), " + std::to_string(c.strip.size()) + " bytes at offset 122\n";
    }
    list(text);
    const ProcessResult strict = run({"-k", "list"});
    EXPECT_EQ(strict.err, strict_err + "korvint: 0 converted, 4 rejected, 0 not written\n");
    const ProcessResult r = run({"-k", "--lenient", "list"});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.err, "korvint: 4 converted (4 through libtiff), 0 rejected, 0 not written\n");
    for (const Spare& c : cases) expect_output(hex(c.name), 3, 2, {10, 20, 30, 40, 50, 60});
    const ProcessResult check = run({"-n", "--lenient", "list"});
    EXPECT_NE(check.out.find("raw.tif : ok 3 x 2, 8 bits, uncompressed (through libtiff: strips with bytes to spare)\n"),
              std::string::npos)
        << check.out;
}

// An LZW strip whose code stream simply ends after its rows, without the
// EndOfInformation code.
TEST_F(Lenient, LzwStripWithoutItsEndCode) {
    LzwCodeWriter codes;
    codes.put(256, 9);
    for (int v : {11, 12, 13, 14}) codes.put(static_cast<std::uint32_t>(v), 9);
    GrayImage g;
    g.width = 4;
    g.height = 1;
    g.compression = 5;
    g.strips = {codes.bytes()};
    put("noend.tif", gray_image(Order::little, g).bytes());
    list("noend.tif\n");
    EXPECT_EQ(run().err, "noend.tif : LZW too few codes.\n");
    const ProcessResult r = run({"--lenient", "list"});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    expect_output(hex("noend.tif"), 4, 1, {11, 12, 13, 14});
}

// What libtiff cannot or will not read keeps the strict line; under
// --check the detail says libtiff's reason too.
TEST_F(Lenient, RefusedFilesKeepTheirStrictLine) {
    // RGB and float sources made with tiffcp from a gray plain source are
    // not possible; build them.
    GrayImage rgb;
    rgb.width = 1;
    rgb.height = 1;
    rgb.photometric = 2;
    rgb.strips = {{1, 2, 3}};
    TiffBuilder rgb_file = gray_image(Order::little, rgb);
    rgb_file.set(kSamplesPerPixel, kShort, {3});
    rgb_file.set(kBitsPerSample, kShort, {8, 8, 8});
    put("rgb.tif", rgb_file.bytes());

    // 16-bit floating point, Deflate: the strict reader stops at the
    // compression, libtiff at the sample format.
    GrayImage flt;
    flt.width = 2;
    flt.height = 1;
    flt.bits = 16;
    flt.compression = 8;
    flt.strips = {{0x78, 0x9c, 0x63, 0x60, 0x60, 0x60, 0x00, 0x00, 0x00, 0x04, 0x00, 0x01}};
    TiffBuilder float_file = gray_image(Order::little, flt);
    float_file.add(339, kShort, {3});
    put("float.tif", float_file.bytes());

    // A Deflate strip of garbage.
    GrayImage bad;
    bad.width = 8;
    bad.height = 8;
    bad.compression = 8;
    bad.strips = {{0x78, 0x9c, 0xFF, 0xFF, 0x00, 0x12, 0x34}};
    put("garbled.tif", gray_image(Order::little, bad).bytes());
    // Not a BigTIFF: the same line, and libtiff is not asked.
    put("text.tif", Bytes{'I', 'I', 44, 0, 8, 0, 0, 0});
    // ZSTD tiles too wide to decode in bounded memory: one tile of
    // 1048576 x 4096 samples for a 16 x 4096 image.
    GrayImage wide_tiles;
    wide_tiles.width = 16;
    wide_tiles.height = 4096;
    wide_tiles.bits = 16;
    wide_tiles.compression = 50000;
    TiffBuilder tiles_file = gray_image(Order::little, wide_tiles);
    tiles_file.remove(kStripOffsets).remove(kStripByteCounts).tail(Bytes(64, 0));
    tiles_file.add(322, kLong, {1u << 20}).add(323, kLong, {4096}).add(324, kLong, {0}).add(325, kLong, {64});
    tiles_file.find(324)->values = {static_cast<std::uint32_t>(tiles_file.bytes().size() - 64)};
    put("tiles.tif", tiles_file.bytes());
    // 70000 x 70000 samples in one Deflate strip of a few bytes: its output
    // could never be written, which is said before its strip is looked at.
    GrayImage huge;
    huge.width = 70000;
    huge.height = 70000;
    huge.compression = 8;
    huge.strips = {{0x78, 0x9c, 0x63, 0x60, 0x18, 0x05, 0x00, 0x00, 0x00, 0x40, 0x00, 0x01}};
    put("huge.tif", gray_image(Order::little, huge).bytes());
    list("rgb.tif float.tif garbled.tif text.tif tiles.tif huge.tif\n");

    const ProcessResult r = run({"-k", "--lenient", "list"});
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.err,
              "rgb.tif : bad photometric interpretation.\n"
              "korvint: rgb.tif: RGB image (PhotometricInterpretation 2): only grayscale is converted\n"
              "float.tif : unknown image compression method.\n"
              "korvint: float.tif: libtiff could not read it either: SampleFormat 3: floating-point samples are not "
              "supported (Compression 8 (Deflate))\n"
              "garbled.tif : unknown image compression method.\n"
              "korvint: garbled.tif: libtiff could not read it either: ZIPDecode: Decoding error at scanline 0 "
              "(Compression 8 (Deflate))\n"
              "text.tif : bad magic number.\n"
              "korvint: text.tif: not a TIFF file (header 49 49 2c 00)\n"
              "tiles.tif : unknown image compression method.\n"
              "korvint: tiles.tif: libtiff could not read it either: tiles of 1048576 x 4096 samples: a row of them "
              "decodes to 8589934592 bytes, more than 256 MiB (Compression 50000 (ZSTD))\n"
              "huge.tif : unknown image compression method.\n"
              "korvint: huge.tif: libtiff could not read it either: image of 70000 x 70000 samples: its 16-bit "
              "output of 9800560179 bytes would exceed what a classic TIFF can hold (Compression 8 (Deflate))\n"
              "korvint: 0 converted (0 through libtiff), 6 rejected, 0 not written\n");
    EXPECT_EQ(hex_entries(), Names{});

    const ProcessResult check = run({"-n", "--lenient", "list"});
    EXPECT_EQ(check.exit_status, 1);
    // The garbled strip: the strict line, then what the file holds and what
    // libtiff said.
    EXPECT_NE(check.err.find("garbled.tif : unknown image compression method.\nkorvint: garbled.tif: Compression 8 "
                             "(Deflate); libtiff: ZIPDecode: Decoding error"),
              std::string::npos)
        << check.err;
    EXPECT_NE(check.err.find("libtiff: ZIPDecode: Decoding error"), std::string::npos) << check.err;
    EXPECT_NE(check.err.find("libtiff: SampleFormat 3"), std::string::npos) << check.err;
    EXPECT_NE(check.err.find("tiles.tif : unknown image compression method.\nkorvint: tiles.tif: Compression 50000 "
                             "(ZSTD); libtiff: tiles of 1048576 x 4096 samples: a row of them decodes to "
                             "8589934592 bytes, more than 256 MiB\n"),
              std::string::npos)
        << check.err;
    EXPECT_NE(check.err.find("huge.tif : unknown image compression method.\nkorvint: huge.tif: Compression 8 "
                             "(Deflate); libtiff: image of 70000 x 70000 samples: its 16-bit output of 9800560179 "
                             "bytes would exceed what a classic TIFF can hold\n"),
              std::string::npos)
        << check.err;
}

}  // namespace

namespace {

// Through libtiff too, the output's size is known before a row is decoded:
// a 1-bit Deflate image of 65536 x 32768 samples (one strip of a few bytes
// per row) is refused under --bigtiff=never, checked ok under
// --bigtiff=auto, and written as a BigTIFF of the computed size when the
// file system has room for it (then deleted).
TEST_F(Lenient, OutputPastClassicTiffIsBigTiffUnderBigTiffAuto) {
    GrayImage giant;
    giant.width = 65536;
    giant.height = 32768;
    giant.bits = 1;
    giant.compression = 8;
    giant.rows_per_strip = 1;
    const Bytes zero_row = {0x78, 0xda, 0xed, 0xc1, 0x01, 0x0d, 0x00, 0x00, 0x00, 0xc2, 0xa0, 0xf7, 0x4f, 0x6d, 0x0e, 0x37,
                            0xa0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80, 0x77, 0x03, 0x20, 0x00, 0x00, 0x01};
    giant.strips.assign(giant.height, zero_row);
    put("giant.tif", gray_image(Order::little, giant).bytes());
    list("giant.tif");

    const ProcessResult refused = run({"--check", "--lenient", "list"});
    EXPECT_EQ(refused.exit_status, 1);
    EXPECT_NE(refused.err.find("would exceed what a classic TIFF can hold"), std::string::npos) << refused.err;

    const ProcessResult checked = run({"--check", "--lenient", "--bigtiff=auto", "list"});
    EXPECT_EQ(checked.exit_status, 0) << checked.err;
    EXPECT_EQ(checked.out, "giant.tif : ok 65536 x 32768, 1 bit, Deflate (through libtiff: Compression 8)\n");

    const std::uint64_t big = korvint::bigtiff_size(giant.width, giant.height, "convert image");
    KORVINT_PLAIN_BINARY_ONLY("an output of more than 4 GiB written");
    std::error_code ec;
    const std::filesystem::space_info room = std::filesystem::space(path("hex"), ec);
    if (ec || room.available < big + (std::uint64_t{1} << 30))
        GTEST_SKIP() << "writing the output needs " << big << " bytes and 1 GiB to spare; the file system has "
                     << (ec ? 0 : room.available);
    const ProcessResult r = run({"--lenient", "--bigtiff=auto", "list"});
    const std::string out = hex("giant.tif");
    struct Remove {
        std::string name;
        ~Remove() { std::remove(name.c_str()); }
    } remove_after{out};
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    ASSERT_TRUE(std::filesystem::exists(out));
    EXPECT_EQ(std::filesystem::file_size(out), big);
    std::ifstream in(out, std::ios::binary);
    char header[4] = {};
    in.read(header, 4);
    EXPECT_EQ(std::string(header, 4), std::string("II+\0", 4));
}

class LenientSameFile : public BlackBox {};

// libtiff reads the very file the strict reader opened and checked, never
// its name again: a FIFO renamed over the name right after the strict
// reader opened it (by the fault library) changes nothing, where opening
// the name again would wait for a writer forever (the fault library's
// watchdog then ends the run). A tiled file and a BigTIFF, whose header is
// looked at before libtiff is asked.
TEST_F(LenientSameFile, AFifoSwappedInForTheNameIsNeverOpened) {
    KORVINT_POSIX_ONLY("the LD_PRELOAD fault library");
    const std::uint32_t w = 40, h = 24;
    const Samples s = pattern(std::size_t{w} * h, 5, 0xFF);
    put("plain.tif", plain_source(w, h, 8, s));
    struct Case {
        const char* name;
        std::vector<std::string> tiffcp;
    };
    for (const Case& c : {Case{"tiled.tif", {"-t", "-w", "16", "-l", "16"}}, Case{"big.tif", {"-8"}}}) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = c.tiffcp;
        args.push_back(path("plain.tif"));
        args.push_back(path(c.name));
        ASSERT_EQ(tiffcp(args).exit_status, 0);
        list(std::string(c.name) + "\n");
        const ProcessResult r = run_with_faults(
            {"--lenient", "list"},
            {std::string("KORVINT_FAULT_PATH=") + c.name, "KORVINT_FAULT_FIFO_AFTER_OPEN=1", "KORVINT_FAULT_ALARM=60"});
        EXPECT_EQ(r.exit_status, 0) << r.err;
        EXPECT_EQ(r.out, announced({c.name}));
        EXPECT_EQ(r.err, "");
        expect_output(hex(c.name), w, h, s, "plate 8");
        // The fault did happen: the name is a FIFO now.
        EXPECT_TRUE(fs::is_fifo(path(c.name)));
    }
}

// The names of one table, said as each line has always said them: the
// detail line leaves LERC (like NeXT, PixarLog and JBIG) a bare number, so
// -k's words call it unknown, while the check line names it.
TEST_F(Lenient, CompressionsNamedAsEachLineNamesThem) {
    put("plain.tif", plain_source(5, 3, 8, pattern(15, 3, 0xFF)));
    for (const auto& [name, codec] : {std::pair{"lerc.tif", "lerc"}, std::pair{"zip.tif", "zip"}}) {
        const ProcessResult made = tiffcp({"-c", codec, path("plain.tif"), path(name)});
        ASSERT_EQ(made.exit_status, 0) << made.err;
    }
    list("lerc.tif zip.tif\n");

    const ProcessResult check = run({"-n", "list"});
    EXPECT_EQ(check.err,
              "lerc.tif : unknown image compression method.\n"
              "korvint: lerc.tif: Compression 34887\n"
              "zip.tif : unknown image compression method.\n"
              "korvint: zip.tif: Compression 8 (Deflate)\n"
              "korvint: 0 ok, 2 rejected, 0 not writable\n");
    const ProcessResult words = run({"-k", "list"});
    EXPECT_EQ(words.err,
              "lerc.tif : unknown image compression method.\n"
              "korvint: lerc.tif: an unknown compression (Compression 34887): only uncompressed, LZW and PackBits "
              "are read without --lenient\n"
              "zip.tif : unknown image compression method.\n"
              "korvint: zip.tif: Deflate compression (Compression 8): only uncompressed, LZW and PackBits are read "
              "without --lenient\n"
              "korvint: 0 converted, 2 rejected, 0 not written\n");
    const ProcessResult lenient = run({"-n", "--lenient", "list"});
    const std::string zip_ok = "zip.tif : ok 5 x 3, 8 bits, Deflate (through libtiff: Compression 8)\n";
    if (windows_binary()) {
        // LERC's library is not built for Windows: libtiff says so.
        EXPECT_EQ(lenient.exit_status, 1);
        EXPECT_EQ(lenient.out, zip_ok);
        EXPECT_NE(lenient.err.find("korvint: lerc.tif: Compression 34887; libtiff: lerc.tif: LERC compression support "
                                   "is not configured\n"),
                  std::string::npos)
            << lenient.err;
        return;
    }
    EXPECT_EQ(lenient.exit_status, 0) << lenient.err;
    EXPECT_EQ(lenient.out, "lerc.tif : ok 5 x 3, 8 bits, LERC (through libtiff: Compression 34887)\n" + zip_ok);
}

}  // namespace
