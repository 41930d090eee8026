// Kept fields (--keep-tags) in the libraries: the groups' names, the strict
// reader's copy of each field from crafted directories (both byte orders,
// and every way a field can be malformed), and the writer's output read back
// through libtiff, its size the one computed before writing.
#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <filesystem>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include <korvint/kept_tags.h>
#include <korvint/lenient_reader.h>
#include <korvint/output_file.h>
#include <korvint/reader.h>
#include <korvint/tiff16_writer.h>

#include "support/kept_fields.h"
#include "support/tiff_builder.h"
#include "support/tiff_io.h"
#include "support/write_output.h"

namespace korvint {
// Failures show a field as its tag, type, count and bytes.
void PrintTo(const KeptField& f, std::ostream* os) {
    *os << "{" << f.tag << " " << tiff_type_name(f.type) << "[" << f.count << "]";
    for (std::uint8_t b : f.bytes) *os << " " << int(b);
    *os << "}";
}
void PrintTo(const DroppedField& f, std::ostream* os) { *os << "{" << f.tag << ": " << f.reason << "}"; }
}  // namespace korvint

namespace {

namespace fs = std::filesystem;
using namespace tiff_test;
using korvint::KeptField;

korvint::PageTags read_tags(const std::string& path, korvint::TagGroups groups) {
    korvint::ImageReader reader;
    reader.open(path.c_str());
    korvint::PageTags tags = reader.read_kept_tags(groups);
    // The image reads on as without them.
    reader.begin_rows();
    std::uint16_t rows[4] = {};
    reader.read_rows(rows, 2);
    EXPECT_EQ(std::vector<std::uint16_t>(rows, rows + 4), (std::vector<std::uint16_t>{1, 2, 3, 4})) << path;
    return tags;
}

std::vector<std::uint16_t> tags_of(const std::vector<KeptField>& fields) {
    std::vector<std::uint16_t> tags;
    for (const KeptField& f : fields) tags.push_back(f.tag);
    return tags;
}

TEST(KeptTags, GroupNames) {
    using korvint::parse_tag_groups;
    EXPECT_EQ(parse_tag_groups("resolution"), korvint::kResolutionGroup);
    EXPECT_EQ(parse_tag_groups("time"), korvint::kTimeGroup);
    EXPECT_EQ(parse_tag_groups("source"), korvint::kSourceGroup);
    EXPECT_EQ(parse_tag_groups("geo"), korvint::kGeoGroup);
    EXPECT_EQ(parse_tag_groups("all"), korvint::kAllGroups);
    EXPECT_EQ(parse_tag_groups("geo,time,geo"), korvint::kGeoGroup | korvint::kTimeGroup);
    for (const char* bad : {"", ",", "geo,", ",geo", "geo,,time", "Geo", "resolutions", "geo time", "none"})
        EXPECT_EQ(parse_tag_groups(bad), std::nullopt) << '"' << bad << '"';
    // Each group is what its fields say, and all is every one of them.
    std::vector<std::uint16_t> geo;
    for (const korvint::KeptTagRule& rule : korvint::kept_tag_rules())
        if (rule.group == korvint::kGeoGroup) geo.push_back(rule.tag);
    EXPECT_EQ(geo, (std::vector<std::uint16_t>{33550, 33922, 34264, 34735, 34736, 34737}));
}

// Every field of every group, in both byte orders, comes out with its
// values in host order; asking for some groups gives those alone.
TEST(KeptTags, StrictReaderCopiesEveryFieldOfTheGroupsAskedFor) {
    TempDir dir;
    const std::vector<KeptField> all = every_field();
    for (Order order : {Order::little, Order::big}) {
        const std::string path = dir.file(std::string("all_") + order_name(order) + ".tif");
        write_file(path, image_with_fields(order, all));
        const korvint::PageTags tags = read_tags(path, korvint::kAllGroups);
        EXPECT_EQ(tags.kept, all) << order_name(order);
        EXPECT_TRUE(tags.dropped.empty()) << order_name(order);
        for (korvint::TagGroups group : {korvint::kResolutionGroup, korvint::kTimeGroup, korvint::kSourceGroup,
                                         korvint::kGeoGroup, korvint::kGeoGroup | korvint::kTimeGroup}) {
            std::vector<KeptField> wanted;
            for (const KeptField& f : all)
                if (korvint::kept_tag_rule(f.tag)->group & group) wanted.push_back(f);
            EXPECT_EQ(read_tags(path, group).kept, wanted) << order_name(order) << " groups " << group;
        }
        EXPECT_TRUE(read_tags(path, 0).kept.empty());
    }
}

// A field the output cannot keep is dropped with why, and the image reads
// all the same; the fields around it are kept.
TEST(KeptTags, StrictReaderDropsMalformedFieldsAndSaysWhy) {
    TempDir dir;
    struct Case {
        const char* what;
        std::uint16_t tag, type;
        std::uint32_t count;
        Bytes values;                              // little-endian, as the file holds them
        std::optional<std::uint32_t> offset;       // the value field points here, no bytes written
        const char* reason;
    };
    const Case cases[] = {
        {"resolution of SHORT", 282, 3, 1, {44, 1}, {}, "SHORT[1], not RATIONAL[1]"},
        {"two resolutions", 283, 5, 2, Bytes(16, 1), {}, "RATIONAL[2], not RATIONAL[1]"},
        {"zero denominator", 282, 5, 1, {44, 1, 0, 0, 0, 0, 0, 0}, {}, "a zero denominator"},
        {"unit 0", 296, 3, 1, {0, 0}, {}, "value 0, not 1, 2 or 3"},
        {"unit 4", 296, 3, 1, {4, 0}, {}, "value 4, not 1, 2 or 3"},
        {"unit of LONG", 296, 4, 1, {2, 0, 0, 0}, {}, "LONG[1], not SHORT[1]"},
        {"DateTime short", 306, 2, 19, Bytes(19, '1'), {}, "ASCII[19], not ASCII[20]"},
        {"DateTime cut short by a zero", 306, 2, 20,
         {'2', '0', '2', '0', ':', '0', '1', ':', '0', '1', 0, '0', '0', ':', '0', '0', ':', '0', '0', 0}, {},
         "ASCII[11], not ASCII[20]"},
        {"Make of BYTE", 271, 1, 3, {'a', 'b', 0}, {}, "BYTE[3], not ASCII[1 or more]"},
        {"Model empty", 272, 2, 0, {}, {}, "ASCII[0], not ASCII[1 or more]"},
        {"pixel scale of 2", 33550, 12, 2, Bytes(16, 0), {}, "DOUBLE[2], not DOUBLE[3]"},
        {"pixel scale of FLOAT", 33550, 11, 3, Bytes(12, 0), {}, "FLOAT[3], not DOUBLE[3]"},
        {"tiepoint of 7", 33922, 12, 7, Bytes(56, 0), {}, "DOUBLE[7], not DOUBLE[a multiple of 6]"},
        {"key directory of 6", 34735, 3, 6, Bytes(12, 0), {}, "SHORT[6], not SHORT[a multiple of 4]"},
        {"transformation past the end", 34264, 12, 16, {}, 100000,
         "its 128 bytes at offset 100000 lie beyond the file's end at "},
        {"huge count past the end", 34736, 12, 0xFFFFFFFF, {}, 8,
         "its 34359738360 bytes at offset 8 lie beyond the file's end at "},
    };
    for (const Case& c : cases) {
        TiffBuilder b = two_by_two(Order::little);
        // Neighbours kept either side of the bad field.
        b.add_ascii(305, "scan");
        b.add_ascii(316, "host");
        if (c.offset) b.add_at(c.tag, c.type, c.count, *c.offset);
        else b.add_raw(c.tag, c.type, c.count, c.values);
        const std::string path = dir.file("bad.tif");
        const Bytes bytes = b.bytes();
        write_file(path, bytes);
        const korvint::PageTags tags = read_tags(path, korvint::kAllGroups);
        ASSERT_EQ(tags.dropped.size(), 1u) << c.what;
        EXPECT_EQ(tags.dropped[0].tag, c.tag) << c.what;
        std::string reason = c.reason;
        if (c.offset) reason += std::to_string(bytes.size());
        EXPECT_EQ(tags.dropped[0].reason, reason) << c.what;
        EXPECT_EQ(tags_of(tags.kept), (std::vector<std::uint16_t>{305, 316})) << c.what;
    }
}

// The first entry of a tag is the field, as for every other lookup; a text
// ends at its first zero (and one without its zero gets one); a directory
// the file cuts short keeps the entries it holds whole.
TEST(KeptTags, StrictReaderTakesTheFirstEntryAndTextsUpToTheirZero) {
    TempDir dir;
    TiffBuilder b = two_by_two(Order::big);
    b.add_raw(282, 5, 1, {0, 0, 0, 72, 0, 0, 0, 1});
    b.add_raw(282, 5, 1, {0, 0, 0, 96, 0, 0, 0, 1});
    b.add_raw(283, 5, 1, {0, 0, 0, 72, 0, 0, 0, 1});
    b.add_raw(271, 2, 6, {'a', 'b', 0, 'c', 'd', 0});
    b.add_raw(305, 2, 3, {'x', 'y', 'z'});
    const std::string path = dir.file("first.tif");
    write_file(path, b.bytes());
    const korvint::PageTags tags = read_tags(path, korvint::kAllGroups);
    EXPECT_EQ(tags.kept, (std::vector<KeptField>{text(271, "ab"), rational(282, 72, 1), rational(283, 72, 1),
                                                 text(305, "xyz")}));
    EXPECT_TRUE(tags.dropped.empty());
}

// TIFF writes the two resolutions together: one alone is not kept (nor one
// beside a malformed other), as it would come out beside a resolution of 0.
TEST(KeptTags, StrictReaderKeepsResolutionsInPairs) {
    TempDir dir;
    const std::string path = dir.file("one.tif");
    write_file(path, image_with_fields(Order::little, {rational(283, 300, 1), shorts(296, {2})}));
    korvint::PageTags tags = read_tags(path, korvint::kResolutionGroup);
    EXPECT_EQ(tags.kept, (std::vector<KeptField>{shorts(296, {2})}));
    EXPECT_EQ(tags.dropped, (std::vector<korvint::DroppedField>{{283, "without XResolution"}}));

    TiffBuilder b = two_by_two(Order::little);
    b.add_raw(282, 5, 1, {44, 1, 0, 0, 1, 0, 0, 0});
    b.add_raw(283, 4, 1, {44, 1, 0, 0});
    write_file(path, b.bytes());
    tags = read_tags(path, korvint::kAllGroups);
    EXPECT_TRUE(tags.kept.empty());
    EXPECT_EQ(tags.dropped, (std::vector<korvint::DroppedField>{{282, "without YResolution"},
                                                                {283, "LONG[1], not RATIONAL[1]"}}));
}

TEST(KeptTags, StrictReaderAsksInOrder) {
    TempDir dir;
    const std::string path = dir.file("a.tif");
    write_file(path, image_with_fields(Order::little, every_field()));
    korvint::ImageReader reader;
    EXPECT_THROW(reader.read_kept_tags(korvint::kAllGroups), std::logic_error);
    reader.open(path.c_str());
    reader.begin_rows();
    EXPECT_THROW(reader.read_kept_tags(korvint::kAllGroups), std::logic_error);
}

// libtiff holds a resolution as a float: the lenient reader gives it back
// as a ratio of the same value, the largest numerator for one past it
// (rather than a resolution of 0).
TEST(KeptTags, LenientReaderGivesResolutionsBackAsRatios) {
    TempDir dir;
    struct Case {
        std::uint32_t num, den;  // as the file holds it
        std::uint32_t kept_num, kept_den;
    } cases[] = {{300, 1, 300, 1}, {3, 2, 3, 2}, {4294967295u, 1, 4294967295u, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.num) + "/" + std::to_string(c.den));
        TiffBuilder b = two_by_two(Order::little);
        const std::vector<KeptField> fields{rational(282, c.num, c.den), rational(283, 1, 1)};
        for (const KeptField& f : fields) b.add_raw(f.tag, f.type, f.count, kept_field_bytes(f, Order::little));
        const std::string path = dir.file("res.tif");
        write_file(path, b.bytes());
        const korvint::platform::OpenedFile file = korvint::platform::open_regular_file(path.c_str());
        ASSERT_EQ(file.result, korvint::platform::OpenedFile::Result::opened);
        korvint::LenientReader reader;
        reader.look(file.handle, path.c_str());
        const korvint::PageTags tags = reader.read_kept_tags(korvint::kResolutionGroup);
        reader.close();
        korvint::platform::close_file(file.handle);
        EXPECT_EQ(tags.kept, (std::vector<KeptField>{rational(282, c.kept_num, c.kept_den), rational(283, 1, 1)}));
    }
}

// ---- the writer ---------------------------------------------------------

// Every group alone and all together, texts held in their entry or not, of
// odd and even lengths (the padding before the next value), arrays that a
// BigTIFF entry holds (8 bytes) and those it cannot: libtiff reads back each
// field with its type, count and values, and the size computed before
// writing is the size written, classic and BigTIFF alike.
TEST(KeptTags, WriterWritesEachFieldAndTheSizeIsKnownBefore) {
    TempDir dir;
    const std::string path = dir.file("out.tif");
    const std::vector<KeptField> all = every_field();
    const std::vector<std::vector<KeptField>> sets = {
        {rational(282, 300, 1), rational(283, 300, 1), shorts(296, {2})},
        {rational(282, 1, 3), rational(283, 2, 7), shorts(296, {3})},
        {text(306, "2024:01:02 03:04:05")},
        {text(271, "ab"), text(272, "odd"), text(305, "even"), text(316, "h"), text(33432, "")},
        {text(271, "Make Co"), text(33432, "(c) an odd text!")},
        {doubles(33550, {1, 1, 0}), doubles(33922, {0, 0, 0, 1, 2, 0}), shorts(34735, {1, 1, 0, 0}),
         doubles(34736, {6378137.0}), text(34737, "ab")},
        {doubles(34264, std::vector<double>(16, 0.125)), shorts(34735, {1, 1, 0, 1, 1024, 0, 1, 1}),
         text(34737, "WGS 84|")},
        all,
    };
    int n = 0;
    for (const std::vector<KeptField>& kept : sets) {
        ++n;
        for (bool big : {false, true}) {
            for (std::uint32_t width : {1u, 32768u}) {
                for (std::uint32_t height : {1u, 3u}) {
                    for (const char* description : {"abc", "convert image"}) {
                        const std::string what = "set " + std::to_string(n) + (big ? " BigTIFF " : " classic ") +
                                                 std::to_string(width) + " x " + std::to_string(height) + " \"" +
                                                 description + "\"";
                        const std::vector<std::uint16_t> s(std::size_t{width} * height, 7);
                        ASSERT_TRUE(write_output(path, width, height, 16, s.data(), description, big, kept)) << what;
                        const std::uint64_t size = big ? korvint::bigtiff_size(width, height, description, kept)
                                                       : korvint::classic_tiff_size(width, height, description, kept);
                        EXPECT_EQ(size, fs::file_size(path)) << what;
                        if (width == 1) expect_kept_fields(path, kept, what);
                    }
                }
            }
        }
    }
}

// Each page of a stack keeps its own fields, GeoTIFF ones on pages in a
// row and after a page without any (libtiff sets up its fields afresh for
// every directory): each read back on its page, and the size computed page
// by page is the size written, in both forms.
TEST(KeptTags, WriterKeepsEachPagesFieldsOnEveryPage) {
    const std::vector<KeptField> geo{doubles(33550, {1, 1, 0}), shorts(34735, {1, 1, 0, 0}), text(34737, "ab")};
    const std::vector<KeptField> other_geo{doubles(33922, {0, 0, 0, 1, 2, 0}), doubles(34736, {6378137.0})};
    const std::vector<KeptField> resolution{rational(282, 300, 1), rational(283, 300, 1), shorts(296, {2})};
    std::vector<KeptField> both = resolution;
    both.insert(both.end(), geo.begin(), geo.end());
    const std::vector<std::vector<KeptField>> pages{geo, other_geo, {}, both, resolution, geo};
    TempDir dir;
    for (const bool bigtiff : {false, true}) {
        SCOPED_TRACE(bigtiff ? "BigTIFF" : "classic");
        const std::string path = dir.file("stack.tif");
        korvint::Diagnostics diagnostics;
        korvint::OutputFile out;
        ASSERT_EQ(out.create(path), 0);
        korvint::Tiff16Writer writer;
        const std::vector<std::uint16_t> s(3 * 2, 7);
        std::uint64_t size = bigtiff ? korvint::kBigTiffHeaderBytes : korvint::kClassicHeaderBytes;
        for (std::size_t p = 0; p < pages.size(); ++p) {
            if (p == 0)
                ASSERT_TRUE(writer.open(out.handle(), path, 3, 2, 16, "d", diagnostics, bigtiff, pages[p]))
                    << diagnostics.text();
            else
                ASSERT_TRUE(writer.next_page(3, 2, "d", pages[p])) << "page " << p + 1 << ": " << diagnostics.text();
            ASSERT_TRUE(writer.write_rows(s.data(), 2));
            size = bigtiff ? korvint::bigtiff_page_end(size, 3, 2, 1, pages[p])
                           : korvint::classic_tiff_page_end(size, 3, 2, 1, pages[p]);
        }
        ASSERT_TRUE(writer.finish()) << diagnostics.text();
        ASSERT_TRUE(out.seal(false).ok);
        ASSERT_TRUE(out.place(false).placed);
        EXPECT_EQ(size, fs::file_size(path));
        for (std::size_t p = 0; p < pages.size(); ++p)
            expect_kept_fields(path, pages[p], "page " + std::to_string(p + 1), static_cast<std::uint16_t>(p));
    }
}

}  // namespace
