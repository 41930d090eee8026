// The korvint binary from the outside: arguments, list files, progress
// lines, messages and exit statuses, and every output read back with libtiff.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "support/black_box.h"
#include "support/checks.h"
#include "support/tiff_builder.h"
#include "support/tiff_io.h"

#include <korvint/tiff16_writer.h>
#include <tiffio.h>

namespace {

namespace fs = std::filesystem;
using namespace tiff_test;

class Driver : public BlackBox {};

TEST_F(Driver, NoArgumentPrintsUsageOnStderr) {
    const ProcessResult r = run({});
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.err, "usage : korvint inputfile \n");
    EXPECT_EQ(r.out, "");
}

TEST_F(Driver, HelpAndVersionGoToStdout) {
    for (const char* flag : {"-h", "--help"}) {
        const ProcessResult r = run({flag});
        EXPECT_EQ(r.exit_status, 0) << flag;
        EXPECT_EQ(r.err, "") << flag;
        EXPECT_EQ(r.out.rfind("usage : korvint inputfile \n", 0), 0u) << flag << ": " << r.out;
        EXPECT_NE(r.out.find("hex"), std::string::npos) << flag << " should describe the output: " << r.out;
    }
    const ProcessResult v = run({"--version"});
    EXPECT_EQ(v.exit_status, 0);
    EXPECT_EQ(v.err, "");
    EXPECT_TRUE(std::regex_match(v.out, std::regex("korvint [0-9]+\\.[0-9]+\\.[0-9]+\n"))) << v.out;
    EXPECT_EQ(hex_entries(), Names{});
}

TEST_F(Driver, ArgumentsAfterTheListAreIgnored) {
    put("a.tif", image(2, 1, 8, {5, 6}));
    list("a.tif\n");
    const ProcessResult r = run({"list", "--help", "missing-list"});
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.out, announced({"a.tif"}));
    EXPECT_EQ(r.err,
              "korvint: ignoring arguments after LIST: --help missing-list (options go before LIST; several lists: "
              "cat them, or use --images)\n");
    expect_output(hex("a.tif"), 2, 1, {5, 6});
}

TEST_F(Driver, ListThatCannotBeOpened) {
    const ProcessResult r = run({"no-such-list.txt"});
    EXPECT_EQ(r.exit_status, 246);
    EXPECT_EQ(r.out, "cannot open no-such-list.txt \n");
    EXPECT_EQ(r.err, "");
}

TEST_F(Driver, EmptyListDoesNothing) {
    for (const std::string text : {"", " \n\t\r\v\f\n\n   "}) {
        list(text);
        const ProcessResult r = run();
        EXPECT_EQ(r.exit_status, 0);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "");
    }
    EXPECT_EQ(hex_entries(), Names{});
}

TEST_F(Driver, TokensSplitOnEveryKindOfWhiteSpace) {
    const Names names{"a.tif", "b.tif", "c.tif", "d.tif", "e.tif"};
    for (std::size_t i = 0; i < names.size(); ++i)
        put(names[i], image(3, 1, 8, {static_cast<std::uint16_t>(i), 100, 200}));
    // Several blanks, tabs, CR only, blank lines, VT and FF; no final newline.
    list("\n  a.tif   \t\tb.tif\rc.tif\r\n\n\n\v\fd.tif \f\v e.tif");
    const ProcessResult r = run();
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.out, announced(names));
    EXPECT_EQ(r.err, "");
    for (std::size_t i = 0; i < names.size(); ++i)
        expect_output(hex(names[i]), 3, 1, {static_cast<std::uint16_t>(i), 100, 200});
    EXPECT_EQ(hex_entries(), names);
}

TEST_F(Driver, ImagesOfGrowingAndShrinkingSize) {
    const Samples s1 = pattern(3 * 2, 1), s2 = pattern(19 * 7, 2), s3 = pattern(2 * 1, 3);
    put("small.tif", image(3, 2, 16, s1));
    put("large.tif", image(19, 7, 16, s2, Order::big));
    put("tiny.tif", image(2, 1, 16, s3));
    list("small.tif large.tif tiny.tif\n");
    const ProcessResult r = run();
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.out, announced({"small.tif", "large.tif", "tiny.tif"}));
    EXPECT_EQ(r.err, "");
    expect_output(hex("small.tif"), 3, 2, s1);
    expect_output(hex("large.tif"), 19, 7, s2);
    expect_output(hex("tiny.tif"), 2, 1, s3);
}

TEST_F(Driver, NameListedTwiceIsWrittenTwice) {
    const Samples s = pattern(5 * 4, 7);
    put("a.tif", image(5, 4, 16, s));
    put("copy.tif", image(5, 4, 16, s));
    list("a.tif copy.tif a.tif\n");
    const ProcessResult r = run();
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.out, announced({"a.tif", "copy.tif", "a.tif"}));
    expect_output(hex("a.tif"), 5, 4, s);
    // The second write replaced the first: the same bytes as one write.
    EXPECT_EQ(read_file(hex("a.tif")), read_file(hex("copy.tif")));
    EXPECT_EQ(hex_entries(), (Names{"a.tif", "copy.tif"}));
}

TEST_F(Driver, DescriptionKeptOrDefaulted) {
    struct Case {
        const char* name;
        std::optional<std::string> source;  // nullopt: no ImageDescription entry
        std::string expected;
    };
    const std::vector<Case> cases{
        {"kept.tif", "plate 7, second scan", "plate 7, second scan"},
        {"short.tif", "ab", "ab"},  // fits inside the entry
        {"none.tif", std::nullopt, "convert image"},
        {"empty.tif", "", ""},
    };
    std::string text;
    for (const Case& c : cases) {
        put(c.name, image(1, 1, 8, {42}, Order::little, c.source));
        text += std::string(c.name) + "\n";
    }
    // An entry of count 0 is an empty description, not a missing one.
    GrayImage one_sample;
    one_sample.strips = {{42}};
    TiffBuilder zero = gray_image(Order::big, one_sample);
    zero.set(kImageDescription, kAscii, {}, 0);
    put("zero.tif", zero.bytes());
    text += "zero.tif\n";
    list(text);

    const ProcessResult r = run();
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, announced({"kept.tif", "short.tif", "none.tif", "empty.tif", "zero.tif"}));
    for (const Case& c : cases) expect_output(hex(c.name), 1, 1, {42}, c.expected);
    expect_output(hex("zero.tif"), 1, 1, {42}, "");
}

TEST_F(Driver, SampleValuesAreKept) {
    Samples ramp(256);
    for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<std::uint16_t>(i);
    const Samples six{0x1234, 0xFFFF, 0x0000, 0x0001, 0x8000, 0x00FF};
    put("ramp.tif", image(16, 16, 8, ramp));
    put("one.tif", image(1, 1, 8, {0xAB}));
    put("six-mm.tif", image(3, 2, 16, six, Order::big));
    put("six-ii.tif", image(3, 2, 16, six, Order::little));
    list("ramp.tif one.tif six-mm.tif six-ii.tif");
    const ProcessResult r = run();
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.err, "");
    // 8-bit values stay 0..255: nothing is scaled up to 16 bits.
    expect_output(hex("ramp.tif"), 16, 16, ramp);
    expect_output(hex("one.tif"), 1, 1, {0xAB});
    EXPECT_EQ(read_back(hex("one.tif")).raw_strips, std::vector<Bytes>{Bytes({0xAB, 0x00})});
    for (const char* name : {"six-mm.tif", "six-ii.tif"}) {
        expect_output(hex(name), 3, 2, six);
        EXPECT_EQ(read_back(hex(name)).raw_strips,
                  (std::vector<Bytes>{Bytes({0x34, 0x12, 0xFF, 0xFF, 0x00, 0x00}),
                                      Bytes({0x01, 0x00, 0x00, 0x80, 0xFF, 0x00})}))
            << name;
    }
}

TEST_F(Driver, DimensionsAbove32767) {
    const Samples wide = pattern(40000 * 2, 11, 0xFF), tall = pattern(40000, 12, 0xFF);
    put("wide.tif", image(40000, 2, 8, wide));
    put("tall.tif", image(1, 40000, 8, tall));
    list("wide.tif tall.tif");
    const ProcessResult r = run();
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, announced({"wide.tif", "tall.tif"}));
    expect_output(hex("wide.tif"), 40000, 2, wide);
    expect_output(hex("tall.tif"), 1, 40000, tall);
}

// A bad third image ends the run there: the first two stay written and
// announced, the reader's line follows, nothing is made for it or the rest.
struct BadImage {
    const char* label;
    std::optional<Bytes> bytes;  // nullopt: the file does not exist
    const char* message;
};

Bytes cut_strip() {
    Bytes b = image(4, 4, 8, pattern(16, 4, 0xFF));
    b.resize(b.size() - 3);
    return b;
}

Bytes jpeg_compressed() {
    GrayImage g;
    g.compression = 7;
    g.strips = {{0}};
    return gray_image(Order::little, g).bytes();
}

void PrintTo(const BadImage& c, std::ostream* os) { *os << c.label; }

class DriverBadThird : public Driver, public ::testing::WithParamInterface<BadImage> {};

TEST_P(DriverBadThird, StopsTheRunAtThatImage) {
    const BadImage& c = GetParam();
    const Samples sa = pattern(4, 1), sb = pattern(6, 2);
    put("a.tif", image(2, 2, 16, sa));
    put("b.tif", image(3, 2, 16, sb));
    if (c.bytes) put("bad.tif", *c.bytes);
    put("d.tif", image(1, 1, 8, {1}));
    list("a.tif b.tif bad.tif d.tif\n");
    const ProcessResult r = run();
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.out, announced({"a.tif", "b.tif"}));
    EXPECT_EQ(r.err, std::string("bad.tif : ") + c.message + "\n");
    expect_output(hex("a.tif"), 2, 2, sa);
    expect_output(hex("b.tif"), 3, 2, sb);
    EXPECT_EQ(hex_entries(), (Names{"a.tif", "b.tif"}));
}

INSTANTIATE_TEST_SUITE_P(
    Driver, DriverBadThird,
    ::testing::Values(BadImage{"NotATiff", Bytes{'n', 'o', 't', ' ', 't', 'i', 'f', 'f', '\n'}, "bad magic number."},
                      BadImage{"Missing", std::nullopt, "file not found."},
                      BadImage{"StripCutByEndOfFile", cut_strip(), "unexpected end of file."},
                      BadImage{"UnsupportedCompression", jpeg_compressed(), "unknown image compression method."}),
    [](const auto& info) { return std::string(info.param.label); });

// Names of any length, below subdirectories of hex/ too.
struct LongName {
    const char* label;
    std::string token;
};

void PrintTo(const LongName& c, std::ostream* os) { *os << c.label; }

class DriverNames : public Driver, public ::testing::WithParamInterface<LongName> {};

TEST_P(DriverNames, ConvertedWhateverTheLength) {
    const std::string& token = GetParam().token;
    const Samples s = pattern(6, 21);
    put(token, image(2, 3, 16, s));
    fs::create_directories(fs::path(hex(token)).parent_path());
    list(token + "\n");
    const ProcessResult r = run();
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, announced({token}));
    expect_output(hex(token), 2, 3, s);
}

INSTANTIATE_TEST_SUITE_P(
    Driver, DriverNames,
    ::testing::Values(LongName{"Subdirectory", "sub/x.tif"},
                      LongName{"ThreeHundredCharacters",
                               std::string(120, 'd') + "/" + std::string(120, 'e') + "/" + std::string(54, 'f') +
                                   ".tif"},
                      // The longest name a directory entry can have.
                      LongName{"LongestFileName", std::string(251, 'n') + ".tif"}),
    [](const auto& info) { return std::string(info.param.label); });

// An output that cannot be written, four ways: no output directory (said
// once before any image, nothing converted, a bad image later in the list
// not even read, hex/ not created), hex/ a file, the output path a
// directory, a read-only hex/. Each image's own line; whatever was there
// stays as it was; the other images are written.
struct Unwritable {
    const char* label;
    void (*prepare)(const BlackBox&);
    std::string names;
    std::vector<std::string> args;
    Names announced;
    std::string err;
    void (*left)(const BlackBox&);  // what must be there afterwards
    bool needs_permissions = false;  // root is not stopped by them
};

void PrintTo(const Unwritable& c, std::ostream* os) { *os << c.label; }

class DriverUnwritable : public Driver, public ::testing::WithParamInterface<Unwritable> {};

TEST_P(DriverUnwritable, SaysWhyAndKeepsWhatWasThere) {
    const Unwritable& c = GetParam();
    if (c.needs_permissions) {
        KORVINT_POSIX_ONLY("file modes");
    }
    if (c.needs_permissions && ::geteuid() == 0)
        GTEST_SKIP() << "permissions do not stop root; the file-size limit test covers this";
    c.prepare(*this);
    list(c.names);
    const ProcessResult r = run(c.args);
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.out, c.announced.empty() ? "" : announced(c.announced));
    EXPECT_EQ(r.err, c.err);
    c.left(*this);
}

const Bytes kKeep{'k', 'e', 'e', 'p'};

INSTANTIATE_TEST_SUITE_P(
    Driver, DriverUnwritable,
    ::testing::Values(
        Unwritable{"MissingHexDirectory",
                   [](const BlackBox& b) {
                       fs::remove(b.path("hex"));
                       b.put("a.tif", image(1, 1, 8, {1}));
                       b.put("b.tif", image(1, 1, 8, {2}));
                   },
                   "a.tif b.tif bad.tif",
                   {"-k", "list"},
                   {},
                   "korvint: ./hex: No such file or directory (create it, or use --mkdir)\n"
                   "korvint: 0 converted, 0 rejected, 0 not written\n",
                   [](const BlackBox& b) { EXPECT_FALSE(fs::exists(b.path("hex"))); }},
        Unwritable{"HexIsAFile",
                   [](const BlackBox& b) {
                       fs::remove(b.path("hex"));
                       b.put("hex", kKeep);
                       b.put("a.tif", image(1, 1, 8, {1}));
                   },
                   "a.tif",
                   {"list"},
                   {},
                   "TIFFOpen: ./hex/a.tif: Cannot open.\nkorvint: ./hex/a.tif: not written (Not a directory)\n",
                   [](const BlackBox& b) { EXPECT_EQ(read_file(b.path("hex")), kKeep); }},
        Unwritable{"OutputPathIsADirectory",
                   [](const BlackBox& b) {
                       fs::create_directory(b.hex("a.tif"));
                       b.put("hex/a.tif/inside", Bytes{1});
                       b.put("a.tif", image(1, 1, 8, {1}));
                       b.put("b.tif", image(1, 1, 8, {2}));
                   },
                   "a.tif b.tif",
                   {"list"},
                   {"b.tif"},
                   "TIFFOpen: ./hex/a.tif: Cannot open.\nkorvint: ./hex/a.tif: not written (Is a directory)\n",
                   [](const BlackBox& b) {
                       expect_output(b.hex("b.tif"), 1, 1, {2});
                       EXPECT_EQ(b.hex_entries(), (Names{"a.tif", "a.tif/inside", "b.tif"}));
                   }},
        // A subdirectory a name needs is missing: each such image says
        // which directory to create, and the run goes on with or without -k.
        Unwritable{"MissingSubdirectory",
                   [](const BlackBox& b) {
                       b.put("sub/deep/a.tif", image(1, 1, 8, {1}));
                       b.put("b.tif", image(1, 1, 8, {2}));
                       b.put("sub/c.tif", image(1, 1, 8, {3}));
                   },
                   "sub/deep/a.tif b.tif sub/c.tif",
                   {"list"},
                   {"b.tif"},
                   "TIFFOpen: ./hex/sub/deep/a.tif: Cannot open.\n"
                   "korvint: ./hex/sub/deep/a.tif: not written (No such file or directory; create ./hex/sub/deep, or "
                   "use --mkdir)\n"
                   "TIFFOpen: ./hex/sub/c.tif: Cannot open.\n"
                   "korvint: ./hex/sub/c.tif: not written (No such file or directory; create ./hex/sub, or use "
                   "--mkdir)\n",
                   [](const BlackBox& b) { EXPECT_EQ(b.hex_entries(), (Names{"b.tif"})); }},
        Unwritable{"MissingSubdirectoryKeepGoing",
                   [](const BlackBox& b) {
                       b.put("b.tif", image(1, 1, 8, {2}));
                       b.put("sub/c.tif", image(1, 1, 8, {3}));
                   },
                   "sub/c.tif b.tif sub//./c.tif",
                   {"-k", "list"},
                   {"b.tif"},
                   "TIFFOpen: ./hex/sub/c.tif: Cannot open.\n"
                   "korvint: ./hex/sub/c.tif: not written (No such file or directory; create ./hex/sub, or use "
                   "--mkdir)\n"
                   "TIFFOpen: ./hex/sub//./c.tif: Cannot open.\n"
                   "korvint: ./hex/sub//./c.tif: not written (No such file or directory; create ./hex/sub, or use "
                   "--mkdir)\n"
                   "korvint: 1 converted, 0 rejected, 2 not written\n",
                   [](const BlackBox& b) { EXPECT_EQ(b.hex_entries(), (Names{"b.tif"})); }},
        Unwritable{"ReadOnlyHex",
                   [](const BlackBox& b) {
                       b.put("hex/a.tif", kKeep);
                       fs::create_directory(b.hex("sub"));
                       fs::permissions(b.path("hex"),
                                       fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                                       fs::perm_options::remove);
                       b.put("a.tif", image(1, 1, 8, {1}));
                       b.put("sub/b.tif", image(1, 1, 8, {2}));
                   },
                   "a.tif sub/b.tif",
                   {"list"},
                   {"sub/b.tif"},
                   "TIFFOpen: ./hex/a.tif: Cannot open.\nkorvint: ./hex/a.tif: not written (Permission denied)\n",
                   [](const BlackBox& b) {
                       EXPECT_EQ(read_file(b.hex("a.tif")), kKeep);
                       expect_output(b.hex("sub/b.tif"), 1, 1, {2});
                       EXPECT_EQ(b.hex_entries(), (Names{"a.tif", "sub", "sub/b.tif"}));
                   },
                   true}),
    [](const auto& info) { return std::string(info.param.label); });

// The missing output directory's line comes first at every -j and with or
// without -k, and a bad image later in the list is not read; -o naming a
// file says so; an empty list needs no directory.
TEST_F(Driver, MissingHexDirectoryIsSaidFirstWhateverTheRun) {
    fs::remove(path("hex"));
    put("a.tif", image(1, 1, 8, {1}));
    put("b.tif", image(1, 1, 8, {2}));
    list("a.tif b.tif bad.tif");
    for (const char* keep_going : {"-j1", "-k"}) {
        const ProcessResult r = run({keep_going, "list"});
        EXPECT_EQ(r.exit_status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err.substr(0, r.err.find('\n') + 1),
                  "korvint: ./hex: No such file or directory (create it, or use --mkdir)\n");
        EXPECT_EQ(r.err.find("bad.tif"), std::string::npos) << r.err;
    }
    put("out", Bytes{'x'});  // -o naming a file: no directory below it either
    EXPECT_EQ(run({"-o", "out/sub", "list"}).err, "korvint: out/sub: Not a directory\n");
    EXPECT_FALSE(fs::exists(path("hex")));
    list("", "empty");
    const ProcessResult empty = run({"empty"});
    EXPECT_EQ(empty.exit_status, 0);
    EXPECT_EQ(empty.err, "");
}

// A full disk, as korvint sees it: files may not grow past 2048 bytes.
// SIGXFSZ is left at its default here, so korvint itself must ignore it.
TEST_F(Driver, FullDiskKeepsEveryOtherOutput) {
    KORVINT_POSIX_ONLY("file-size limits (ulimit)");
    const Samples s1 = pattern(64, 1), s2 = pattern(30, 2), s3 = pattern(4, 3);
    put("s1.tif", image(8, 8, 16, s1));
    put("big.tif", image(100, 100, 8, pattern(10000, 4, 0xFF)));  // fails among its strips
    put("s2.tif", image(6, 5, 16, s2, Order::big));
    put("tall.tif", image(2, 400, 8, pattern(800, 5, 0xFF)));  // strips fit, directory does not
    put("s3.tif", image(2, 2, 16, s3));
    const Bytes older{'a', 'n', ' ', 'o', 'l', 'd', 'e', 'r', ' ', 'o', 'u', 't', 'p', 'u', 't'};
    put("hex/big.tif", older);
    list("s1.tif big.tif s2.tif tall.tif s3.tif\n");

    const ProcessResult r = run_process(
        {"/bin/bash", "-c", "ulimit -f 2 && exec \"$0\" \"$@\"", korvint_binary(), "list"}, dir_.path());
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.out, announced({"s1.tif", "s2.tif", "s3.tif"}));
    // libtiff's own diagnostics ("Module: message.", the module being the
    // file's name for some), then for each failed image one closing line
    // with the reason the OS gave, in list order.
    std::vector<std::string> closing;
    for (std::size_t at = 0, end; at < r.err.size(); at = end + 1) {
        end = r.err.find('\n', at);
        ASSERT_NE(end, std::string::npos) << r.err;
        const std::string line = r.err.substr(at, end - at);
        if (line.rfind("korvint: ", 0) == 0) {
            closing.push_back(line);
        } else {
            EXPECT_TRUE(std::regex_match(line, std::regex("(TIFF[A-Za-z]+|\\./hex/[a-z]+\\.tif): .*\\."))) << line;
        }
    }
    EXPECT_EQ(closing, (std::vector<std::string>{"korvint: ./hex/big.tif: not written (File too large)",
                                                 "korvint: ./hex/tall.tif: not written (File too large)"}))
        << r.err;
    EXPECT_LT(r.err.find("big.tif"), r.err.find("tall.tif")) << r.err;
    expect_output(hex("s1.tif"), 8, 8, s1);
    expect_output(hex("s2.tif"), 6, 5, s2);
    expect_output(hex("s3.tif"), 2, 2, s3);
    EXPECT_EQ(read_file(hex("big.tif")), older);
    EXPECT_EQ(hex_entries(), (Names{"big.tif", "s1.tif", "s2.tif", "s3.tif"}));
}

}  // namespace

namespace {

// A 0-bit image needs no strip bytes, so a file of a hundred bytes can
// describe any size. One beyond what a classic TIFF can address is refused
// by the writer before any byte is written; the next image still converts.
TEST_F(Driver, ZeroBitImageTooLargeForClassicTiffIsRefusedAtOnce) {
    GrayImage giant;
    giant.width = 100000;
    giant.height = 100000;
    giant.bits = 0;
    giant.strips = {Bytes{}};
    put("giant.tif", gray_image(Order::little, giant).bytes());
    GrayImage small = giant;
    small.width = 3;
    small.height = 2;
    put("small.tif", gray_image(Order::big, small).bytes());
    list("giant.tif small.tif");
    const ProcessResult r = run();
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.out, announced({"small.tif"}));
    EXPECT_EQ(r.err,
              "TIFFAppendToStrip: ./hex/giant.tif: Maximum TIFF file size exceeded.\n"
              "korvint: ./hex/giant.tif: not written (16-bit output of 20,000,800,179 bytes; a classic TIFF holds at "
              "most 4,294,967,295; use --bigtiff=auto)\n");
    expect_output(hex("small.tif"), 3, 2, Samples(6, 0));
    EXPECT_EQ(hex_entries(), (Names{"small.tif"}));
}

}  // namespace

namespace {

// 65536 x 32767 samples fit a classic TIFF (4,294,836,224 bytes), but with
// their strip tables (8 bytes a row), directory and texts they do not: the
// output is refused before a byte is written, and --check says so too. A
// 1-bit PackBits image of 4 MiB (each row 64 runs of 128 zero bytes).
TEST_F(Driver, OutputBeyondClassicTiffCountingItsTablesIsRefusedAtOnce) {
    GrayImage wide;
    wide.width = 65536;
    wide.height = 32767;
    wide.bits = 1;
    wide.compression = 32773;
    Bytes runs;
    for (int i = 0; i < 64; ++i) runs.insert(runs.end(), {0x81, 0x00});
    Bytes strip;
    strip.reserve(runs.size() * wide.height);
    for (std::uint32_t y = 0; y < wide.height; ++y) strip.insert(strip.end(), runs.begin(), runs.end());
    wide.strips = {strip};
    put("wide.tif", gray_image(Order::little, wide).bytes());
    put("small.tif", image(3, 1, 8, {1, 2, 3}));
    list("wide.tif small.tif");

    const ProcessResult checked = run({"--check", "list"});
    EXPECT_EQ(checked.exit_status, 1);
    EXPECT_EQ(checked.out, "small.tif : ok 3 x 1, 8 bits, uncompressed\n");
    EXPECT_EQ(checked.err,
              "korvint: ./hex/wide.tif: not writable (16-bit output of 4,295,098,539 bytes; a classic TIFF holds at "
              "most 4,294,967,295; use --bigtiff=auto)\n"
              "korvint: 1 ok, 0 rejected, 1 not writable\n");

    const ProcessResult r = run();
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.out, announced({"small.tif"}));
    EXPECT_EQ(r.err,
              "TIFFAppendToStrip: ./hex/wide.tif: Maximum TIFF file size exceeded.\n"
              "korvint: ./hex/wide.tif: not written (16-bit output of 4,295,098,539 bytes; a classic TIFF holds at "
              "most 4,294,967,295; use --bigtiff=auto)\n");
    EXPECT_EQ(hex_entries(), (Names{"small.tif"}));
    // --json's message is the line's reason.
    for (const char* check : {"-k", "-n"}) {
        const ProcessResult json = run({"--json", check, "list"});
        EXPECT_NE(json.out.find(R"("message":"16-bit output of 4,295,098,539 bytes; a classic TIFF holds at most )"
                                R"(4,294,967,295; use --bigtiff=auto")"),
                  std::string::npos)
            << check << ": " << json.out;
    }
}

// The largest output a classic TIFF holds ends at its byte 2^32 - 1: for a
// 65536 x 32765 image, that is with a description of 130,928 or 130,929
// characters (the next value starts at an even offset); 130,930 is one byte
// too many. 0-bit images, so that no row is decoded.
TEST_F(Driver, ClassicTiffLimitCountsTheDescriptionToTheByte) {
    struct Case {
        const char* name;
        std::size_t description;
        bool fits;
    };
    const Case cases[] = {{"at.tif", 130928, true}, {"padded.tif", 130929, true}, {"over.tif", 130930, false}};
    std::string names;
    for (const Case& c : cases) {
        GrayImage big;
        big.width = 65536;
        big.height = 32765;
        big.bits = 0;
        big.strips = {Bytes{}};
        big.description = std::string(c.description, 'd');
        put(c.name, gray_image(Order::little, big).bytes());
        names += std::string(c.name) + "\n";
    }
    list(names);
    const ProcessResult r = run({"--check", "-k", "list"});
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.out,
              "at.tif : ok 65536 x 32765, 0 bits, uncompressed\n"
              "padded.tif : ok 65536 x 32765, 0 bits, uncompressed\n");
    EXPECT_EQ(r.err,
              "korvint: ./hex/over.tif: not writable (16-bit output of 4,294,967,297 bytes; a classic TIFF holds at "
              "most 4,294,967,295; use --bigtiff=auto)\n"
              "korvint: 2 ok, 0 rejected, 1 not writable\n");
}

}  // namespace

namespace {

// The tags of a little-endian file's first directory, in the file's order,
// classic or BigTIFF.
std::vector<std::uint16_t> directory_tags(const Bytes& f) {
    auto get = [&](std::uint64_t at, int bytes) {
        std::uint64_t v = 0;
        for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | f.at(at + static_cast<std::uint64_t>(i));
        return v;
    };
    const bool big = get(2, 2) == 43;
    const std::uint64_t dir = big ? get(8, 8) : get(4, 4);
    const std::uint64_t count = big ? get(dir, 8) : get(dir, 2);
    std::vector<std::uint16_t> tags;
    for (std::uint64_t i = 0; i < count; ++i)
        tags.push_back(static_cast<std::uint16_t>(get(dir + (big ? 8 : 2) + i * (big ? 20 : 12), 2)));
    return tags;
}

// --bigtiff=always writes every output as a BigTIFF with the classic
// output's fields in its order, the samples unchanged, and exactly the size
// computed before writing: one row and several (strip tables in their entry
// or not), rows of more than 65535 bytes (LONG byte counts), descriptions
// in their entry (up to 7 characters) or not, of odd and even lengths.
// --bigtiff=auto and never write what no option writes, byte for byte.
TEST_F(Driver, BigTiffAlwaysWritesEveryOutputAsBigTiffAndAutoOnlyWhatNeedsIt) {
    struct Case {
        const char* name;
        std::uint32_t width, height;
        int bits;
        std::optional<std::string> description;
    };
    const Case cases[] = {{"one.tif", 5, 1, 8, std::nullopt},
                          {"two.tif", 3, 2, 16, std::string("short")},
                          {"odd.tif", 7, 9, 8, std::string("nine char")},
                          {"wide.tif", 40000, 3, 16, std::string("a description of even size.")}};
    std::string names;
    std::vector<Samples> samples;
    for (const Case& c : cases) {
        samples.push_back(pattern(std::size_t{c.width} * c.height, c.width, c.bits == 8 ? 0xFF : 0xFFFF));
        put(c.name, image(c.width, c.height, c.bits, samples.back(), Order::little, c.description));
        names += std::string(c.name) + "\n";
    }
    list(names);
    const ProcessResult plain = run({"--mkdir", "-o", "plain", "list"});
    ASSERT_EQ(plain.exit_status, 0) << plain.err;
    for (const char* when : {"never", "auto"}) {
        const ProcessResult r = run({std::string("--bigtiff=") + when, "--mkdir", "-o", when, "list"});
        EXPECT_EQ(r.exit_status, 0) << r.err;
        for (const Case& c : cases)
            EXPECT_EQ(read_file(path(std::string(when) + "/" + c.name)), read_file(path(std::string("plain/") + c.name)))
                << when << ": " << c.name;
    }
    const ProcessResult r = run({"--bigtiff=always", "list"});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, announced({"one.tif", "two.tif", "odd.tif", "wide.tif"}));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        const std::string description = c.description.value_or("convert image");
        expect_output(hex(c.name), c.width, c.height, samples[i], description, true);
        EXPECT_EQ(fs::file_size(hex(c.name)), korvint::bigtiff_size(c.width, c.height, description.c_str())) << c.name;
        const std::vector<std::uint16_t> tags = directory_tags(read_file(hex(c.name)));
        EXPECT_EQ(tags, directory_tags(read_file(path(std::string("plain/") + c.name)))) << c.name;
        EXPECT_EQ(tags.size(), 12u) << c.name;
    }
}

// A 0-bit image of 65536 x 32768 samples stores no bytes, and its 16-bit
// output (4 GiB and its tables) is too large for a classic TIFF: refused
// under --bigtiff=never with the hint, "ok" for --check --bigtiff=auto, and
// written as a BigTIFF by --bigtiff=auto when the file system has room for
// it (deleted once its header, size and a few rows are checked).
TEST_F(Driver, OutputPastClassicTiffIsBigTiffUnderBigTiffAuto) {
    GrayImage giant;
    giant.width = 65536;
    giant.height = 32768;
    giant.bits = 0;
    giant.strips = {Bytes{}};
    put("giant.tif", gray_image(Order::little, giant).bytes());
    list("giant.tif");
    const std::uint64_t classic = korvint::classic_tiff_size(giant.width, giant.height, "convert image");
    const std::uint64_t big = korvint::bigtiff_size(giant.width, giant.height, "convert image");
    ASSERT_GT(classic, korvint::kClassicTiffMaxBytes);

    const ProcessResult refused = run({"--bigtiff=never", "list"});
    EXPECT_EQ(refused.exit_status, 1);
    EXPECT_EQ(refused.err,
              "TIFFAppendToStrip: ./hex/giant.tif: Maximum TIFF file size exceeded.\n"
              "korvint: ./hex/giant.tif: not written (16-bit output of 4,295,229,619 bytes; a classic TIFF holds at "
              "most 4,294,967,295; use --bigtiff=auto)\n");
    EXPECT_EQ(hex_entries(), Names{});

    const ProcessResult checked = run({"--check", "--bigtiff=auto", "list"});
    EXPECT_EQ(checked.exit_status, 0) << checked.err;
    EXPECT_EQ(checked.out, "giant.tif : ok 65536 x 32768, 0 bits, uncompressed\n");
    EXPECT_EQ(checked.err, "korvint: 1 ok, 0 rejected, 0 not writable\n");

    KORVINT_PLAIN_BINARY_ONLY("an output of more than 4 GiB written");
    std::error_code ec;
    const fs::space_info room = fs::space(path("hex"), ec);
    if (ec || room.available < big + (std::uint64_t{1} << 30))
        GTEST_SKIP() << "writing the output needs " << big << " bytes and 1 GiB to spare; the file system has "
                     << (ec ? 0 : room.available);
    const ProcessResult r = run({"--bigtiff=auto", "list"});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.out, announced({"giant.tif"}));
    EXPECT_EQ(r.err, "");
    const std::string out = hex("giant.tif");
    struct Remove {
        std::string name;
        ~Remove() { std::remove(name.c_str()); }
    } remove_after{out};
    ASSERT_TRUE(fs::exists(out));
    EXPECT_EQ(fs::file_size(out), big);
    {
        std::ifstream in(out, std::ios::binary);
        char header[4] = {};
        in.read(header, 4);
        EXPECT_EQ(std::string(header, 4), std::string("II+\0", 4));
    }
    TIFF* tif = TIFFOpen(out.c_str(), "r");
    ASSERT_NE(tif, nullptr);
    EXPECT_TRUE(TIFFIsBigTIFF(tif));
    std::uint32_t width = 0, height = 0;
    std::uint16_t bits = 0;
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &height);
    TIFFGetField(tif, TIFFTAG_BITSPERSAMPLE, &bits);
    EXPECT_EQ(width, giant.width);
    EXPECT_EQ(height, giant.height);
    EXPECT_EQ(bits, 16);
    std::vector<std::uint16_t> row(giant.width, 1);
    for (std::uint32_t y : {0u, 16384u, giant.height - 1}) {
        ASSERT_EQ(TIFFReadEncodedStrip(tif, y, row.data(), static_cast<tmsize_t>(row.size() * 2)),
                  static_cast<tmsize_t>(row.size() * 2))
            << "row " << y;
        EXPECT_EQ(std::count(row.begin(), row.end(), 0), static_cast<std::ptrdiff_t>(row.size())) << "row " << y;
        std::fill(row.begin(), row.end(), 1);
    }
    TIFFClose(tif);
}

}  // namespace

namespace {

// A name longer than any path the system opens is not found, at once and
// without copies of it: the run's peak memory grows by the name, not by a
// multiple of it. (The sanitizers' own memory would hide it.)
TEST_F(Driver, NameTooLongToOpenIsNotFoundAtOnce) {
    const std::string name(5000, 'n');
    list(name + "\n");
    const ProcessResult r = run({"-n", "list"});
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.err, name + " : file not found.\nkorvint: " + name + ": File name too long\nkorvint: 0 ok, 1 rejected, 0 not writable\n");
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    if (!korvint_binary_is_ours()) return;
    const std::size_t size = 20 << 20;
    list("x\n", "short.lst");
    list(std::string(size, 'n') + "\n", "long.lst");
    // -k says why after the reader line: the name twice, still not copied;
    // nor by the status line, around which it is printed and which counts
    // the list beside the run. Only sizes are kept of each run: a child
    // counts the pages it shares with this process as its own until exec.
    struct Measured {
        int exit_status;
        std::size_t err_size, failed_size;
        long peak_rss_kib;
    };
    auto measure = [&](const std::vector<std::string>& args) {
        const ProcessResult r = run(args);
        return Measured{r.exit_status, r.err.size(), read_file(path("failed")).size(), r.peak_rss_kib};
    };
    const std::size_t lines = 2 * size + std::string(" : file not found.\nkorvint: : File name too long\n").size();
    const std::size_t summary = std::string("korvint: 0 converted, 1 rejected, 0 not written\n").size();
    for (const char* jobs : {"-j1", "-j2"}) {
        const Measured small = measure({jobs, "-k", "--failed=failed", "short.lst"});
        const Measured big = measure({jobs, "--progress=never", "-k", "--failed=failed", "long.lst"});
        EXPECT_EQ(big.exit_status, 1);
        EXPECT_EQ(big.err_size, lines + summary);
        EXPECT_EQ(big.failed_size, size + 1);
        EXPECT_LT(big.peak_rss_kib - small.peak_rss_kib, 2 * static_cast<long>(size / 1024))
            << jobs << ": " << small.peak_rss_kib << " KiB, then " << big.peak_rss_kib << " KiB";
        const Measured shown = measure({jobs, "--progress=always", "-k", "--failed=failed", "long.lst"});
        EXPECT_EQ(shown.exit_status, 1);
        EXPECT_GT(shown.err_size, lines);
        EXPECT_EQ(shown.failed_size, size + 1);
        EXPECT_LT(shown.peak_rss_kib - big.peak_rss_kib, static_cast<long>(size / 1024 / 4))
            << jobs << ": " << big.peak_rss_kib << " KiB, with the status line " << shown.peak_rss_kib << " KiB";
    }
#endif
}

// Rows stream from the reader to the writer: the peak memory of a run does
// not follow the image's size. (The sanitizers' own memory would hide it.)
TEST_F(Driver, PeakMemoryDoesNotGrowWithTheImage) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "peak memory is not measured under the sanitizers";
#else
    if (!korvint_binary_is_ours()) GTEST_SKIP() << "peak memory is measured on the binary built with the tests only";
    put("small.tif", image(200, 100, 16, pattern(200 * 100, 1)));
    // 48 MB of 16-bit samples in one strip, and the same as an 8-bit image.
    put("big16.tif", image(4000, 6000, 16, pattern(4000 * 6000, 2)));
    put("big8.tif", image(4000, 6000, 8, pattern(4000 * 6000, 3, 0xFF)));
    list("small.tif\n", "small.lst");
    list("big16.tif big8.tif\n", "big.lst");
    for (const char* jobs : {"-j1", "-j2"}) {
        const ProcessResult small = run({jobs, "small.lst"});
        const ProcessResult big = run({jobs, "big.lst"});
        ASSERT_EQ(small.exit_status, 0) << small.err;
        ASSERT_EQ(big.exit_status, 0) << big.err;
        // A whole decoded image would be 46 MiB.
        EXPECT_LT(big.peak_rss_kib - small.peak_rss_kib, 8 * 1024) << jobs << ": " << small.peak_rss_kib << " KiB, then "
                                                                  << big.peak_rss_kib << " KiB";
    }
    expect_output(hex("big16.tif"), 4000, 6000, pattern(4000 * 6000, 2));
#endif
}

// A row wider than 512 Ki samples is decoded and written in parts: peak
// memory does not follow the width. A 1-bit PackBits image 6,000,000 x 3
// (a whole row of cells would be 11.4 MiB), read by the strict reader, and
// the same as Deflate strips and tiles through libtiff; every output is the
// same file.
TEST_F(Driver, WideRowsAreWrittenInParts) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "peak memory is not measured under the sanitizers";
#else
    if (!korvint_binary_is_ours()) GTEST_SKIP() << "peak memory is measured on the binary built with the tests only";
    constexpr std::uint32_t kWidth = 6000000, kHeight = 3;
    // Each row its own bytes, in runs of 128 and a last shorter run, with a
    // single odd byte inside the second part of the row.
    GrayImage wide;
    wide.width = kWidth;
    wide.height = kHeight;
    wide.bits = 1;
    wide.compression = 32773;
    wide.rows_per_strip = 1;
    auto row_of = [](std::uint32_t y) {
        Bytes row(kWidth / 8, static_cast<std::uint8_t>(0x35 * (y + 1)));
        row[(600000 + y) / 8] = 0x81;
        return row;
    };
    for (std::uint32_t y = 0; y < kHeight; ++y) wide.strips.push_back(packbits_encode(row_of(y)));
    put("wide.tif", gray_image(Order::little, wide).bytes());
    // The runs start from this process, whose memory at the start counts in
    // their peak: nothing large is held here while they run.
    wide.strips = {};
    ASSERT_EQ(tiffcp({"-c", "zip", "-r", "1", path("wide.tif"), path("zip.tif")}).exit_status, 0);
    ASSERT_EQ(tiffcp({"-c", "zip", "-t", "-w", "4096", "-l", "16", path("wide.tif"), path("tiles.tif")}).exit_status,
              0);
    put("small.tif", image(200, 3, 8, pattern(200 * 3, 1, 0xFF)));
    list("small.tif\n", "small.lst");
    list("wide.tif zip.tif tiles.tif\n", "wide.lst");
    const ProcessResult small = run({"-j1", "--lenient", "small.lst"});
    const ProcessResult r = run({"-j1", "--lenient", "wide.lst"});
    ASSERT_EQ(small.exit_status, 0) << small.err;
    ASSERT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_LT(r.peak_rss_kib - small.peak_rss_kib, 6 * 1024)
        << small.peak_rss_kib << " KiB, then " << r.peak_rss_kib << " KiB";
    std::printf("[ memory   ] %ld KiB, then %ld KiB\n", small.peak_rss_kib, r.peak_rss_kib);
    // --check decodes the rows it skips in parts too.
    const ProcessResult checked = run({"-j1", "--lenient", "--check", "wide.lst"});
    EXPECT_EQ(checked.exit_status, 0) << checked.err;
    EXPECT_LT(checked.peak_rss_kib - small.peak_rss_kib, 6 * 1024)
        << small.peak_rss_kib << " KiB, then " << checked.peak_rss_kib << " KiB under --check";
    Samples want;
    want.reserve(std::size_t{kWidth} * kHeight);
    for (std::uint32_t y = 0; y < kHeight; ++y)
        for (std::uint8_t byte : row_of(y))
            for (int b = 7; b >= 0; --b) want.push_back(static_cast<std::uint16_t>((byte >> b) & 1));
    expect_output(hex("wide.tif"), kWidth, kHeight, want);
    const Bytes written = read_file(hex("wide.tif"));
    EXPECT_EQ(read_file(hex("zip.tif")), written);
    EXPECT_EQ(read_file(hex("tiles.tif")), written);
#endif
}

}  // namespace
