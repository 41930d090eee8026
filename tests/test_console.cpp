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

}  // namespace
