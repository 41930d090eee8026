// One large image alone in a run: its strips are shared by up to -j
// readers, and every -j must give what -j1 gives: the same output, byte for
// byte, the same lines, the same status, the same failing strip.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <filesystem>
#include <iterator>
#include <map>
#include <optional>
#include <regex>
#include <utility>
#include <string>
#include <vector>

#include "support/black_box.h"
#include "support/checks.h"

namespace {

namespace fs = std::filesystem;
using namespace tiff_test;

constexpr std::uint32_t kWidth = 2100, kHeight = 2000, kRowsPerStrip = 16;
constexpr std::size_t kStrips = (kHeight + kRowsPerStrip - 1) / kRowsPerStrip;  // 125

// A row of samples packed as TIFF stores them: most significant bit first,
// 16-bit samples in little-endian order, each row from a byte boundary.
Bytes packed_row(const std::uint16_t* s, std::uint32_t width, int bits) {
    Bytes row;
    if (bits == 16) {
        for (std::uint32_t x = 0; x < width; ++x)
            row.insert(row.end(), {static_cast<std::uint8_t>(s[x]), static_cast<std::uint8_t>(s[x] >> 8)});
        return row;
    }
    std::uint32_t acc = 0;
    int held = 0;
    for (std::uint32_t x = 0; x < width; ++x) {
        acc = (acc << bits) | s[x];
        held += bits;
        while (held >= 8) {
            held -= 8;
            row.push_back(static_cast<std::uint8_t>(acc >> held));
        }
    }
    if (held > 0) row.push_back(static_cast<std::uint8_t>(acc << (8 - held)));
    return row;
}

// A kWidth x kHeight image in strips of 16 rows (125 of them) of the given
// compression and bits; the strips named in cut lose half their bytes (the
// strict reader refuses each: too few codes, too few bytes).
// Any size and strips: striped_as.
Bytes striped_as(std::uint32_t width, std::uint32_t height, std::uint32_t rows_per_strip, std::uint16_t compression,
                 int bits, std::uint32_t seed, const std::vector<std::size_t>& cut = {},
                 std::optional<std::string> description = std::nullopt) {
    const Samples s = pattern(std::size_t{width} * height, seed, static_cast<std::uint16_t>((1u << bits) - 1));
    GrayImage g;
    g.description = std::move(description);
    g.width = width;
    g.height = height;
    g.bits = static_cast<std::uint16_t>(bits);
    g.rows_per_strip = rows_per_strip;
    g.compression = compression;
    for (std::uint32_t first = 0; first < height; first += rows_per_strip) {
        Bytes strip;
        for (std::uint32_t y = first; y < std::min(height, first + rows_per_strip); ++y) {
            const Bytes row = packed_row(s.data() + std::size_t{y} * width, width, bits);
            strip.insert(strip.end(), row.begin(), row.end());
        }
        if (compression == 5) strip = lzw_encode(strip);
        if (compression == 32773) strip = packbits_encode(strip);
        if (std::find(cut.begin(), cut.end(), g.strips.size()) != cut.end()) strip.resize(strip.size() / 2);
        g.strips.push_back(std::move(strip));
    }
    return gray_image(Order::little, g).bytes();
}

Bytes striped(std::uint16_t compression, int bits, std::uint32_t seed, const std::vector<std::size_t>& cut = {}) {
    return striped_as(kWidth, kHeight, kRowsPerStrip, compression, bits, seed, cut);
}

class LoneImage : public BlackBox {
protected:
    // Runs the image alone at -j1 to -j8 and checks that every run shows
    // what the first does; returns the first.
    ProcessResult same_at_every_job_count(const std::string& name, const std::vector<std::string>& args = {}) {
        ProcessResult first;
        Bytes first_output;
        const Bytes older{'o', 'l', 'd'};
        for (int j = 1; j <= 8; ++j) {
            SCOPED_TRACE("-j" + std::to_string(j));
            put("hex/" + name, older);
            std::vector<std::string> words{"-j" + std::to_string(j)};
            words.insert(words.end(), args.begin(), args.end());
            words.insert(words.end(), {"--images", name});
            const ProcessResult r = run(words);
            const Bytes output = read_file(hex(name));
            if (j == 1) {
                first = r;
                first_output = output;
                continue;
            }
            EXPECT_EQ(r.exit_status, first.exit_status);
            EXPECT_EQ(r.out, first.out);
            EXPECT_EQ(r.err, first.err);
            EXPECT_TRUE(output == first_output) << "the output differs from -j1's";
            EXPECT_EQ(hex_entries(), (Names{name}));
        }
        return first;
    }
    // Every page of the output as libtiff decodes the source's, each page
    // of its width.
    void expect_pages_as_source(const std::string& name, const std::vector<std::uint32_t>& widths) {
        for (unsigned p = 0; p < widths.size(); ++p) {
            SCOPED_TRACE("page " + std::to_string(p));
            const TiffInfo in = read_back(path(name), p);
            ASSERT_TRUE(in.samples_ok);
            ASSERT_EQ(in.width, widths[p]);
            expect_output(hex(name), in.width, in.height, in.samples, "convert image", false, p);
        }
    }
};

// LZW, PackBits and uncompressed 12-bit strips (decoded, not copied): the
// same output at every -j, and it holds the image's samples.
TEST_F(LoneImage, TheSameOutputAtEveryJobCount) {
    struct Case {
        const char* name;
        std::uint16_t compression;
        int bits;
    } cases[] = {{"lzw8.tif", 5, 8}, {"lzw16.tif", 5, 16}, {"packbits16.tif", 32773, 16}, {"raw12.tif", 1, 12}};
    std::uint32_t seed = 40;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        put(c.name, striped(c.compression, c.bits, ++seed));
        const ProcessResult r = same_at_every_job_count(c.name);
        EXPECT_EQ(r.exit_status, 0) << r.err;
        EXPECT_EQ(r.out, announced({c.name}));
        EXPECT_EQ(r.err, "");
        expect_output(hex(c.name), kWidth, kHeight,
                      pattern(std::size_t{kWidth} * kHeight, seed, static_cast<std::uint16_t>((1u << c.bits) - 1)));
        fs::remove(path(c.name));
        fs::remove(hex(c.name));
    }
}

// A damaged strip late in the image, in a helper's part at -j8 (and the
// first in row order among several): the same lines at every -j (with -k
// the detail names the strip), the older output kept, no temporary left.
TEST_F(LoneImage, AFailingStripIsTheSameLineAtEveryJobCount) {
    struct Case {
        const char* name;
        std::uint16_t compression;
        std::vector<std::size_t> cut;
        const char* strip;
    } cases[] = {
        {"late.tif", 32773, {118}, "damaged PackBits data in strip 118 of 125 (rows 1888 to 1903)"},
        {"first-of-three.tif", 32773, {101, 47, 124}, "damaged PackBits data in strip 47 of 125 (rows 752 to 767)"},
        {"lzw.tif", 5, {90, 91}, "strip 90 of 125 (rows 1440 to 1455)"},
    };
    for (const Case& c : cases)
        for (const bool keep_going : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (keep_going ? " -k" : ""));
            put(c.name, striped(c.compression, 16, 7, c.cut));
            const ProcessResult r =
                same_at_every_job_count(c.name, keep_going ? std::vector<std::string>{"-k"} : std::vector<std::string>{});
            EXPECT_EQ(r.exit_status, 1);
            EXPECT_EQ(r.out, "");
            if (keep_going) {
                EXPECT_NE(r.err.find(c.strip), std::string::npos) << r.err;
            }
            EXPECT_EQ(read_file(hex(c.name)), (Bytes{'o', 'l', 'd'}));
            fs::remove(hex(c.name));
        }
}

// libtiff's readers share the image too (--lenient, Deflate strips): the
// same output at every -j, sample-exact.
TEST_F(LoneImage, TheLenientReadersShareTheImageToo) {
    put("flat.tif", striped(1, 16, 9));
    ASSERT_EQ(tiffcp({"-c", "zip", "-r", "16", path("flat.tif"), path("zip.tif")}).exit_status, 0);
    const ProcessResult r = same_at_every_job_count("zip.tif", {"--lenient"});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    expect_output(hex("zip.tif"), kWidth, kHeight, pattern(std::size_t{kWidth} * kHeight, 9));
}

// Threads that cannot be started, from none at all to all but the last
// helpers: the image is decoded by the readers that have one, the same.
TEST_F(LoneImage, HelpersWithoutAThreadChangeNothing) {
    KORVINT_POSIX_ONLY("the LD_PRELOAD fault library");
    put("lzw.tif", striped(5, 16, 11));
    const ProcessResult one = run({"-j1", "--images", "lzw.tif"});
    ASSERT_EQ(one.exit_status, 0) << one.err;
    const Bytes want = read_file(hex("lzw.tif"));
    for (int threads = 0; threads <= 12; ++threads) {
        SCOPED_TRACE("threads " + std::to_string(threads));
        fs::remove(hex("lzw.tif"));
        const ProcessResult r =
            run_with_faults({"-j8", "--images", "lzw.tif"}, {"KORVINT_FAULT_THREADS=" + std::to_string(threads)});
        EXPECT_EQ(r.exit_status, 0) << r.err;
        EXPECT_EQ(r.out, one.out);
        EXPECT_EQ(r.err, one.err);
        EXPECT_TRUE(read_file(hex("lzw.tif")) == want);
    }
}

// A signal while the helpers decode and the output is half written: the
// run ends by it, the older output kept, no temporary left.
TEST_F(LoneImage, ASignalMidImageLeavesNothingBehind) {
    KORVINT_POSIX_ONLY("signals and the LD_PRELOAD fault library");
    put("lzw.tif", striped(5, 16, 13));
    for (const char* named : {"0", "1"}) {
        SCOPED_TRACE(std::string("named temporaries ") + named);
        put("hex/lzw.tif", {'o', 'l', 'd'});
        const ProcessResult r = run_with_faults(
            {"-j8", "--images", "lzw.tif"},
            {"KORVINT_FAULT_PATH=/hex", "KORVINT_FAULT_SIGNAL_ON=pwrite", "KORVINT_FAULT_MIN_OFFSET=4000000",
             "KORVINT_FAULT_SIGNAL=" + std::to_string(SIGTERM), std::string("KORVINT_FAULT_NO_TMPFILE=") + named});
        EXPECT_EQ(r.signal, SIGTERM) << r.err;
        EXPECT_EQ(hex_entries(), (Names{"lzw.tif"}));
        EXPECT_EQ(read_file(hex("lzw.tif")), (Bytes{'o', 'l', 'd'}));
    }
}

// A stack large enough for its pages to share the readers, its pages of
// their own sizes, strips and compressions: the same output at every -j,
// every page as libtiff decodes the source's.
TEST_F(LoneImage, AStacksPagesShareTheReadersAcrossThePages) {
    struct Page {
        std::uint32_t width, height, rows_per_strip;
        std::uint16_t compression;
        int bits;
    } pages[] = {{kWidth, kHeight, kRowsPerStrip, 5, 16}, {1000, 1500, 7, 32773, 8}, {kWidth, 600, 40, 1, 12},
                 {640, 480, 1, 5, 16}, {kWidth, 900, 300, 5, 8}};
    std::vector<std::string> args{"-L"};
    std::uint32_t seed = 60;
    for (const Page& p : pages) {
        const std::string name = "page" + std::to_string(++seed) + ".tif";
        put(name, striped_as(p.width, p.height, p.rows_per_strip, p.compression, p.bits, seed));
        args.push_back(path(name));
    }
    args.push_back(path("stack.tif"));
    ASSERT_EQ(tiffcp(args).exit_status, 0);
    const ProcessResult r = same_at_every_job_count("stack.tif", {"--pages=all"});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    std::vector<std::uint32_t> widths;
    for (const Page& p : pages) widths.push_back(p.width);
    expect_pages_as_source("stack.tif", widths);
}

// A stack of many pages, more than four for each thread at -j8: the page
// sizes, strips and compressions of LoneImage.ManyPages.
struct ManyPage {
    std::uint32_t width, height, rows_per_strip;
    std::uint16_t compression;
    int bits;
};
std::vector<ManyPage> many_pages() {
    std::vector<ManyPage> pages;
    const std::uint32_t widths[] = {500, 777, 1200, 333}, strips[] = {16, 7, 64, 1};
    const std::pair<std::uint16_t, int> kinds[] = {{5, 16}, {32773, 8}, {1, 12}, {5, 8}, {32773, 16}};
    for (std::uint32_t p = 0; p < 40; ++p)
        pages.push_back({widths[p % 4], 150 + 13 * p, strips[p / 4 % 4], kinds[p % 5].first, kinds[p % 5].second});
    return pages;
}

// The strips named (page, strip; LZW pages) of the stack `name` have their
// first codes made 0.
void zero_first_codes(BlackBox& box, const std::string& name, const std::vector<std::pair<unsigned, unsigned>>& strips) {
    Bytes bytes = read_file(box.path(name));
    for (const auto& [page, strip] : strips) {
        QuietLibtiff quiet;
        TiffPtr tif(TIFFOpen(box.path(name).c_str(), "r"));
        ASSERT_TRUE(tif && TIFFSetDirectory(tif.get(), static_cast<tdir_t>(page)) == 1);
        const std::uint64_t at = TIFFGetStrileOffset(tif.get(), strip);
        bytes[at] = 0;
        bytes[at + 1] = 0;
    }
    box.put(name, bytes);
}

// The stack of many_pages() as name, made by tiffcp from pages of their own
// (seeds from 100 on); the strips named in zeroed (page, strip; LZW pages)
// then have their first codes made 0.
void put_many_pages(BlackBox& box, const std::string& name,
                    const std::vector<std::pair<unsigned, unsigned>>& zeroed = {}) {
    std::vector<std::string> args{"-L"};
    const std::vector<ManyPage> pages = many_pages();
    for (unsigned p = 0; p < pages.size(); ++p) {
        const ManyPage& g = pages[p];
        const std::string page_name = "many" + std::to_string(p) + ".tif";
        box.put(page_name, striped_as(g.width, g.height, g.rows_per_strip, g.compression, g.bits, 100 + p));
        args.push_back(box.path(page_name));
    }
    args.push_back(box.path(name));
    ASSERT_EQ(tiffcp(args).exit_status, 0);
    zero_first_codes(box, name, zeroed);
}

// Each page goes whole to whichever thread is free, which writes its rows
// at their place in the output: the same output at every -j, every page as
// libtiff decodes the source's, small pages and large, page starts
// anywhere in the file.
TEST_F(LoneImage, ManyPagesAreEachWrittenByTheThreadThatDecodesThem) {
    put_many_pages(*this, "many.tif");
    const ProcessResult r = same_at_every_job_count("many.tif", {"--pages=all"});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    std::vector<std::uint32_t> widths;
    for (const ManyPage& p : many_pages()) widths.push_back(p.width);
    ASSERT_EQ(directory_count(hex("many.tif")), widths.size());
    expect_pages_as_source("many.tif", widths);
}

// Damaged strips in two later pages: the first in row order decides at
// every -j, whichever reader met it first (a helper's part at -j8 in a stack
// of a few large pages, a thread's own page in a stack of many), its page
// named under -k, the older output kept.
TEST_F(LoneImage, AStacksFirstDamagedStripDecidesAtEveryJobCount) {
    std::vector<std::string> args{"-L"};
    for (const std::uint32_t seed : {71u, 72u, 73u, 74u}) {
        const std::string name = "page" + std::to_string(seed) + ".tif";
        put(name, striped(5, 16, seed));
        args.push_back(path(name));
    }
    args.push_back(path("few.tif"));
    ASSERT_EQ(tiffcp(args).exit_status, 0);
    zero_first_codes(*this, "few.tif", {{1, 100}, {2, 60}});
    // Pages 23 and 30 (from 0) of the many are LZW.
    put_many_pages(*this, "many.tif", {{30, 2}, {23, 5}});
    const std::pair<const char*, const char*> cases[] = {
        {"few.tif", "page 2 of 4: damaged LZW data in strip 100 of 125"},
        {"many.tif", "page 24 of 40: damaged LZW data in strip 5 of "},
    };
    for (const auto& [name, detail] : cases)
        for (const bool keep_going : {true, false}) {
            SCOPED_TRACE(std::string(name) + (keep_going ? " -k" : ""));
            std::vector<std::string> words{"--pages=all"};
            if (keep_going) words.push_back("-k");
            const ProcessResult r = same_at_every_job_count(name, words);
            EXPECT_EQ(r.exit_status, 1);
            EXPECT_EQ(r.err.substr(0, r.err.find('\n') + 1), std::string(name) + " : LZW missing first clear code.\n");
            if (keep_going) {
                EXPECT_NE(r.err.find(detail), std::string::npos) << r.err;
            }
            EXPECT_EQ(read_file(hex(name)), (Bytes{'o', 'l', 'd'}));
            fs::remove(hex(name));
        }
}

// A write of the output that fails midway, whichever thread makes it: the
// image is not written, said as a failed write is, the older output kept,
// no temporary left.
TEST_F(LoneImage, ManyPagesAFailedWriteMidStackIsNotWritten) {
    KORVINT_POSIX_ONLY("the LD_PRELOAD fault library");
    put_many_pages(*this, "many.tif");
    for (const char* jobs : {"-j1", "-j2", "-j8"}) {
        SCOPED_TRACE(jobs);
        put("hex/many.tif", {'o', 'l', 'd'});
        const ProcessResult r = run_with_faults({jobs, "--pages=all", "--images", "many.tif"},
                                                {"KORVINT_FAULT_PATH=/hex", "KORVINT_FAULT_PWRITE=5",
                                                 "KORVINT_FAULT_MIN_OFFSET=4000000", "KORVINT_FAULT_NTH=1"});
        EXPECT_EQ(r.exit_status, 1);
        EXPECT_EQ(r.out, "");
        // libtiff's line for the write it made, or ours for rows it handed over.
        EXPECT_TRUE(std::regex_match(r.err, std::regex("(TIFFAppendToStrip: \\./hex/many\\.tif: Write error at scanline \\d+"
                                                       "|TIFFWriteDirectorySec: IO error writing directory"
                                                       "|TIFFLinkDirectory: Error writing directory link)\\.\n"
                                                       "korvint: \\./hex/many\\.tif: not written \\(Input/output error\\)\n")))
            << r.err;
        EXPECT_EQ(read_file(hex("many.tif")), (Bytes{'o', 'l', 'd'}));
        EXPECT_EQ(hex_entries(), (Names{"many.tif"}));
    }
}

// ImageJ's one-directory stack of planes that are decoded (12 bits), large
// enough to share the readers: every plane as at -j1, at every -j.
TEST_F(LoneImage, ImageJPlanesShareTheReadersToo) {
    constexpr std::uint32_t w = kWidth, h = 500, n = 5;
    const std::string says = "ImageJ=1.54f\nimages=5\nslices=5\n";
    // The builder puts the strips last, one after another: the planes
    // after the first follow them.
    Bytes stack = striped_as(w, h, 50, 1, 12, 80, {}, says);
    for (std::uint32_t p = 1; p < n; ++p) {
        const Bytes one = striped_as(w, h, 50, 1, 12, 80 + p);
        const std::size_t plane = std::size_t{(w * 12 + 7) / 8} * h;
        stack.insert(stack.end(), one.end() - static_cast<std::ptrdiff_t>(plane), one.end());
    }
    put("ij.tif", stack);
    const ProcessResult r = same_at_every_job_count("ij.tif", {"--pages=all"});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    for (std::uint32_t p = 0; p < n; ++p)
        expect_output(hex("ij.tif"), w, h, pattern(std::size_t{w} * h, 80 + p, 0xFFF), p == 0 ? says : "convert image",
                      false, p);
}

}  // namespace
