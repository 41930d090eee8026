// The production writer (OutputFile and Tiff16Writer, sealed and placed): the file it makes, read back with libtiff,
// and the failures that must leave neither a partial file nor a temporary
// one, and must leave an older file at the path untouched.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <korvint/output_file.h>
#include <korvint/tiff16_writer.h>
#include "support/checks.h"
#include "support/child.h"
#include "support/tiff_builder.h"
#include "support/tiff_io.h"
#include "support/write_output.h"

namespace {

namespace fs = std::filesystem;
using namespace tiff_test;
using Samples = std::vector<std::uint16_t>;

std::vector<std::string> listing(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

Samples pattern(std::size_t n, std::uint32_t seed) {
    Samples s(n);
    std::uint32_t x = seed;
    for (auto& v : s) {
        x = x * 1103515245u + 12345u;
        v = static_cast<std::uint16_t>(x >> 12);
    }
    return s;
}

// What the process wrote to fd 2 while the object lived (libtiff's default
// diagnostics go there).
class StderrCapture {
public:
    StderrCapture() : file_(std::tmpfile()) {
        std::fflush(stderr);
        saved_ = ::dup(2);
        ::dup2(fileno(file_), 2);
    }
    ~StderrCapture() {
        restore();
        std::fclose(file_);
    }
    std::string text() {
        restore();
        std::string out;
        std::rewind(file_);
        for (int c; (c = std::fgetc(file_)) != EOF;) out.push_back(static_cast<char>(c));
        return out;
    }

private:
    void restore() {
        if (saved_ < 0) return;
        std::fflush(stderr);
        ::dup2(saved_, 2);
        ::close(saved_);
        saved_ = -1;
    }
    std::FILE* file_;
    int saved_ = -1;
};

struct Shape {
    std::uint32_t width, height;
};

class WriterShapes : public ::testing::TestWithParam<Shape> {};

TEST_P(WriterShapes, WritesEveryRowAsOneLittleEndianStrip) {
    const auto [w, h] = GetParam();
    TempDir dir;
    const std::string path = dir.file("out.tif");
    const Samples s = pattern(std::size_t{w} * h, w * 31 + h);
    ASSERT_TRUE(write_output(path, w, h, 16, s.data(), "a description"));
    expect_output(path, w, h, s, "a description");
    EXPECT_EQ(listing(dir.path()), std::vector<std::string>{"out.tif"}) << "temporary file left behind";
}

// Widths past 32767 and 65535 must not wrap.
INSTANTIATE_TEST_SUITE_P(Writer, WriterShapes,
                         ::testing::Values(Shape{1, 1}, Shape{3, 2}, Shape{70001, 1}, Shape{2, 300}));

TEST(Writer, SmallImagesHoldExactlyTheirBytes) {
    TempDir dir;
    const std::string one = dir.file("one.tif"), six = dir.file("six.tif");
    const Samples s1{0x1234};
    const Samples s6{0x0001, 0x0002, 0x0003, 0x1234, 0xFFFF, 0x8001};
    ASSERT_TRUE(write_output(one, 1, 1, 16, s1.data(), "one"));
    ASSERT_TRUE(write_output(six, 3, 2, 16, s6.data(), "six"));

    const TiffInfo t1 = read_back(one);
    EXPECT_EQ(t1.strip_byte_counts, std::vector<std::uint64_t>{2});
    EXPECT_EQ(t1.raw_strips, std::vector<Bytes>{Bytes({0x34, 0x12})});

    const TiffInfo t6 = read_back(six);
    EXPECT_EQ(t6.strip_byte_counts, (std::vector<std::uint64_t>{6, 6}));
    EXPECT_EQ(t6.raw_strips, (std::vector<Bytes>{Bytes({0x01, 0, 0x02, 0, 0x03, 0}),
                                                 Bytes({0x34, 0x12, 0xFF, 0xFF, 0x01, 0x80})}));
    EXPECT_EQ(t6.samples, s6);
}

// A writer handed fewer rows than the image has (or half a row) must not
// finish: the file would read, with its last strips empty.
TEST(Writer, ImageWithRowsMissingDoesNotFinish) {
    TempDir dir;
    const std::uint32_t width = 4, height = 3;
    const Samples s = pattern(std::size_t{width} * height, 5);
    struct Case {
        const char* label;
        std::uint32_t rows;   // whole rows written
        std::uint32_t cells;  // then cells of the next row, in one part
        bool finishes;
    };
    for (const Case c : {Case{"none", 0, 0, false}, Case{"two of three", 2, 0, false},
                         Case{"half the last row", 2, 2, false}, Case{"every row", 3, 0, true},
                         Case{"the last row in a part", 2, 4, true}}) {
        const std::string path = dir.file(std::string(c.label) + ".tif");
        korvint::OutputFile file;
        ASSERT_EQ(file.create(path), 0) << c.label;
        korvint::Tiff16Writer writer;
        korvint::Diagnostics diagnostics;
        ASSERT_TRUE(writer.open(file.handle(), path, width, height, 16, "d", diagnostics)) << c.label;
        if (c.rows > 0) {
            ASSERT_TRUE(writer.write_rows(s.data(), c.rows)) << c.label;
        }
        if (c.cells > 0) {
            ASSERT_TRUE(writer.write_row_part(s.data() + std::size_t{c.rows} * width, c.cells)) << c.label;
        }
        EXPECT_EQ(writer.finish(), c.finishes) << c.label;
        if (!c.finishes) writer.abandon();
    }
}

TEST(Writer, NewFileGetsTheUsualCreationMode) {
    TempDir dir;
    const std::string path = dir.file("mode.tif");
    const Samples s{7};
    ASSERT_TRUE(write_output(path, 1, 1, 16, s.data(), "d"));
    const mode_t mask = ::umask(0);
    ::umask(mask);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // A temporary file starts at 0600; the output must not keep that.
    EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
}

TEST(Writer, DescriptionIsStoredAsGiven) {
    TempDir dir;
    const Samples s{1, 2};
    for (const std::string& text : {std::string(), std::string("x"), std::string(3000, 'q'),
                                    std::string("line one\nline two\tend")}) {
        const std::string path = dir.file("d.tif");
        ASSERT_TRUE(write_output(path, 2, 1, 16, s.data(), text.c_str()));
        EXPECT_EQ(read_back(path).description, text);
    }
}

TEST(Writer, ReplacesAnExistingFileWhole) {
    TempDir dir;
    const std::string path = dir.file("out.tif"), fresh = dir.file("fresh.tif");
    const Samples big = pattern(64 * 64, 5);
    ASSERT_TRUE(write_output(path, 64, 64, 16, big.data(), "big"));
    const Samples s{0xABCD, 0x0102, 0x0304};
    ASSERT_TRUE(write_output(path, 3, 1, 16, s.data(), "small"));
    ASSERT_TRUE(write_output(fresh, 3, 1, 16, s.data(), "small"));
    expect_output(path, 3, 1, s, "small");
    // Nothing of the larger file remains after the new one.
    EXPECT_EQ(read_file(path), read_file(fresh));
    EXPECT_EQ(listing(dir.path()), (std::vector<std::string>{"fresh.tif", "out.tif"}));
}

// The size a large output is expected to reach is a hint to the system:
// the file holds what was written, no byte more, before and after it is
// placed.
TEST(Writer, AnExpectedSizeChangesNothingInTheFile) {
    TempDir dir;
    const std::string path = dir.file("out.tif");
    korvint::OutputFile out;
    ASSERT_EQ(out.create(path), 0);
    korvint::platform::expect_size(out.handle(), std::uint64_t{64} << 20);
    EXPECT_EQ(korvint::platform::status_of(out.handle()).size, 0u);
    const char bytes[] = "II*\0";
    ASSERT_EQ(korvint::platform::write_at(out.handle(), 0, bytes, 4), 0);
    EXPECT_EQ(korvint::platform::status_of(out.handle()).size, 4u);
    ASSERT_TRUE(out.seal(false).ok);
    ASSERT_TRUE(out.place(false).placed);
    EXPECT_EQ(read_file(path), (Bytes{0x49, 0x49, 0x2A, 0x00}));
}

// An output path that is a symbolic link gets the new file in the link's
// place; the file the link pointed to is left alone.
TEST(Writer, ReplacesALinkNotItsTarget) {
    TempDir dir;
    const std::string path = dir.file("out.tif"), target = dir.file("target.tif");
    const Samples s{1, 2, 3};
    ASSERT_TRUE(write_output(target, 3, 1, 16, s.data(), "target"));
    const Bytes before = read_file(target);
    fs::create_symlink(target, path);
    const Samples t{4, 5, 6};
    ASSERT_TRUE(write_output(path, 3, 1, 16, t.data(), "new"));
    EXPECT_FALSE(fs::is_symlink(path));
    expect_output(path, 3, 1, t, "new");
    EXPECT_EQ(read_file(target), before);
    EXPECT_EQ(listing(dir.path()), (std::vector<std::string>{"out.tif", "target.tif"}));
}

// Outputs that cannot be created: libtiff's one line, false, nothing new in
// the directory and nothing that was there changed.
struct Unwritable {
    const char* label;
    const char* output;                // below the temporary directory
    void (*prepare)(const std::string& dir);
};

void nothing(const std::string&) {}
void output_is_directory(const std::string& dir) {
    fs::create_directory(dir + "/out.tif");
    write_file(dir + "/out.tif/inside", Bytes{1, 2, 3});
}
void parent_is_file(const std::string& dir) { write_file(dir + "/plain", Bytes{9}); }

class WriterCannotCreate : public ::testing::TestWithParam<Unwritable> {};

TEST_P(WriterCannotCreate, ReturnsFalseAfterLibtiffsLine) {
    const Unwritable& c = GetParam();
    TempDir dir;
    c.prepare(dir.path());
    std::vector<std::string> before;
    for (const auto& e : fs::recursive_directory_iterator(dir.path())) before.push_back(e.path().string());
    const std::string path = dir.file(c.output);
    const Samples s{1, 2, 3, 4};
    StderrCapture err;
    const bool ok = write_output(path, 2, 2, 16, s.data(), "d");
    const std::string text = err.text();
    EXPECT_FALSE(ok);
    EXPECT_EQ(text, "TIFFOpen: " + path + ": Cannot open.\n");
    std::vector<std::string> after;
    for (const auto& e : fs::recursive_directory_iterator(dir.path())) after.push_back(e.path().string());
    EXPECT_EQ(after, before);
}

INSTANTIATE_TEST_SUITE_P(
    Writer, WriterCannotCreate,
    ::testing::Values(Unwritable{"MissingDirectory", "absent/out.tif", nothing},
                      Unwritable{"PathIsADirectory", "out.tif", output_is_directory},
                      Unwritable{"ParentIsAFile", "plain/out.tif", parent_is_file}),
    [](const auto& info) { return std::string(info.param.label); });

// What write_limited's child did: its exit status (0: written, 1:
// write_output returned false, 3: the limit could not be set), the signal
// it died by, and what it wrote to stderr.
struct LimitedWrite {
    int exit_status = -1;
    int signal = 0;
    std::string err;
};

// Calls write_output in a child process whose files may not grow past
// limit bytes (a full disk, as far as the writer can tell). SIGXFSZ is
// ignored as the program does, so the writes fail instead.
LimitedWrite write_limited(rlim_t limit, const std::string& path, std::uint32_t w, std::uint32_t h,
                           const Samples& s) {
    const ChildResult child = run_in_child([&](ChildPipe& pipe) {
        ::dup2(pipe.fd(), 2);
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit r{};
        ::getrlimit(RLIMIT_FSIZE, &r);
        r.rlim_cur = limit;
        if (::setrlimit(RLIMIT_FSIZE, &r) != 0) ::_exit(3);
        ::_exit(write_output(path, w, h, 16, s.data(), "d") ? 0 : 1);
    });
    if (!child.started) throw std::runtime_error("pipe or fork failed");
    LimitedWrite result;
    if (child.exited) result.exit_status = child.exit_status;
    result.signal = child.signal;
    result.err = child.sent;
    return result;
}

struct FullDisk {
    const char* label;
    rlim_t limit;
    std::uint32_t width, height;
};

class WriterFullDisk : public ::testing::TestWithParam<FullDisk> {};

// Under a 2048-byte limit, 100 x 100 fails while strips are written and
// 2 x 400 fits its strips (1608 bytes) but not its directory (the strip
// tables alone need 2400 more); 4 bytes do not hold the 8-byte header.
TEST_P(WriterFullDisk, KeepsTheOlderFileAndLeavesNoTemporary) {
    const FullDisk& c = GetParam();
    TempDir dir;
    const std::string path = dir.file("out.tif");
    const Bytes older{'o', 'l', 'd', 'e', 'r', '\n'};
    write_file(path, older);
    const LimitedWrite r = write_limited(c.limit, path, c.width, c.height, pattern(std::size_t{c.width} * c.height, 9));
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.exit_status, 1) << "write_output must return false";
    EXPECT_NE(r.err.find("TIFF"), std::string::npos) << "libtiff reports the failure: " << r.err;
    EXPECT_EQ(read_file(path), older);
    EXPECT_EQ(listing(dir.path()), std::vector<std::string>{"out.tif"});
}

INSTANTIATE_TEST_SUITE_P(Writer, WriterFullDisk,
                         ::testing::Values(FullDisk{"Header", 4, 1, 1}, FullDisk{"StripWrite", 2048, 100, 100},
                                           FullDisk{"Directory", 2048, 2, 400}),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(Writer, SameSizeLimitLetsASmallImageThrough) {
    // Guards the full-disk cases above: the limit alone does not fail writes.
    TempDir dir;
    const std::string path = dir.file("out.tif");
    const Samples s = pattern(64, 3);
    const LimitedWrite r = write_limited(2048, path, 8, 8, s);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    expect_output(path, 8, 8, s, "d");
}

}  // namespace

namespace {

// The size known before writing is the size libtiff writes, byte for byte:
// widths on both sides of the byte counts' switch from SHORT to LONG
// (32767 and 32768 samples), one and two rows (strip tables held in their
// entries), odd and even row counts, and descriptions held in their entry
// (up to 3 characters) or not, of odd and even lengths (the padding before
// the next value).
TEST(Writer, ClassicTiffSizeIsTheSizeWritten) {
    TempDir dir;
    const std::string path = dir.file("out.tif");
    for (std::uint32_t width : {1u, 3u, 32767u, 32768u}) {
        for (std::uint32_t height : {1u, 2u, 3u, 10u}) {
            for (const char* description : {"", "abc", "abcd", "convert image", "an even length."}) {
                const Samples s = pattern(std::size_t{width} * height, width + height);
                ASSERT_TRUE(write_output(path, width, height, 16, s.data(), description));
                EXPECT_EQ(korvint::classic_tiff_size(width, height, description), fs::file_size(path))
                    << width << " x " << height << ", \"" << description << "\"";
            }
        }
    }
}

// The same for the BigTIFF form, across the same edges.
TEST(Writer, BigTiffSizeIsTheSizeWritten) {
    TempDir dir;
    const std::string path = dir.file("out.tif");
    for (std::uint32_t width : {1u, 3u, 32767u, 32768u}) {
        for (std::uint32_t height : {1u, 2u, 3u, 10u}) {
            for (const char* description : {"", "abcdefg", "abcdefgh", "convert image", "an even length."}) {
                const Samples s = pattern(std::size_t{width} * height, width + height);
                ASSERT_TRUE(write_output(path, width, height, 16, s.data(), description, true));
                EXPECT_EQ(korvint::bigtiff_size(width, height, description), fs::file_size(path))
                    << width << " x " << height << ", \"" << description << "\"";
                const Bytes bytes = read_file(path);
                EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + 4), (Bytes{'I', 'I', 43, 0}));
            }
        }
    }
}

// Several pages in one output: each directory as a one-page output's, the
// pages back to back, and the file's size the sum over the pages in each
// form (odd page ends and SHORT and LONG byte counts among them). Small
// pages are gathered whole; pages too large for that go out as their rows
// arrive: in any number of rows per call, more rows than one write takes,
// rows in parts, starting at odd offsets, and a tall narrow page whose
// directory arrays outgrow a row's worth. Rows written at their place by
// another thread and then handed over as placed are only accounted: whole
// pages, small and large, and runs of them between rows handed over. Every
// byte lands where libtiff put it.
TEST(Writer, PagesFollowEachOtherHoweverTheirRowsArriveAndTheirSizesAdd) {
    // In calls: that many rows written at their place first, then placed.
    constexpr std::uint32_t kPlaced = 1u << 31;
    struct Page {
        std::uint32_t width, height;
        const char* description;
        std::vector<std::uint32_t> calls = {};  // rows per write_rows call, cycled (none: all at once); 0: a row in three parts
    };
    const std::vector<Page> small{{3, 1, "abc"},         {32768, 2, "convert image"}, {5, 3, "an odd one"},
                                  {1, 1, ""},            {7, 10, "abcdefgh"},         {32767, 3, "x"},
                                  {9, 7, "placed", {kPlaced | 7}}};
    const std::vector<Page> large{
        {1024, 700, "first, its rows one call apart", {1, 7, 130, 64}},
        {700, 3000, "odd", {1500, 1, 0, 333}},  // more rows in one call than one write takes
        {40, 40000, "tall and narrow", {40000}},
        {1500, 900, "in parts", {0, 0, 5, 0, 200}},
        {131072, 5, "", {2, 1, 0}},  // each row a write of its own
        {900, 1200, "placed whole", {kPlaced | 1200}},
        {1000, 601, "placed in runs", {kPlaced | 97, 50, kPlaced | 200, 0, kPlaced | 1}},
    };
    TempDir dir;
    for (const auto* pages : {&small, &large})
    for (const bool bigtiff : {false, true}) {
        SCOPED_TRACE(std::string(pages == &small ? "small, " : "large, ") + (bigtiff ? "BigTIFF" : "classic"));
        const std::string path = dir.file(bigtiff ? "big.tif" : "classic.tif");
        korvint::Diagnostics diagnostics;
        korvint::OutputFile out;
        ASSERT_EQ(out.create(path), 0);
        korvint::Tiff16Writer writer;
        std::vector<Samples> samples;
        std::uint64_t size = bigtiff ? korvint::kBigTiffHeaderBytes : korvint::kClassicHeaderBytes;
        for (std::size_t p = 0; p < pages->size(); ++p) {
            const Page& g = (*pages)[p];
            samples.push_back(pattern(std::size_t{g.width} * g.height, static_cast<std::uint32_t>(p + 7)));
            if (p == 0) {
                ASSERT_TRUE(writer.open(out.handle(), path, g.width, g.height, 16, g.description, diagnostics, bigtiff));
            } else {
                ASSERT_TRUE(writer.next_page(g.width, g.height, g.description)) << diagnostics.text();
            }
            const std::uint16_t* rows = samples.back().data();
            for (std::uint32_t row = 0, call = 0; row < g.height; ++call) {
                const std::uint32_t want = g.calls.empty() ? g.height : g.calls[call % g.calls.size()];
                const std::uint16_t* at = rows + std::size_t{row} * g.width;
                if ((want & kPlaced) != 0) {
                    const std::uint32_t n = std::min(want & ~kPlaced, g.height - row);
                    const std::uint64_t first = size + std::uint64_t{row} * g.width * 2;  // size: where the page begins
                    std::thread other([&] {
                        EXPECT_EQ(korvint::platform::write_at(out.handle(), first, at, std::size_t{n} * g.width * 2), 0);
                    });
                    other.join();
                    ASSERT_TRUE(writer.write_placed_rows(rows, n, first, 0)) << "page " << p << " row " << row;
                    row += n;
                } else if (want == 0) {
                    const std::uint32_t a = g.width / 3, b = g.width / 2;
                    ASSERT_TRUE(writer.write_row_part(at, a));
                    ASSERT_TRUE(writer.write_row_part(at + a, b));
                    ASSERT_TRUE(writer.write_row_part(at + a + b, g.width - a - b));
                    ++row;
                } else {
                    const std::uint32_t n = std::min(want, g.height - row);
                    ASSERT_TRUE(writer.write_rows(at, n)) << "page " << p << " row " << row;
                    row += n;
                }
            }
            size = bigtiff ? korvint::bigtiff_page_end(size, g.width, g.height, std::strlen(g.description))
                           : korvint::classic_tiff_page_end(size, g.width, g.height, std::strlen(g.description));
        }
        ASSERT_TRUE(writer.finish()) << diagnostics.text();
        ASSERT_TRUE(out.seal(false).ok);
        ASSERT_TRUE(out.place(false).placed);
        EXPECT_EQ(size, fs::file_size(path));
        ASSERT_EQ(directory_count(path), pages->size());
        for (std::size_t p = 0; p < pages->size(); ++p)
            expect_output(path, (*pages)[p].width, (*pages)[p].height, samples[p], (*pages)[p].description, bigtiff,
                          static_cast<unsigned>(p));
    }
}

// Placed rows that failed to reach the file: said as a failed write of rows
// is said (libtiff's line, the first row, the errno kept), and the output
// does not finish. Rows said to be where libtiff would not put them are a
// fault of the caller's.
TEST(Writer, PlacedRowsThatFailedOrLieElsewhere) {
    TempDir dir;
    const std::string path = dir.file("out.tif");
    const Samples s = pattern(std::size_t{700} * 800, 4);
    const std::uint64_t row_100 = korvint::kClassicHeaderBytes + 100 * 1400;
    for (const bool failed : {true, false}) {
        SCOPED_TRACE(failed ? "failed" : "elsewhere");
        korvint::Diagnostics diagnostics;
        korvint::OutputFile out;
        ASSERT_EQ(out.create(path), 0);
        korvint::Tiff16Writer writer;
        ASSERT_TRUE(writer.open(out.handle(), path, 700, 800, 16, "d", diagnostics));
        ASSERT_TRUE(writer.write_rows(s.data(), 100));
        if (failed) {
            EXPECT_FALSE(writer.write_placed_rows(s.data(), 100, row_100, ENOSPC));
            EXPECT_EQ(diagnostics.text(), "TIFFAppendToStrip: " + path + ": Write error at scanline 100.\n");
            EXPECT_EQ(diagnostics.os_error, ENOSPC);
            EXPECT_FALSE(writer.finish());
        } else {
            EXPECT_THROW(writer.write_placed_rows(s.data(), 10, row_100 + 1400, 0), std::logic_error);
            writer.abandon();
        }
    }
}

// A page with rows missing is not followed by another.
TEST(Writer, NextPageNeedsEveryRowOfThePageBefore) {
    TempDir dir;
    const std::string path = dir.file("out.tif");
    korvint::Diagnostics diagnostics;
    korvint::OutputFile out;
    ASSERT_EQ(out.create(path), 0);
    korvint::Tiff16Writer writer;
    const Samples s = pattern(6, 1);
    ASSERT_TRUE(writer.open(out.handle(), path, 3, 2, 16, "d", diagnostics));
    ASSERT_TRUE(writer.write_rows(s.data(), 1));
    EXPECT_FALSE(writer.next_page(3, 2, "d"));
    writer.abandon();
}

}  // namespace
