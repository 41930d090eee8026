// Inputs with more than one page: only the first is converted, and the run
// says so (the note at the end, -k's and --check's lines, --json's counts);
// with --pages=all every page, each checked as a first page is.
#include <gtest/gtest.h>

#include <tiffio.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "support/black_box.h"
#include "support/checks.h"
#include "support/tiff_builder.h"
#include "support/tiff_io.h"

namespace {

using namespace tiff_test;

class DriverPages : public BlackBox {};

std::uint32_t get32(const Bytes& b, std::size_t at) {
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | std::uint32_t{b[at + 3]} << 24;
}
void put32(Bytes& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
// Where a little-endian directory keeps its next-directory offset.
std::size_t next_field(const Bytes& b, std::uint32_t ifd) { return ifd + 2 + 12 * (b[ifd] | b[ifd + 1] << 8); }

// Appends an empty directory (no entries) after the last one of the chain,
// pointing to `next`; returns where it lies.
std::uint32_t append_directory(Bytes& b, std::uint32_t next = 0) {
    std::uint32_t last = get32(b, 4);
    while (get32(b, next_field(b, last)) != 0) last = get32(b, next_field(b, last));
    if (b.size() % 2) b.push_back(0);
    const auto at = static_cast<std::uint32_t>(b.size());
    b.insert(b.end(), {0, 0, 0, 0, 0, 0});
    put32(b, at + 2, next);
    put32(b, next_field(b, last), at);
    return at;
}

struct PagesCase {
    const char* name;
    const char* pages;  // --json's "pages"
    const char* k_line; // -k's line after the progress line, or none
};

TEST_F(DriverPages, FurtherPagesAreCountedAndSaid) {
    const Samples s{1, 2, 3};
    put("single.tif", image(3, 1, 8, s));
    Bytes two = image(3, 1, 8, s);
    append_directory(two);
    put("two.tif", two);
    Bytes three = image(3, 1, 8, s);
    append_directory(three);
    append_directory(three);
    put("three.tif", three);
    Bytes beyond = image(3, 1, 8, s);
    put32(beyond, next_field(beyond, get32(beyond, 4)), static_cast<std::uint32_t>(beyond.size()) - 1);
    put("beyond.tif", beyond);
    Bytes loop = image(3, 1, 8, s);
    append_directory(loop, get32(loop, 4));  // the second directory leads back to the first
    put("loop.tif", loop);
    put("imagej.tif", image(3, 1, 8, s, Order::little, "ImageJ=1.54f\nimages=40\nslices=40\nunit=micron\n"));

    const std::vector<PagesCase> cases{
        {"single.tif", "1", nullptr},
        {"two.tif", "2", "korvint: two.tif: 2 pages; only the first was converted (--pages=all converts every page)\n"},
        {"three.tif", "3", "korvint: three.tif: 3 pages; only the first was converted (--pages=all converts every page)\n"},
        {"beyond.tif", "1", nullptr},
        {"loop.tif", "null",
         "korvint: loop.tif: more than one page; only the first was converted (--pages=all converts every page)\n"},
        {"imagej.tif", "40",
         "korvint: imagej.tif: 40 pages; only the first was converted (--pages=all converts every page)\n"},
    };
    const std::string note4 =
        "korvint: note: 4 images have more than one page; only the first page of each was converted (use --pages=all)\n";
    std::string names, k_out, k_err;
    for (const PagesCase& c : cases) {
        names += std::string(c.name) + "\n";
        k_out += announced({c.name});
        if (c.k_line) k_err += c.k_line;
    }
    list(names);

    // Without options: every output and line as before, and the note at the end.
    const ProcessResult plain = run();
    EXPECT_EQ(plain.exit_status, 0);
    EXPECT_EQ(plain.out, k_out);
    EXPECT_EQ(plain.err, note4);
    for (const PagesCase& c : cases)
        if (std::string(c.name) != "imagej.tif") expect_output(hex(c.name), 3, 1, s);
    // The first page written alone is one image, not the stack of 40.
    expect_output(hex("imagej.tif"), 3, 1, s, "ImageJ=1.54f\nimages=1\nunit=micron\n");

    const ProcessResult k = run({"-k", "list"});
    EXPECT_EQ(k.exit_status, 0);
    EXPECT_EQ(k.out, k_out);
    EXPECT_EQ(k.err, k_err + "korvint: 6 converted, 0 rejected, 0 not written\n" + note4);

    const ProcessResult json = run({"--json", "list"});
    EXPECT_EQ(json.exit_status, 0);
    EXPECT_EQ(json.err, note4);
    std::size_t at = 0;
    for (const PagesCase& c : cases) {
        at = json.out.find(std::string("\"pages\":") + c.pages + ",\"pages_converted\":1", at);
        EXPECT_NE(at, std::string::npos) << c.name << ": " << json.out;
        if (at == std::string::npos) break;
        ++at;
    }

    // --check converts nothing: its lines say what was checked, and no note.
    const ProcessResult check = run({"--check", "list"});
    EXPECT_EQ(check.exit_status, 0);
    std::string check_err;
    for (const PagesCase& c : cases)
        if (c.k_line) {
            std::string line = c.k_line;
            line.replace(line.find("converted"), 9, "checked");
            check_err += line;
        }
    EXPECT_EQ(check.err, check_err + "korvint: 6 ok, 0 rejected, 0 not writable\n");
    const ProcessResult check_json = run({"--check", "--json", "list"});
    EXPECT_NE(check_json.out.find("\"pages\":3,\"pages_converted\":0"), std::string::npos) << check_json.out;
}

TEST_F(DriverPages, TheNoteCountsTheImagesThatHadFurtherPages) {
    const Samples s{7, 8, 9};
    Bytes two = image(3, 1, 8, s);
    append_directory(two);
    put("two.tif", two);
    put("one.tif", image(3, 1, 8, s));
    put("uno.tif", image(3, 1, 8, s));
    list("one.tif\ntwo.tif\nuno.tif\n", "list");
    const ProcessResult r = run();
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.out, announced({"one.tif", "two.tif", "uno.tif"}));
    EXPECT_EQ(r.err,
              "korvint: note: 1 image has more than one page; only the first page of each was converted (use --pages=all)\n");
    list("one.tif\n", "list1");
    const ProcessResult none = run({"list1"});
    EXPECT_EQ(none.exit_status, 0);
    EXPECT_EQ(none.err, "");
}

// A stack's first page written alone describes itself: tifffile's JSON
// shape and ImageJ's counts of one plane; every other byte as it was.
TEST_F(DriverPages, TheFirstPageDescribesOnePage) {
    struct Case {
        const char* description;
        int pages;
        const char* written;
    };
    const std::vector<Case> cases{
        {R"({"shape": [3, 1, 3], "axes": "QYX", "note": [1]})", 3, R"({"shape": [1, 3], "axes": "QYX", "note": [1]})"},
        {R"({"axes":"YX","shape":[1,3]})", 1, R"({"axes":"YX","shape":[1,3]})"},  // one page: as it was
        {"ImageJ=1.11a\nimages=6\nchannels=2\nslices=3\nhyperstack=true\nmode=grayscale\n", 1,
         "ImageJ=1.11a\nimages=1\nhyperstack=true\nmode=grayscale\n"},
        {"ImageJ=1.11a\nimages=2\nframes=2", 2, "ImageJ=1.11a\nimages=1\n"},
        {"ImageJ=1.11a\nimages=1\nunit=um\n", 1, "ImageJ=1.11a\nimages=1\nunit=um\n"},
        {"<?xml version=\"1.0\"?><OME><Image/><Image/></OME>", 2, "<?xml version=\"1.0\"?><OME><Image/><Image/></OME>"},
        {"plain words", 2, "plain words"},
    };
    const Samples s{4, 5, 6};
    std::string names;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        Bytes b = image(3, 1, 8, s, Order::little, cases[i].description);
        for (int p = 1; p < cases[i].pages; ++p) append_directory(b);
        const std::string name = "d" + std::to_string(i) + ".tif";
        put(name, b);
        names += name + "\n";
    }
    list(names);
    const ProcessResult r = run();
    EXPECT_EQ(r.exit_status, 0) << r.err;
    for (std::size_t i = 0; i < cases.size(); ++i)
        expect_output(hex("d" + std::to_string(i) + ".tif"), 3, 1, s, cases[i].written);
    // The OME-XML description (d5) is kept, and -k and --json say so.
    const ProcessResult k = run({"-k", "list"});
    EXPECT_NE(k.err.find("korvint: d5.tif: 2 pages; only the first was converted (--pages=all converts every page)\n"
                         "korvint: d5.tif: its OME-XML description is copied as it is (it describes every page)\n"),
              std::string::npos)
        << k.err;
    EXPECT_EQ(k.err.find("OME-XML", k.err.find("OME-XML") + 1), std::string::npos) << k.err;
    const ProcessResult json = run({"--json", "list"});
    const std::size_t d5 = json.out.find("\"name\":\"d5.tif\"");
    ASSERT_NE(d5, std::string::npos) << json.out;
    EXPECT_NE(json.out.find("\"ome_xml_kept\":true", d5), std::string::npos) << json.out;
    EXPECT_EQ(json.out.find("\"ome_xml_kept\":true"), json.out.find("\"ome_xml_kept\":true", d5)) << json.out;
}


// Each page as libtiff decodes it from the source, and the output's page
// as korvint wrote it: every page, sample for sample.
void expect_pages_as_source(const std::string& source, const std::string& output, unsigned pages) {
    ASSERT_EQ(directory_count(source), pages);
    ASSERT_EQ(directory_count(output), pages);
    for (unsigned p = 0; p < pages; ++p) {
        const TiffInfo in = read_back(source, p);
        ASSERT_TRUE(in.samples_ok) << "page " << p;
        expect_output(output, in.width, in.height, in.samples, in.description.value_or("convert image"), false, p);
    }
}

// tifffile's reading of a file: one line per page, "height width sum".
std::optional<std::string> tifffile_pages(const std::string& path) {
    const std::string script =
        "import sys\n"
        "try:\n"
        "    import tifffile\n"
        "except ImportError:\n"
        "    sys.exit(77)\n"
        "with tifffile.TiffFile(sys.argv[1]) as t:\n"
        "    for p in t.pages:\n"
        "        a = p.asarray()\n"
        "        print(a.shape[0], a.shape[1], int(a.astype('uint64').sum()))\n";
    const ProcessResult r = run_process({"/usr/bin/python3", "-c", script, path});
    if (r.exit_status == 77 || (r.exit_status == -1 && r.signal == 0)) return std::nullopt;
    EXPECT_EQ(r.exit_status, 0) << r.err;
    return r.out;
}

std::string page_sums(const std::string& source, unsigned pages) {
    std::string lines;
    for (unsigned p = 0; p < pages; ++p) {
        const TiffInfo in = read_back(source, p);
        std::uint64_t sum = 0;
        for (std::uint16_t v : in.samples) sum += v;
        lines += std::to_string(in.height) + " " + std::to_string(in.width) + " " + std::to_string(sum) + "\n";
    }
    return lines;
}

// A strip's offset in directory `page` of a file, as libtiff reads it.
std::uint64_t strip_offset(const std::string& path, unsigned page) {
    QuietLibtiff quiet;
    TiffPtr tif(TIFFOpen(path.c_str(), "rc"));
    if (!tif || TIFFSetDirectory(tif.get(), static_cast<tdir_t>(page)) != 1) return 0;
    return TIFFGetStrileOffset(tif.get(), 0);
}

// The longest chain --pages=all follows.
constexpr std::uint32_t kLongest = 65536;

class DriverAllPages : public BlackBox {
protected:
    // One page of its own: an uncompressed image in the given order,
    // recompressed by tiffcp when `compress` is not empty.
    void page(const std::string& name, std::uint32_t w, std::uint32_t h, int bits, Order order, std::uint32_t seed,
              const std::string& compress = {}) {
        const Samples s = pattern(std::size_t{w} * h, seed, bits == 8 ? 0xFF : 0xFFFF);
        if (compress.empty()) {
            put(name, image(w, h, bits, s, order));
            return;
        }
        put("plain-" + name, image(w, h, bits, s, order));
        ASSERT_EQ(tiffcp({"-c", compress, "-r", "5", path("plain-" + name), path(name)}).exit_status, 0);
    }
    // The pages joined by tiffcp, each keeping its compression; "-B" or "-L".
    void stack(const std::string& name, const std::string& order, const Names& pages) {
        std::vector<std::string> args{order};
        for (const std::string& p : pages) args.push_back(path(p));
        args.push_back(path(name));
        const ProcessResult r = tiffcp(args);
        ASSERT_EQ(r.exit_status, 0) << r.err;
    }
    // Page 2's first LZW code made 0, not the Clear code; where it lies.
    std::uint64_t break_second_page(const std::string& name) {
        Bytes bytes = read_file(path(name));
        const std::uint64_t at = strip_offset(path(name), 1);
        EXPECT_GT(at, 0u);
        if (at == 0) return 0;
        bytes[at] = 0;
        bytes[at + 1] = 0;
        put(name, bytes);
        return at;
    }
};

TEST_F(DriverAllPages, EveryPageOfMixedStacksSampleForSample) {
    // LZW with and without differencing, PackBits, uncompressed; 8 and 16
    // bits; sizes of their own; each stack in one byte order.
    page("a.tif", 70, 50, 8, Order::little, 1, "lzw:2");
    page("b.tif", 20, 33, 16, Order::big, 2, "packbits");
    page("c.tif", 41, 7, 16, Order::little, 3);
    page("d.tif", 9, 64, 16, Order::big, 4, "lzw");
    page("e.tif", 128, 3, 8, Order::little, 5, "packbits");
    stack("le.tif", "-L", {"a.tif", "b.tif", "c.tif", "d.tif", "e.tif"});
    stack("be.tif", "-B", {"e.tif", "c.tif", "a.tif"});
    std::vector<std::uint16_t> kinds;
    for (unsigned p = 0; p < 5; ++p) kinds.push_back(read_back(path("le.tif"), p).compression);
    ASSERT_EQ(kinds, (std::vector<std::uint16_t>{5, 32773, 1, 5, 32773})) << "the fixture mixes compressions";
    ASSERT_TRUE(read_back(path("be.tif")).big_endian);

    list("le.tif\nbe.tif\n");
    const ProcessResult r = run({"--pages=all", "list"});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.out, announced({"le.tif", "be.tif"}));
    EXPECT_EQ(r.err, "") << "no note: every page was converted";
    expect_pages_as_source(path("le.tif"), hex("le.tif"), 5);
    expect_pages_as_source(path("be.tif"), hex("be.tif"), 3);

    // tifffile reads every page of the output as libtiff decodes the source's.
    const std::optional<std::string> read = tifffile_pages(hex("le.tif"));
    if (!read) GTEST_SKIP() << "python3-tifffile is not installed for /usr/bin/python3";
    EXPECT_EQ(*read, page_sums(path("le.tif"), 5));

    // -k and --json count the pages; --check reads them all too.
    const ProcessResult json = run({"--pages=all", "--json", "list"});
    EXPECT_NE(json.out.find("\"name\":\"le.tif\""), std::string::npos);
    EXPECT_NE(json.out.find("\"pages\":5,\"pages_converted\":5"), std::string::npos) << json.out;
    EXPECT_NE(json.out.find("\"pages\":3,\"pages_converted\":3"), std::string::npos) << json.out;
    const ProcessResult k = run({"--pages=all", "-k", "list"});
    EXPECT_EQ(k.err, "korvint: 2 converted, 0 rejected, 0 not written\n");
}


// A later page that fails fails the image: its usual line, the page named
// by -k, --check and --json, and nothing written.
TEST_F(DriverAllPages, APageThatFailsFailsTheImageAndIsNamed) {
    page("a.tif", 30, 20, 8, Order::little, 1, "lzw");
    page("b.tif", 30, 20, 8, Order::little, 2, "lzw");
    page("c.tif", 30, 20, 8, Order::little, 3, "lzw");
    stack("bad.tif", "-L", {"a.tif", "b.tif", "c.tif"});
    const std::uint64_t at = break_second_page("bad.tif");
    ASSERT_GT(at, 0u);
    page("ok.tif", 4, 4, 8, Order::little, 9);
    list("bad.tif\nok.tif\n");

    // Without --pages=all only the first page is read: converted.
    EXPECT_EQ(run({"list"}).exit_status, 0);
    std::filesystem::remove(hex("bad.tif"));

    const ProcessResult k = run({"--pages=all", "-k", "list"});
    EXPECT_EQ(k.exit_status, 1);
    EXPECT_EQ(k.out, announced({"ok.tif"}));
    EXPECT_EQ(k.err,
              "bad.tif : LZW missing first clear code.\n"
              "korvint: bad.tif: page 2 of 3: damaged LZW data in strip 0 of 4 (rows 0 to 4), " +
                  std::to_string(read_back(path("bad.tif"), 1).strip_byte_counts[0]) + " bytes at offset " +
                  std::to_string(at) +
                  "\n"
                  "korvint: 1 converted, 1 rejected, 0 not written\n");
    EXPECT_EQ(hex_entries(), (Names{"ok.tif"})) << "nothing of the failed image is put in place";

    const ProcessResult check = run({"--pages=all", "--check", "list"});
    EXPECT_EQ(check.exit_status, 1);
    EXPECT_NE(check.err.find("bad.tif : LZW missing first clear code.\nkorvint: bad.tif: page 2 of 3; strip 0 of 4"),
              std::string::npos)
        << check.err;

    const ProcessResult json = run({"--pages=all", "--json", "list"});
    EXPECT_NE(json.out.find("\"status\":\"rejected\""), std::string::npos) << json.out;
    EXPECT_NE(json.out.find("\"pages\":3,\"pages_converted\":0"), std::string::npos) << json.out;
    EXPECT_NE(json.out.find("\"explanation\":\"page 2 of 3: damaged LZW data"), std::string::npos) << json.out;

    // Without -k the run stops at it, with its line alone.
    const ProcessResult stop = run({"--pages=all", "list"});
    EXPECT_EQ(stop.exit_status, 1);
    EXPECT_EQ(stop.err, "bad.tif : LZW missing first clear code.\n");
}

// A chain that cannot be followed to its end is refused with its own line;
// an offset beyond the file ends the chain, as without --pages=all.
TEST_F(DriverAllPages, ChainsThatLoopOrRunPastTheBound) {
    const Samples s{1, 2, 3};
    Bytes loop = image(3, 1, 8, s);
    const std::uint32_t first = get32(loop, 4);
    append_directory(loop, first);
    put("loop.tif", loop);

    // Empty directories after the image, each leading to the next:
    // `directories` in all, built in one pass.
    auto chain = [&](std::uint32_t directories) {
        Bytes b = image(3, 1, 8, s);
        if (b.size() % 2) b.push_back(0);
        std::size_t link = next_field(b, get32(b, 4));
        for (std::uint32_t d = 1; d < directories; ++d) {
            const auto at = static_cast<std::uint32_t>(b.size());
            put32(b, link, at);
            b.insert(b.end(), {0, 0, 0, 0, 0, 0});
            link = at + 2;
        }
        return b;
    };
    put("long.tif", chain(kLongest + 1));
    put("longest.tif", chain(kLongest));
    Bytes beyond = image(3, 1, 8, s);
    put32(beyond, next_field(beyond, first), static_cast<std::uint32_t>(beyond.size()) - 1);
    put("beyond.tif", beyond);
    list("loop.tif\nlong.tif\nlongest.tif\nbeyond.tif\n");

    const ProcessResult k = run({"--pages=all", "-k", "list"});
    EXPECT_EQ(k.exit_status, 1);
    EXPECT_EQ(k.out, announced({"beyond.tif"}));
    EXPECT_EQ(k.err,
              "loop.tif : directory chain loops\n"
              "korvint: loop.tif: directory 2 leads back to the directory at byte " + std::to_string(first) + "\n"
              "long.tif : directory chain longer than 65536 pages\n"
              "korvint: long.tif: directory chain longer than 65536 pages\n"
              // At the bound the chain is followed: its second page has no image.
              "longest.tif : primary image attribute not found.\n"
              "korvint: longest.tif: page 2 of 65536: an incomplete image directory (ImageWidth absent)\n"
              "korvint: 1 converted, 3 rejected, 0 not written\n");
    EXPECT_EQ(hex_entries(), (Names{"beyond.tif"}));
    // The page beyond the file is not one: the same bytes as without the option.
    const Bytes with = read_file(hex("beyond.tif"));
    std::filesystem::remove_all(hex(""));
    std::filesystem::create_directory(path("hex"));
    ASSERT_EQ(run({"list"}).exit_status, 0);
    EXPECT_EQ(read_file(hex("beyond.tif")), with);
}


// ImageJ's stacks in one directory: the planes after the first lie right
// after its strips, each laid out as the first.
TEST_F(DriverAllPages, ImageJPlanesAfterTheFirstDirectory) {
    constexpr std::uint32_t w = 5, h = 3, n = 4;
    std::vector<Samples> planes;
    for (std::uint32_t p = 0; p < n; ++p) planes.push_back(pattern(w * h, p + 1, 0xFFFF));
    auto stack_of = [&](std::uint32_t held, const std::string& description, Order order) {
        // The builder puts the strip last: the planes follow it.
        Bytes b = image(w, h, 16, planes[0], order, description);
        for (std::uint32_t p = 1; p < held; ++p) {
            const Bytes one = image(w, h, 16, planes[p], order);
            const Bytes strip(one.end() - w * h * 2, one.end());
            b.insert(b.end(), strip.begin(), strip.end());
        }
        return b;
    };
    const std::string says = "ImageJ=1.54f\nimages=4\nslices=4\nunit=micron\n";
    put("ij.tif", stack_of(n, says, Order::little));
    put("ij-mm.tif", stack_of(n, says, Order::big));
    put("short.tif", stack_of(2, says, Order::little));
    // Compressed, the first plane says nothing of where the others lie.
    page("plain.tif", w, h, 16, Order::little, 1);
    const TiffInfo first = read_back(path("plain.tif"));
    ASSERT_EQ(tiffcp({"-c", "packbits", path("plain.tif"), path("pb.tif")}).exit_status, 0);
    {
        QuietLibtiff quiet;
        TiffPtr t(TIFFOpen(path("pb.tif").c_str(), "r+"));
        ASSERT_TRUE(t);
        ASSERT_EQ(TIFFSetField(t.get(), TIFFTAG_IMAGEDESCRIPTION, says.c_str()), 1);
        ASSERT_EQ(TIFFRewriteDirectory(t.get()), 1);
    }
    (void)first;
    list("ij.tif\nij-mm.tif\nshort.tif\npb.tif\n");

    const ProcessResult k = run({"--pages=all", "-k", "list"});
    EXPECT_EQ(k.exit_status, 1);
    EXPECT_EQ(k.out, announced({"ij.tif", "ij-mm.tif"}));
    EXPECT_EQ(k.err,
              "short.tif : ImageJ description says 4 images; the file holds 2\n"
              "korvint: short.tif: 30 bytes a plane from byte " + std::to_string(read_file(path("short.tif")).size() - 60) +
                  "\n"
                  "pb.tif : ImageJ description says 4 images; its first image is not one run of uncompressed strips\n"
                  "korvint: pb.tif: PackBits\n"
                  "korvint: 2 converted, 2 rejected, 0 not written\n");
    for (const char* name : {"ij.tif", "ij-mm.tif"}) {
        ASSERT_EQ(directory_count(hex(name)), n) << name;
        // The first plane keeps the description, which now counts the
        // output's directories; the others have none of their own.
        for (std::uint32_t p = 0; p < n; ++p)
            expect_output(hex(name), w, h, planes[p], p == 0 ? says : "convert image", false, p);
    }
    EXPECT_EQ(hex_entries(), (Names{"ij-mm.tif", "ij.tif"}));
    const ProcessResult json = run({"--pages=all", "--json", "list"});
    EXPECT_NE(json.out.find("\"pages\":4,\"pages_converted\":4"), std::string::npos) << json.out;

    // tifffile takes the output as ImageJ's stack of four planes.
    const std::optional<std::string> read = tifffile_pages(hex("ij.tif"));
    if (!read) GTEST_SKIP() << "python3-tifffile is not installed for /usr/bin/python3";
    std::string want;
    for (const Samples& s : planes) {
        std::uint64_t sum = 0;
        for (std::uint16_t v : s) sum += v;
        want += "3 5 " + std::to_string(sum) + "\n";
    }
    EXPECT_EQ(*read, want);
}

// What is the same with and without --pages=all: a one-page input's output
// byte for byte, in either form; and no note in a --pages=all run.
TEST_F(DriverAllPages, OnePageInputsAndTheNote) {
    page("one.tif", 17, 5, 16, Order::big, 1, "lzw:2");
    const Samples s{1, 2, 3};
    Bytes two = image(3, 1, 8, s);
    append_directory(two);  // a second directory without an image
    put("two.tif", two);
    page("a.tif", 6, 2, 8, Order::little, 1);
    page("b.tif", 4, 4, 16, Order::little, 2);
    stack("stack.tif", "-L", {"a.tif", "b.tif"});
    list("one.tif\n");
    for (const char* form : {"--bigtiff=never", "--bigtiff=auto", "--bigtiff=always"}) {
        ASSERT_EQ(run({form, "list"}).exit_status, 0);
        const Bytes without = read_file(hex("one.tif"));
        const ProcessResult r = run({"--pages=all", form, "list"});
        ASSERT_EQ(r.exit_status, 0) << r.err;
        EXPECT_EQ(read_file(hex("one.tif")), without) << form;
    }
    // A stack below 4 GiB under auto: a classic TIFF, the same bytes as never.
    list("stack.tif\n");
    ASSERT_EQ(run({"--pages=all", "list"}).exit_status, 0);
    const Bytes classic = read_file(hex("stack.tif"));
    ASSERT_EQ(run({"--pages=all", "--bigtiff=auto", "list"}).exit_status, 0);
    EXPECT_EQ(read_file(hex("stack.tif")), classic);
    ASSERT_EQ(run({"--pages=all", "--bigtiff=always", "list"}).exit_status, 0);
    for (unsigned p = 0; p < 2; ++p) {
        const TiffInfo in = read_back(path("stack.tif"), p);
        expect_output(hex("stack.tif"), in.width, in.height, in.samples, "convert image", true, p);
    }

    // The note: said without --pages=all, never with it.
    list("stack.tif\none.tif\n");
    EXPECT_EQ(run({"list"}).err,
              "korvint: note: 1 image has more than one page; only the first page of each was converted (use "
              "--pages=all)\n");
    EXPECT_EQ(run({"--pages=all", "list"}).err, "");
    EXPECT_EQ(run({"--pages=all", "-k", "list"}).err, "korvint: 2 converted, 0 rejected, 0 not written\n");
    // A second directory without an image fails the image only when read.
    list("two.tif\n");
    const ProcessResult bad = run({"--pages=all", "list"});
    EXPECT_EQ(bad.exit_status, 1);
    EXPECT_EQ(bad.err, "two.tif : primary image attribute not found.\n");
}

// Under --bigtiff=never, a stack whose pages add up past a classic TIFF is
// refused with the usual words; auto makes it a BigTIFF. Pages of 0 bits
// keep the input tiny; --check reads them without writing gigabytes.
TEST_F(DriverAllPages, AStacksSizeDecidesItsForm) {
    GrayImage g;
    g.width = 40000;
    g.height = 30000;  // 2.4 GB of output a page
    g.bits = 0;
    g.rows_per_strip = 30000;
    g.strips = {Bytes{}};
    // The second page is the first directory again, copied after the end:
    // its values and its strip are the first's.
    Bytes b = gray_image(Order::little, g).bytes();
    const std::uint32_t first = get32(b, 4);
    const std::size_t end = next_field(b, first) + 4;
    if (b.size() % 2) b.push_back(0);
    const auto copy = static_cast<std::uint32_t>(b.size());
    b.insert(b.end(), b.begin() + first, b.begin() + static_cast<std::ptrdiff_t>(end));
    put32(b, next_field(b, first), copy);
    put32(b, next_field(b, copy), 0);
    put("zero.tif", b);
    list("zero.tif\n");
    const ProcessResult one = run({"--check", "list"});
    EXPECT_EQ(one.exit_status, 0) << one.err;
    const ProcessResult never = run({"--check", "--pages=all", "list"});
    EXPECT_EQ(never.exit_status, 1);
    EXPECT_NE(never.err.find("not writable (16-bit output of 4,800,"), std::string::npos) << never.err;
    EXPECT_NE(never.err.find("; a classic TIFF holds at most 4,294,967,295; use --bigtiff=auto)"), std::string::npos)
        << never.err;
    const ProcessResult automatic = run({"--check", "--pages=all", "--bigtiff=auto", "list"});
    EXPECT_EQ(automatic.exit_status, 0) << automatic.err;
}


// --lenient --pages=all: every page through libtiff when the strict reader
// refuses one of them (a BigTIFF, a Deflate page); SubIFDs are not pages.
TEST_F(DriverAllPages, LenientReadsEveryPageThroughLibtiff) {
    page("a.tif", 30, 20, 8, Order::little, 1, "lzw:2");
    page("b.tif", 11, 7, 16, Order::little, 2, "zip");
    page("c.tif", 16, 16, 16, Order::big, 3, "packbits");
    stack("big.tif", "-8", {"a.tif", "b.tif", "c.tif"});
    stack("zip3.tif", "-L", {"a.tif", "c.tif", "b.tif"});
    ASSERT_EQ(read_back(path("zip3.tif"), 2).compression, 8);
    list("big.tif\nzip3.tif\n");

    const ProcessResult strict = run({"--pages=all", "-k", "list"});
    EXPECT_EQ(strict.exit_status, 1);
    EXPECT_NE(strict.err.find("zip3.tif : unknown image compression method.\nkorvint: zip3.tif: page 3 of 3: "),
              std::string::npos)
        << strict.err;

    const ProcessResult r = run({"--pages=all", "--lenient", "--json", "list"});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_NE(r.out.find("\"via\":\"BigTIFF\""), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"via\":\"Compression 8\""), std::string::npos) << r.out;
    const std::size_t first = r.out.find("\"pages\":3,\"pages_converted\":3");
    EXPECT_NE(first, std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"pages\":3,\"pages_converted\":3", first + 1), std::string::npos) << r.out;
    expect_pages_as_source(path("big.tif"), hex("big.tif"), 3);
    expect_pages_as_source(path("zip3.tif"), hex("zip3.tif"), 3);

    // A pyramid level kept as a SubIFD of the first page is not a page.
    const std::string script =
        "import sys\n"
        "try:\n"
        "    import tifffile, numpy\n"
        "except ImportError:\n"
        "    sys.exit(77)\n"
        "a = (numpy.arange(16 * 12) % 200).astype(numpy.uint8).reshape(16, 12)\n"
        "with tifffile.TiffWriter(sys.argv[1]) as t:\n"
        "    t.write(a, photometric='minisblack', subifds=1, compression='zlib')\n"
        "    t.write(a[::2, ::2].copy(), photometric='minisblack', subfiletype=1, compression='zlib')\n"
        "    t.write(a + 1, photometric='minisblack', compression='zlib')\n";
    const ProcessResult made = run_process({"/usr/bin/python3", "-c", script, path("sub.tif")});
    if (made.exit_status == 77 || made.exit_status == -1)
        GTEST_SKIP() << "python3-tifffile is not installed for /usr/bin/python3";
    ASSERT_EQ(made.exit_status, 0) << made.err;
    list("sub.tif\n");
    const ProcessResult sub = run({"--pages=all", "--lenient", "list"});
    EXPECT_EQ(sub.exit_status, 0) << sub.err;
    ASSERT_EQ(directory_count(hex("sub.tif")), 2u);
    for (unsigned p = 0; p < 2; ++p) {
        Samples want(16 * 12);
        for (std::size_t i = 0; i < want.size(); ++i) want[i] = static_cast<std::uint16_t>(i % 200 + p);
        expect_output(hex("sub.tif"), 12, 16, want, read_back(path("sub.tif"), p).description.value_or("convert image"),
                      false, p);
    }
}


// The run's options work per image as for one-page inputs: -o, --images,
// --failed, -u, and every -j alike.
TEST_F(DriverAllPages, RunOptionsWorkPerImage) {
    page("a.tif", 40, 30, 8, Order::little, 1, "lzw:2");
    page("b.tif", 25, 9, 16, Order::big, 2, "packbits");
    stack("good.tif", "-L", {"a.tif", "b.tif", "a.tif"});
    stack("bad.tif", "-L", {"b.tif", "a.tif"});
    ASSERT_GT(break_second_page("bad.tif"), 0u);

    std::string first_err;
    for (const char* jobs : {"-j1", "-j4"}) {
        SCOPED_TRACE(jobs);
        std::filesystem::remove_all(path("out"));
        const ProcessResult r = run({jobs, "--pages=all", "-k", "--mkdir", "-o", "out", "--failed=again",
                                     "--images", "bad.tif", "good.tif", "bad.tif", "good.tif"});
        EXPECT_EQ(r.exit_status, 1);
        EXPECT_EQ(r.out, announced({"good.tif", "good.tif"}, "out/"));
        if (first_err.empty()) first_err = r.err;
        EXPECT_EQ(r.err, first_err) << "the same lines in the same order at every -j";
        EXPECT_EQ(read_file(path("again")), (Bytes{'b', 'a', 'd', '.', 't', 'i', 'f', '\n', 'b', 'a', 'd', '.', 't',
                                                   'i', 'f', '\n'}));
        expect_pages_as_source(path("good.tif"), path("out/good.tif"), 3);
    }
    EXPECT_NE(first_err.find("korvint: bad.tif: page 2 of 2: damaged LZW data"), std::string::npos) << first_err;
    // -u: the stack's output is newer than its input and is skipped.
    const ProcessResult u = run({"--pages=all", "-u", "-k", "-o", "out", "--images", "good.tif"});
    EXPECT_EQ(u.exit_status, 0) << u.err;
    EXPECT_EQ(u.out, "");
}

}  // namespace
