// --scale from the outside: every depth's values mapped to the full 16-bit
// range in the outputs, whatever the byte order, compression, differencing,
// reader (strict, libtiff), number of jobs or readers per image; the lines
// and the reports as without it, but for --json's "scale". Every output is
// read back with libtiff.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/black_box.h"
#include "support/checks.h"
#include "support/layout.h"

namespace {

using namespace tiff_test;

constexpr std::uint16_t kLzw = 5;
constexpr std::uint16_t kPackBits = 32773;

class Scale : public BlackBox {};

struct Made {
    std::string name;
    Layout layout;
    Samples samples;
};

// Every depth from 0 to 16 in both byte orders, each uncompressed, LZW
// with differencing, and PackBits with fill order 2.
std::vector<Made> every_depth() {
    std::vector<Made> made;
    std::uint32_t seed = 1;
    for (std::uint16_t bits = 0; bits <= 16; ++bits)
        for (Order order : {Order::little, Order::big})
            for (std::uint32_t kind = 0; kind < 3; ++kind) {
                const std::uint16_t compression = kind == 0 ? 1 : kind == 1 ? kLzw : kPackBits;
                const std::uint16_t predictor = kind == 1 ? 2 : 1;
                const std::uint16_t fill = kind == 2 ? 2 : 1;
                Layout l{37 + kind, 11, bits, order, fill, predictor, 4, compression};
                const std::uint16_t mask = static_cast<std::uint16_t>(bits == 0 ? 0 : (1u << bits) - 1);
                Samples s = pattern(std::size_t{l.width} * l.height, seed++, mask);
                s[0] = mask;  // the largest value, and the smallest
                s[1] = 0;
                made.push_back({"d" + std::to_string(bits) + order_name(order) + "c" + std::to_string(compression) +
                                    ".tif",
                                l, s});
            }
    return made;
}

TEST_F(Scale, EveryDepthIsMappedToTheFullRange) {
    const std::vector<Made> made = every_depth();
    std::string names;
    Names listed;
    for (const Made& m : made) {
        put(m.name, layout_image(m.samples, m.layout).bytes());
        names += m.name + "\n";
        listed.push_back(m.name);
    }
    list(names);
    for (const char* jobs : {"-j1", "-j4"}) {
        SCOPED_TRACE(jobs);
        const ProcessResult r = run({jobs, "--scale=bits", "list"});
        ASSERT_EQ(r.exit_status, 0) << r.err;
        EXPECT_EQ(r.out, announced(listed));
        EXPECT_EQ(r.err, "");
        for (const Made& m : made) {
            SCOPED_TRACE(m.name);
            expect_output(hex(m.name), m.layout.width, m.layout.height, full_range(m.samples, m.layout.bits));
        }
    }
    // Without the option, or with none, the values as stored, byte for byte
    // the same outputs.
    ASSERT_EQ(run({"list"}).exit_status, 0);
    std::vector<Bytes> plain;
    for (const Made& m : made) {
        expect_output(hex(m.name), m.layout.width, m.layout.height, m.samples);
        plain.push_back(read_file(hex(m.name)));
    }
    const ProcessResult none = run({"--scale=none", "list"});
    ASSERT_EQ(none.exit_status, 0);
    EXPECT_EQ(none.out, announced(listed));
    for (std::size_t i = 0; i < made.size(); ++i) EXPECT_TRUE(read_file(hex(made[i].name)) == plain[i]) << made[i].name;
}

// --check decodes with the mapping and says what it says without; --json
// adds "scale" to each object: bits where the values were mapped, none for
// a 0-bit image, null where there is no image. Without the option no object
// has it.
TEST_F(Scale, CheckAndJson) {
    put("a.tif", layout_image(pattern(60, 3, 0xFFF), Layout{12, 5, 12, Order::big, 1, 2, 2, kLzw}).bytes());
    put("z.tif", layout_image(Samples(6, 0), Layout{3, 2, 0, Order::little}).bytes());
    put("bad.tif", Bytes{'n', 'o', 't', ' ', 't', 'i', 'f', 'f'});
    list("a.tif z.tif bad.tif\n");

    const ProcessResult plain = run({"--check", "list"});
    const ProcessResult scaled = run({"--check", "--scale=bits", "list"});
    EXPECT_EQ(scaled.exit_status, plain.exit_status);
    EXPECT_EQ(scaled.out, plain.out);
    EXPECT_EQ(scaled.err, plain.err);
    EXPECT_NE(scaled.out.find("a.tif : ok 12 x 5, 12 bits, LZW\n"), std::string::npos) << scaled.out;
    EXPECT_EQ(hex_entries(), Names{});

    const ProcessResult json = run({"-k", "--json", "--scale=bits", "list"});
    EXPECT_EQ(json.exit_status, 1);
    const std::vector<std::pair<std::string, std::string>> wants{
        {"\"name\":\"a.tif\"", ",\"bits\":12,\"compression\":\"LZW\",\"scale\":\"bits\",\"pages\":1,"},
        {"\"name\":\"z.tif\"", ",\"bits\":0,\"compression\":\"uncompressed\",\"scale\":\"none\",\"pages\":1,"},
        {"\"name\":\"bad.tif\"", ",\"bits\":null,\"compression\":null,\"scale\":null,\"pages\":null,"},
    };
    std::size_t at = 0;
    for (const auto& [name, fields] : wants) {
        const std::size_t end = json.out.find('\n', at);
        ASSERT_NE(end, std::string::npos) << json.out;
        const std::string line = json.out.substr(at, end - at);
        EXPECT_NE(line.find(name), std::string::npos) << line;
        EXPECT_NE(line.find(fields), std::string::npos) << line;
        at = end + 1;
    }
    EXPECT_EQ(json.out.substr(at, 15), "{\"summary\":true");
    expect_output(hex("a.tif"), 12, 5, full_range(pattern(60, 3, 0xFFF), 12));
    expect_output(hex("z.tif"), 3, 2, Samples(6, 0));

    const ProcessResult unscaled = run({"-k", "--json", "list"});
    EXPECT_EQ(unscaled.out.find("\"scale\""), std::string::npos) << unscaled.out;
}

// Through libtiff the same rule by the source's own bits: Deflate strips
// (with differencing at 8 and 16 bits) and tiles, made by tiffcp, mapped
// from what libtiff decodes.
TEST_F(Scale, LenientMapsBySourceBits) {
    struct Case {
        int bits;
        std::vector<std::string> tiffcp;
    };
    const std::vector<Case> cases{
        {1, {"-c", "zip"}},
        {4, {"-c", "zip", "-t", "-w", "16", "-l", "16"}},
        {8, {"-c", "zip:2"}},
        {12, {"-c", "zip"}},
        {16, {"-c", "zip:2", "-B"}},
        {16, {"-c", "zip", "-t", "-w", "32", "-l", "16", "-L"}},
    };
    std::string names;
    Names listed;
    std::vector<Samples> want;
    const std::uint32_t w = 67, h = 45;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        const std::uint16_t mask = static_cast<std::uint16_t>(c.bits == 16 ? 0xFFFF : (1u << c.bits) - 1);
        Samples s = pattern(std::size_t{w} * h, 40 + static_cast<std::uint32_t>(i), mask);
        s[0] = mask;
        const std::string plain = "plain" + std::to_string(i) + ".tif", made = "made" + std::to_string(i) + ".tif";
        put(plain, layout_image(s, Layout{w, h, static_cast<std::uint16_t>(c.bits), Order::little, 1, 1, 7}).bytes());
        std::vector<std::string> args = c.tiffcp;
        args.push_back(path(plain));
        args.push_back(path(made));
        const ProcessResult r = tiffcp(args);
        ASSERT_EQ(r.exit_status, 0) << r.err;
        names += made + "\n";
        listed.push_back(made);
        want.push_back(full_range(s, c.bits));
    }
    list(names);
    for (const char* jobs : {"-j1", "-j3"}) {
        SCOPED_TRACE(jobs);
        const ProcessResult r = run({jobs, "--lenient", "--scale=bits", "list"});
        ASSERT_EQ(r.exit_status, 0) << r.err;
        EXPECT_EQ(r.out, announced(listed));
        for (std::size_t i = 0; i < cases.size(); ++i) expect_output(hex(listed[i]), w, h, want[i]);
    }
}

// An image large enough to be decoded by two readers at -j2 (half of its
// strips each): both map its values, through the strict reader (12-bit
// strips, and 8-bit LZW with differencing) and through libtiff (Deflate).
TEST_F(Scale, LargeImagesOnTwoReaders) {
    const std::uint32_t w = 2100, h = 2000;
    const Samples s12 = pattern(std::size_t{w} * h, 12, 0xFFF);
    const Samples s8 = pattern(std::size_t{w} * h, 8, 0xFF);
    put("w12.tif", layout_image(s12, Layout{w, h, 12, Order::big, 1, 1, 16}).bytes());
    put("w8.tif", layout_image(s8, Layout{w, h, 8, Order::little, 1, 2, 16, kLzw}).bytes());
    ASSERT_EQ(tiffcp({"-c", "zip", "-r", "16", path("w8.tif"), path("w8-zip.tif")}).exit_status, 0);
    for (const char* name : {"w12.tif", "w8.tif", "w8-zip.tif"}) {
        SCOPED_TRACE(name);
        list(std::string(name) + "\n");
        const ProcessResult r = run({"-j2", "--lenient", "--scale=bits", "list"});
        ASSERT_EQ(r.exit_status, 0) << r.err;
        EXPECT_EQ(r.out, announced({name}));
        expect_output(hex(name), w, h, full_range(name == std::string("w12.tif") ? s12 : s8, name[1] == '1' ? 12 : 8));
    }
}

}  // namespace
