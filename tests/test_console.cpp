// What a person at the terminal and a script see beyond the progress lines:
// a TIFF given as the list, names on the command line (--images), JSON
// reports (--json) and the live status line (--progress), the last one in a
// real pseudo-terminal.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/black_box.h"
#include "support/checks.h"

namespace {

namespace fs = std::filesystem;
using namespace tiff_test;

class Console : public BlackBox {};

// ---- A TIFF image where the list belongs -----------------------------------

TEST_F(Console, TiffGivenAsTheListIsRefusedInOneLine) {
    const std::string tail = ": is a TIFF image, not a list of names (to convert images named on the command line, "
                             "use --images)\n";
    put("a.tif", image(2, 1, 8, {1, 2}));
    put("b.tif", image(2, 1, 8, {3, 4}, Order::big));
    put("big.tif", Bytes{'I', 'I', 43, 0, 8, 0, 0, 0});
    put("bigmm.tif", Bytes{'M', 'M', 0, 43});
    // korvint *.tif, with and without -k, and -0: the first image is the
    // list, and nothing is converted.
    struct Case {
        std::vector<std::string> args;
        std::string list;
    };
    for (const Case& c : {Case{{"a.tif", "b.tif"}, "a.tif"}, Case{{"-k", "b.tif", "a.tif"}, "b.tif"},
                          Case{{"-0", "-k", "big.tif"}, "big.tif"}, Case{{"-k", "bigmm.tif"}, "bigmm.tif"}}) {
        const ProcessResult r = run(c.args);
        EXPECT_EQ(r.exit_status, 1) << c.list;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "korvint: " + c.list + tail);
    }
    // From standard input too.
    const Bytes bytes = read_file(path("a.tif"));
    RunOptions piped;
    piped.stdin_data = std::string(bytes.begin(), bytes.end());
    EXPECT_EQ(run({"-k", "-"}, piped).err, "korvint: -" + tail);
    EXPECT_EQ(hex_entries(), Names{});
    // A list whose first name merely starts like a header is a list.
    list("II*x.tif\n");
    put("II*x.tif", image(1, 1, 8, {7}));
    EXPECT_EQ(run().out, announced({"II*x.tif"}));
}

// ---- --images ----------------------------------------------------------------

// A few thousand names on the command line behave as the same list in a
// file: order, -j, -k, --failed, --part and -u alike.
TEST_F(Console, ImagesNamedOnTheCommandLine) {
    Names names;
    for (int i = 0; i < 3000; ++i) {
        std::string name = "d" + std::to_string(i % 7) + "/i" + std::to_string(i) + ".tif";
        names.push_back(name);
        put(name, image(1, 1, 8, {static_cast<std::uint16_t>(i & 0xFF)}));
        if (i % 7 == 0) fs::create_directories(hex("d" + std::to_string(i % 7)));
    }
    std::string text;
    for (const std::string& n : names) text += n + "\n";
    list(text);
    std::vector<std::string> args{"-k", "--mkdir", "-j4", "--images"};
    args.insert(args.end(), names.begin(), names.end());
    const ProcessResult r = run(args);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.out, announced(names));
    EXPECT_EQ(r.err, "korvint: 3000 converted, 0 rejected, 0 not written\n");
    for (int i : {0, 1, 1234, 2999}) expect_output(hex(names[i]), 1, 1, {static_cast<std::uint16_t>(i & 0xFF)});

    // The same as the list file, for a part, with failures and -u (hex/d3
    // is missing before each run, for -u to convert it again).
    put("bad.tif", Bytes{'x', 'y', 'z', 'w'});
    names.insert(names.begin() + 10, "bad.tif");
    names.insert(names.begin(), "bad.tif");
    text.clear();
    for (const std::string& n : names) text += n + "\n";
    list(text);
    for (const std::vector<std::string>& extra :
         {std::vector<std::string>{"--part=1/3", "-j1"}, {"-u", "-j4"}, {"-u", "-j4", "--part=2/3", "--json"}}) {
        std::vector<std::string> from_list{"-k", "--mkdir", "--failed=failed"};
        from_list.insert(from_list.end(), extra.begin(), extra.end());
        std::vector<std::string> from_args = from_list;
        from_list.push_back("list");
        from_args.push_back("--images");
        from_args.insert(from_args.end(), names.begin(), names.end());
        fs::remove_all(path("hex/d3"));
        const ProcessResult by_list = run(from_list);
        const Bytes failed_by_list = read_file(path("failed"));
        fs::remove_all(path("hex/d3"));
        const ProcessResult by_args = run(from_args);
        const std::string label = ::testing::PrintToString(extra);
        EXPECT_EQ(by_args.exit_status, by_list.exit_status) << label;
        EXPECT_EQ(by_args.out.size(), by_list.out.size()) << label;
        // (JSON lines hold times, which differ.)
        if (extra.back() != "--json") {
            EXPECT_EQ(by_args.out, by_list.out) << label;
        }
        EXPECT_EQ(by_args.err, by_list.err) << label;
        EXPECT_EQ(read_file(path("failed")), failed_by_list) << label;
    }
    // Without a part: both bad.tif lines, and only hex/d3 converted again.
    fs::remove_all(path("hex/d3"));
    std::vector<std::string> update{"-k", "-u", "--mkdir", "--images"};
    update.insert(update.end(), names.begin(), names.end());
    const ProcessResult again = run(update);
    Names d3;
    for (const std::string& n : names)
        if (n.rfind("d3/", 0) == 0) d3.push_back(n);
    EXPECT_EQ(again.out, announced(d3));
    EXPECT_EQ(again.err, "bad.tif : bad magic number.\nkorvint: bad.tif: not a TIFF file (header 78 79 7a 77)\n"
                         "bad.tif : bad magic number.\nkorvint: bad.tif: not a TIFF file (header 78 79 7a 77)\n"
                         "korvint: " + std::to_string(d3.size()) + " converted, 2 rejected, 0 not written, " +
                             std::to_string(3000 - d3.size()) + " up to date\n");
    expect_output(hex("d3/i3.tif"), 1, 1, {3});

    // Everything after --images is a name, options included.
    const ProcessResult dash = run({"-k", "--images", "d0/i0.tif", "-j2"});
    EXPECT_EQ(dash.out, announced({"d0/i0.tif"}));
    EXPECT_EQ(dash.err, "-j2 : file not found.\nkorvint: -j2: No such file or directory\n"
                        "korvint: 1 converted, 1 rejected, 0 not written\n");
}

}  // namespace
