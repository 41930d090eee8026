// Inputs with more than one page: only the first is converted, and the run
// says so (the note at the end, -k's and --check's lines, --json's counts).
#include <gtest/gtest.h>

#include <cstdint>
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

}  // namespace
