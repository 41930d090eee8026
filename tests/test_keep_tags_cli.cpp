// --keep-tags from the command line: the fields of each group carried from
// the input to the output (read back by libtiff and by tifffile's GeoTIFF
// reader), malformed ones dropped and said by -k, --check and --json, the
// strict and the lenient reader alike, at any -j; without the option every
// output as it was.
#include <gtest/gtest.h>

#include <tiffio.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/black_box.h"
#include "support/checks.h"
#include "support/kept_fields.h"
#include "support/tiff_builder.h"
#include "support/tiff_io.h"

namespace {

using namespace tiff_test;
using korvint::KeptField;

class KeepTags : public BlackBox {};

const Samples kSamples{1, 2, 3, 4};

// The 2 x 2 image of kSamples, for fields of a test's own making.
TiffBuilder two_by_two() {
    GrayImage g;
    g.width = 2;
    g.height = 2;
    g.strips = {Bytes{1, 2, 3, 4}};
    return gray_image(Order::little, g);
}

std::vector<KeptField> only(const std::vector<KeptField>& fields, korvint::TagGroups groups) {
    std::vector<KeptField> kept;
    for (const KeptField& f : fields)
        if (korvint::kept_tag_rule(f.tag)->group & groups) kept.push_back(f);
    return kept;
}

// Each group alone, some together and all: exactly its fields reach the
// output, with their types and values, from either byte order, and the
// samples are those of the input.
TEST_F(KeepTags, EachGroupKeepsItsFields) {
    const std::vector<KeptField> all = every_field();
    put("le.tif", image_with_fields(Order::little, all));
    put("be.tif", image_with_fields(Order::big, all));
    const struct {
        const char* option;
        korvint::TagGroups groups;
    } cases[] = {
        {"--keep-tags=resolution", korvint::kResolutionGroup},
        {"--keep-tags=time", korvint::kTimeGroup},
        {"--keep-tags=source", korvint::kSourceGroup},
        {"--keep-tags=geo", korvint::kGeoGroup},
        {"--keep-tags=time,geo", korvint::kTimeGroup | korvint::kGeoGroup},
        {"--keep-tags=all", korvint::kAllGroups},
        {"--keep-tags=source,resolution,time,geo", korvint::kAllGroups},
    };
    for (const auto& c : cases) {
        const ProcessResult r = run({c.option, "--images", "le.tif", "be.tif"});
        EXPECT_EQ(r.exit_status, 0) << c.option << r.err;
        EXPECT_EQ(r.out, announced({"le.tif", "be.tif"})) << c.option;
        EXPECT_EQ(r.err, "") << c.option;
        for (const char* name : {"le.tif", "be.tif"}) {
            expect_output(hex(name), 2, 2, kSamples);
            expect_kept_fields(hex(name), only(all, c.groups), std::string(c.option) + " " + name);
        }
    }
    // A BigTIFF output holds them alike.
    const ProcessResult big = run({"--keep-tags=all", "--bigtiff=always", "--images", "be.tif"});
    EXPECT_EQ(big.exit_status, 0) << big.err;
    expect_output(hex("be.tif"), 2, 2, kSamples, "convert image", true);
    expect_kept_fields(hex("be.tif"), all, "BigTIFF be.tif");
}

// Without the option an input's fields change nothing: its output is byte
// for byte that of the same image without them; with it, an input without
// such fields gives that same output too.
TEST_F(KeepTags, WithoutTheOptionOrTheFieldsOutputsAreAsBefore) {
    put("bare.tif", image_with_fields(Order::little, {}));
    put("fields.tif", image_with_fields(Order::little, every_field()));
    ASSERT_EQ(run({"--images", "bare.tif"}).exit_status, 0);
    const Bytes bare = read_file(hex("bare.tif"));
    ASSERT_EQ(run({"--images", "fields.tif"}).exit_status, 0);
    EXPECT_EQ(read_file(hex("fields.tif")), bare);
    const ProcessResult json = run({"--json", "--images", "fields.tif"});
    EXPECT_EQ(json.out.find("\"kept\""), std::string::npos) << json.out;
    EXPECT_EQ(json.out.find("\"dropped\""), std::string::npos) << json.out;
    ASSERT_EQ(run({"--keep-tags=all", "--images", "bare.tif"}).exit_status, 0);
    EXPECT_EQ(read_file(hex("bare.tif")), bare);
}

// A malformed field is dropped and the image converted: -k and --check say
// which and why after the image's line, --json lists it, the run succeeds,
// and the output holds the fields that were sound. Lines in list order at
// any -j.
TEST_F(KeepTags, MalformedFieldsAreDroppedAndSaid) {
    TiffBuilder b = two_by_two();
    b.add_raw(282, 3, 1, {44, 1});                                  // SHORT, not RATIONAL
    b.add_raw(283, 5, 1, {44, 1, 0, 0, 1, 0, 0, 0});                // sound, but alone now
    b.add_ascii(305, "scan 2.1");                                   // sound
    b.add_raw(306, 2, 5, {'2', '0', '2', '4', 0});                  // ASCII[5]
    b.add_at(33922, 12, 6, 4000);                                   // beyond the end
    b.add_raw(34735, 3, 4, {1, 0, 1, 0, 0, 0, 0, 0});              // sound
    put("bad.tif", b.bytes());
    const std::string size = std::to_string(b.bytes().size());
    put("good.tif", image_with_fields(Order::big, every_field()));
    const std::string said =
        "korvint: bad.tif: XResolution not kept (SHORT[1], not RATIONAL[1])\n"
        "korvint: bad.tif: YResolution not kept (without XResolution)\n"
        "korvint: bad.tif: DateTime not kept (ASCII[5], not ASCII[20])\n"
        "korvint: bad.tif: ModelTiepoint not kept (its 48 bytes at offset 4000 lie beyond the file's end at " +
        size + ")\n";
    for (const char* jobs : {"-j1", "-j4"}) {
        const ProcessResult plain = run({jobs, "--keep-tags=all", "--images", "bad.tif", "good.tif"});
        EXPECT_EQ(plain.exit_status, 0) << plain.err;
        EXPECT_EQ(plain.err, "") << jobs;  // said only under -k and --check
        expect_output(hex("bad.tif"), 2, 2, kSamples);
        expect_kept_fields(hex("bad.tif"), {text(305, "scan 2.1"), shorts(34735, {1, 1, 0, 0})}, "bad.tif");
        expect_kept_fields(hex("good.tif"), every_field(), "good.tif");

        const ProcessResult k = run({jobs, "-k", "--keep-tags=all", "--images", "bad.tif", "good.tif"});
        EXPECT_EQ(k.exit_status, 0) << k.err;
        EXPECT_EQ(k.out, announced({"bad.tif", "good.tif"}));
        EXPECT_EQ(k.err, said + "korvint: 2 converted, 0 rejected, 0 not written\n") << jobs;

        const ProcessResult check = run({jobs, "--check", "--keep-tags=all", "--images", "bad.tif", "good.tif"});
        EXPECT_EQ(check.exit_status, 0) << check.err;
        EXPECT_EQ(check.out, "bad.tif : ok 2 x 2, 8 bits, uncompressed\ngood.tif : ok 2 x 2, 8 bits, uncompressed\n");
        EXPECT_EQ(check.err, said + "korvint: 2 ok, 0 rejected, 0 not writable\n") << jobs;

        // Only the groups asked for are looked at.
        const ProcessResult source = run({jobs, "-k", "--keep-tags=source", "--images", "bad.tif"});
        EXPECT_EQ(source.err, "korvint: 1 converted, 0 rejected, 0 not written\n") << jobs;

        const ProcessResult json = run({jobs, "--json", "--keep-tags=all", "--images", "bad.tif", "good.tif", "none.tif"});
        EXPECT_EQ(json.exit_status, 1);
        const std::string bad_json =
            "\"kept\":[\"Software\",\"GeoKeyDirectory\"],\"dropped\":["
            "{\"tag\":\"XResolution\",\"reason\":\"SHORT[1], not RATIONAL[1]\"},"
            "{\"tag\":\"YResolution\",\"reason\":\"without XResolution\"},"
            "{\"tag\":\"DateTime\",\"reason\":\"ASCII[5], not ASCII[20]\"},"
            "{\"tag\":\"ModelTiepoint\",\"reason\":\"its 48 bytes at offset 4000 lie beyond the file's end at " +
            size + "\"}]";
        const std::string good_json =
            "\"kept\":[\"Make\",\"Model\",\"XResolution\",\"YResolution\",\"ResolutionUnit\",\"Software\","
            "\"DateTime\",\"HostComputer\",\"Copyright\",\"ModelPixelScale\",\"ModelTiepoint\","
            "\"ModelTransformation\",\"GeoKeyDirectory\",\"GeoDoubleParams\",\"GeoAsciiParams\"],\"dropped\":[]";
        const std::size_t first = json.out.find(bad_json);
        const std::size_t second = json.out.find(good_json);
        const std::size_t third = json.out.find("\"kept\":null,\"dropped\":null");  // none.tif: not read
        EXPECT_NE(first, std::string::npos) << json.out;
        EXPECT_NE(second, std::string::npos) << json.out;
        EXPECT_NE(third, std::string::npos) << json.out;
        EXPECT_TRUE(first < second && second < third) << json.out;
    }
}

// With --pages=all each page keeps its own fields, and a later page's
// dropped field is said with its page; the output's size, counted before
// writing, holds them all.
TEST_F(KeepTags, EveryPageKeepsItsOwnFields) {
    put("p1.tif", image_with_fields(Order::little, {rational(282, 300, 1), rational(283, 300, 1), text(305, "one")}));
    TiffBuilder b = two_by_two();
    b.add_raw(282, 5, 1, {88, 2, 0, 0, 1, 0, 0, 0});  // 600
    b.add_raw(283, 5, 1, {88, 2, 0, 0, 1, 0, 0, 0});
    b.add_raw(306, 2, 5, {'2', '0', '2', '4', 0});  // ASCII[5]
    put("p2.tif", b.bytes());
    ASSERT_EQ(tiffcp({path("p1.tif"), path("p2.tif"), path("stack.tif")}).exit_status, 0);
    for (const char* jobs : {"-j1", "-j4"}) {
        const ProcessResult r = run({jobs, "-k", "--pages=all", "--keep-tags=all", "--images", "stack.tif"});
        EXPECT_EQ(r.exit_status, 0) << r.err;
        EXPECT_EQ(r.err,
                  "korvint: stack.tif: DateTime not kept (page 2: ASCII[5], not ASCII[20])\n"
                  "korvint: 1 converted, 0 rejected, 0 not written\n")
            << jobs;
        expect_kept_fields(hex("stack.tif"), {rational(282, 300, 1), rational(283, 300, 1), text(305, "one")},
                           "page 1", 0);
        expect_kept_fields(hex("stack.tif"), {rational(282, 600, 1), rational(283, 600, 1)}, "page 2", 1);
        const ProcessResult check = run({jobs, "--check", "--pages=all", "--keep-tags=all", "--bigtiff=auto",
                                         "--images", "stack.tif"});
        EXPECT_EQ(check.exit_status, 0) << check.err;
    }
    // Without the option the stack's pages keep nothing.
    ASSERT_EQ(run({"--pages=all", "--images", "stack.tif"}).exit_status, 0);
    expect_kept_fields(hex("stack.tif"), {}, "page 2 without the option", 1);
}

// Under --lenient, an image libtiff reads (here one of separate planes)
// keeps what libtiff read of each field, the counts held to the same rules:
// a field libtiff converts (a SHORT resolution to its RATIONAL) is kept,
// a wrong count dropped and said.
TEST_F(KeepTags, LenientImagesKeepWhatLibtiffReads) {
    TiffBuilder b = two_by_two();
    b.set(kPlanarConfig, kShort, {2});
    b.add_raw(282, 3, 1, {44, 1});
    b.add_raw(283, 5, 1, {44, 1, 0, 0, 1, 0, 0, 0});
    b.add_ascii(305, "scan 2.1");
    b.add_raw(306, 2, 5, {'2', '0', '2', '4', 0});
    b.add_raw(33550, 12, 2, Bytes(16, 0));
    b.add_raw(34735, 3, 6, Bytes(12, 0));
    b.add_raw(34737, 2, 3, {'a', 'b', 0});
    put("planes.tif", b.bytes());
    const ProcessResult strict = run({"-k", "--keep-tags=all", "--images", "planes.tif"});
    EXPECT_EQ(strict.exit_status, 1);
    const ProcessResult r = run({"--lenient", "-k", "--keep-tags=all", "--images", "planes.tif"});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.out, announced({"planes.tif"}));
    EXPECT_EQ(r.err,
              "korvint: planes.tif: DateTime not kept (ASCII[5], not ASCII[20])\n"
              "korvint: planes.tif: ModelPixelScale not kept (DOUBLE[2], not DOUBLE[3])\n"
              "korvint: planes.tif: GeoKeyDirectory not kept (SHORT[6], not SHORT[a multiple of 4])\n"
              "korvint: 1 converted (1 through libtiff), 0 rejected, 0 not written\n");
    expect_output(hex("planes.tif"), 2, 2, kSamples);
    expect_kept_fields(hex("planes.tif"),
                       {rational(282, 300, 1), rational(283, 300, 1), text(305, "scan 2.1"), text(34737, "ab")},
                       "planes.tif");
    const ProcessResult json = run({"--lenient", "--json", "--keep-tags=geo", "--images", "planes.tif"});
    EXPECT_NE(json.out.find("\"kept\":[\"GeoAsciiParams\"],\"dropped\":[{\"tag\":\"ModelPixelScale\""), std::string::npos)
        << json.out;
}

// A value that is no group, or no value at all: one line naming it, the
// usage line, status 1, nothing converted.
TEST_F(KeepTags, BadGroupIsAUsageError) {
    put("a.tif", image_with_fields(Order::little, every_field()));
    const std::string expected = " (a comma-separated list of resolution, time, source, geo, all)\n";
    for (const char* value : {"bogus", "", "geo,", ",geo", "geo,,time", "GEO", "geo time", "resolutions"}) {
        const ProcessResult r = run({std::string("--keep-tags=") + value, "--images", "a.tif"});
        EXPECT_EQ(r.exit_status, 1) << value;
        EXPECT_EQ(r.out, "") << value;
        EXPECT_EQ(r.err, std::string("korvint: invalid value for --keep-tags: '") + value + "'" + expected +
                             "usage : korvint inputfile \nTry 'korvint --help' for more information.\n")
            << value;
    }
    const ProcessResult last = run({"--keep-tags"});
    EXPECT_EQ(last.exit_status, 1);
    EXPECT_EQ(last.err.substr(0, last.err.find('\n')), "korvint: option '--keep-tags' requires an argument");
    EXPECT_EQ(hex_entries(), Names{});
}

// --help lists it with its groups.
TEST_F(KeepTags, HelpNamesTheGroups) {
    const ProcessResult r = run({"--help"});
    EXPECT_NE(r.out.find("      --keep-tags=GROUP[,GROUP...]  copy these fields of each input to its output:\n"
                         "                        resolution, time, source, geo, or all of them\n"),
              std::string::npos)
        << r.out;
}

// What a GIS user and a microscopist see: an image written by tifffile with
// its pixel size in centimetres (0.1 um pixels), date, instrument and
// GeoTIFF georeferencing, read back from the output by tifffile (each
// field's type, count and values; the GeoTIFF keys as its GeoTIFF reader
// decodes them). The same from a Deflate input through --lenient.
TEST_F(KeepTags, TifffileReadsTheKeptFieldsAndGeoreferencing) {
    if (run_process({"/usr/bin/python3", "-c", "import tifffile"}).exit_status != 0)
        GTEST_SKIP() << "tifffile cannot be imported by /usr/bin/python3 (python3-tifffile)";
    const std::string make =
        "import sys, numpy, tifffile\n"
        "a = numpy.arange(12, dtype=numpy.uint16).reshape(3, 4) * 1000\n"
        "tifffile.imwrite(sys.argv[1], a, compression=sys.argv[2] if len(sys.argv) > 2 else None,\n"
        "    resolution=(100000, 100000), resolutionunit='CENTIMETER', datetime='2024:01:02 03:04:05',\n"
        "    software='scan 2.1', metadata=None,\n"
        "    extratags=[(271, 's', 0, 'Make Co', True), (272, 's', 0, 'M-1', True), (316, 's', 0, 'host-a', True),\n"
        "               (33432, 's', 0, '(c) the lab', True), (33550, 'd', 3, (0.5, 0.5, 0.0), True),\n"
        "               (33922, 'd', 6, (0, 0, 0, 350807.4, 5316081.3, 0), True),\n"
        "               (34735, 'H', 16, (1, 1, 0, 3, 1024, 0, 1, 2, 1025, 0, 1, 1, 2048, 0, 1, 4326), True),\n"
        "               (34736, 'd', 1, (6378137.0,), True), (34737, 's', 0, 'WGS 84|', True)])\n";
    const std::string read =
        "import sys, tifffile\n"
        "with tifffile.TiffFile(sys.argv[1]) as t:\n"
        "    p = t.pages[0]\n"
        "    for tag in sorted(p.tags.values(), key=lambda x: x.code):\n"
        "        if tag.code in (271, 272, 282, 283, 296, 305, 306, 315, 316, 33432, 33550, 33922, 34264, 34735,\n"
        "                        34736, 34737):\n"
        "            v = tag.value\n"
        "            print(tag.code, int(tag.dtype), tag.count, v if isinstance(v, (str, tuple)) else int(v))\n"
        "    g = t.geotiff_metadata or {}\n"
        "    for k in ('GTModelTypeGeoKey', 'GTRasterTypeGeoKey', 'GeographicTypeGeoKey', 'ModelPixelScale',\n"
        "              'ModelTiepoint'):\n"
        "        v = g.get(k)\n"
        "        print(k, int(v) if hasattr(v, 'value') else v)\n"
        "    print(p.asarray().tolist())\n";
    const auto python = [&](const std::string& script, std::vector<std::string> args) {
        args.insert(args.begin(), {"/usr/bin/python3", "-c", script});
        return run_process(args, dir_.path());
    };
    ASSERT_EQ(python(make, {"in.tif"}).exit_status, 0);
    ASSERT_EQ(python(make, {"deflate.tif", "zlib"}).exit_status, 0);
    const ProcessResult r = run({"--lenient", "--keep-tags=all", "--images", "in.tif", "deflate.tif"});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    const std::string expected =
        "271 2 8 Make Co\n"
        "272 2 4 M-1\n"
        "282 5 1 (100000, 1)\n"
        "283 5 1 (100000, 1)\n"
        "296 3 1 3\n"
        "305 2 9 scan 2.1\n"
        "306 2 20 2024:01:02 03:04:05\n"
        "315 2 7 RQ-aVK\n"
        "316 2 7 host-a\n"
        "33432 2 12 (c) the lab\n"
        "33550 12 3 (0.5, 0.5, 0.0)\n"
        "33922 12 6 (0.0, 0.0, 0.0, 350807.4, 5316081.3, 0.0)\n"
        "34735 3 16 (1, 1, 0, 3, 1024, 0, 1, 2, 1025, 0, 1, 1, 2048, 0, 1, 4326)\n"
        "34736 12 1 (6378137.0,)\n"
        "34737 2 8 WGS 84|\n"
        "GTModelTypeGeoKey 2\n"
        "GTRasterTypeGeoKey 1\n"
        "GeographicTypeGeoKey 4326\n"
        "ModelPixelScale [0.5, 0.5, 0.0]\n"
        "ModelTiepoint [0.0, 0.0, 0.0, 350807.4, 5316081.3, 0.0]\n"
        "[[0, 1000, 2000, 3000], [4000, 5000, 6000, 7000], [8000, 9000, 10000, 11000]]\n";
    for (const char* name : {"in.tif", "deflate.tif"}) {
        const ProcessResult back = python(read, {hex(name)});
        EXPECT_EQ(back.exit_status, 0) << back.err;
        EXPECT_EQ(back.out, expected) << name;
    }
    // tiffinfo, libtiff's own lister, names the GeoTIFF fields too.
    const ProcessResult info = run_process({"/usr/bin/tiffinfo", hex("in.tif")});
    EXPECT_NE(info.out.find("Resolution: 100000, 100000 pixels/cm"), std::string::npos) << info.out;
    EXPECT_NE(info.out.find("Tag 33550: 0.500000,0.500000,0.000000"), std::string::npos) << info.out;
    EXPECT_NE(info.out.find("Tag 34737: WGS 84|"), std::string::npos) << info.out;
}

}  // namespace
