// One image at a time or several: every case is run at -j1 and at -j4 in
// fresh copies of the same working directory, and everything observable
// must be identical: stdout, stderr, the exit status and every file left
// in the directory, byte for byte. The cases also check what they must hold.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "support/black_box.h"
#include "support/checks.h"

namespace {

namespace fs = std::filesystem;
using namespace tiff_test;

using Tree = std::map<std::string, std::string>;

struct Scenario {
    const char* label;
    std::function<void(BlackBox&)> setup;
    std::vector<std::string> args;  // before the list
    int status;
    // What the -j1 run must show (checked once; -j4 must then match it).
    std::function<void(const BlackBox&, const ProcessResult&)> expect;
};

void PrintTo(const Scenario& s, std::ostream* os) { *os << s.label; }

class Jobs : public BlackBox, public ::testing::WithParamInterface<Scenario> {
protected:
    // The whole working directory: files by content, links by target.
    Tree snapshot() const {
        Tree tree;
        for (auto it = fs::recursive_directory_iterator(dir_.path()); it != fs::recursive_directory_iterator(); ++it) {
            const std::string rel = fs::relative(it->path(), dir_.path()).string();
            if (it->is_symlink()) {
                tree[rel] = "-> " + fs::read_symlink(it->path()).string();
                it.disable_recursion_pending();
            } else if (it->is_directory()) {
                tree[rel] = "dir";
            } else {
                const Bytes b = read_file(it->path().string());
                tree[rel] = std::string(b.begin(), b.end());
            }
        }
        return tree;
    }

    void reset() {
        for (const auto& e : fs::directory_iterator(dir_.path())) fs::remove_all(e.path());
        fs::create_directory(path("hex"));
    }
};

TEST_P(Jobs, SameResultsForEveryJobCount) {
    const Scenario& s = GetParam();
    if (windows_binary() && std::string_view(s.label).find("Link") != std::string_view::npos)
        GTEST_SKIP() << "symbolic links: Wine shows a Unix link as the file it leads to";
    struct Run {
        ProcessResult result;
        Tree tree;
    };
    std::vector<Run> runs;
    for (const char* jobs : {"-j1", "-j4", "-j2"}) {
        reset();
        s.setup(*this);
        std::vector<std::string> args{jobs};
        args.insert(args.end(), s.args.begin(), s.args.end());
        args.push_back("list");
        runs.push_back({run(args), snapshot()});
        if (runs.size() == 1) {
            EXPECT_EQ(runs[0].result.exit_status, s.status) << runs[0].result.err;
            s.expect(*this, runs[0].result);
        }
    }
    for (std::size_t i = 1; i < runs.size(); ++i) {
        EXPECT_EQ(runs[i].result.exit_status, runs[0].result.exit_status) << i;
        EXPECT_EQ(runs[i].result.signal, 0);
        EXPECT_EQ(runs[i].result.out, runs[0].result.out) << i;
        EXPECT_EQ(runs[i].result.err, runs[0].result.err) << i;
        EXPECT_EQ(runs[i].tree.size(), runs[0].tree.size()) << i;
        for (const auto& [name, content] : runs[0].tree) {
            auto it = runs[i].tree.find(name);
            ASSERT_NE(it, runs[i].tree.end()) << name << " missing at run " << i;
            EXPECT_TRUE(it->second == content) << name << " differs at run " << i;
        }
    }
}

// Twelve images of varied sizes and depths, named i0.tif .. i11.tif.
Names twelve(BlackBox& b) {
    Names names;
    for (int i = 0; i < 12; ++i) {
        const std::string name = "i" + std::to_string(i) + ".tif";
        const std::uint32_t w = 1 + static_cast<std::uint32_t>((i * 37) % 300), h = 1 + static_cast<std::uint32_t>((i * 53) % 200);
        b.put(name, image(w, h, i % 2 ? 16 : 8, pattern(std::size_t{w} * h, static_cast<std::uint32_t>(i), i % 2 ? 0xFFFF : 0xFF),
                          i % 3 ? Order::little : Order::big));
        names.push_back(name);
    }
    return names;
}

std::string joined(const Names& names) {
    std::string text;
    for (const std::string& n : names) text += n + "\n";
    return text;
}

Bytes not_a_tiff() { return {'n', 'o', 't', ' ', 'a', ' ', 't', 'i', 'f', 'f'}; }

// A bad image at list position `at` among the twelve, older outputs for all.
std::function<void(BlackBox&)> bad_at(std::size_t at) {
    return [at](BlackBox& b) {
        Names names = twelve(b);
        for (const std::string& n : names) b.put("hex/" + n, {'o', 'l', 'd'});
        b.put("bad.tif", not_a_tiff());
        names.insert(names.begin() + static_cast<std::ptrdiff_t>(at), "bad.tif");
        b.list(joined(names));
    };
}

void stops_at(const BlackBox& b, const ProcessResult& r, std::size_t at) {
    EXPECT_EQ(r.err, "bad.tif : bad magic number.\n");
    Names before;
    for (std::size_t i = 0; i < at; ++i) before.push_back("i" + std::to_string(i) + ".tif");
    EXPECT_EQ(r.out, announced(before));
    // Images after the bad one were converted ahead; none may replace its
    // older output.
    for (std::size_t i = at; i < 12; ++i)
        EXPECT_EQ(read_file(b.hex("i" + std::to_string(i) + ".tif")), (Bytes{'o', 'l', 'd'})) << i;
}

// A 16-bit PackBits image in strips of 16 rows whose byte counts are off by
// the given amounts: +1 is one byte too many for the strict reader, -1 one
// too few. Large enough to be decoded on several threads, in chunks of 3
// strips.
Bytes striped(std::uint32_t seed, const std::map<std::size_t, int>& off_by) {
    const std::uint32_t w = 2100, h = 2000, rps = 16;
    const Samples s = pattern(std::size_t{w} * h, seed);
    GrayImage g;
    g.width = w;
    g.height = h;
    g.bits = 16;
    g.rows_per_strip = rps;
    g.compression = 32773;
    std::vector<std::uint32_t> counts;
    for (std::uint32_t first = 0; first < h; first += rps) {
        Bytes strip;
        for (std::size_t i = std::size_t{first} * w; i < std::size_t{std::min(h, first + rps)} * w; ++i)
            strip.insert(strip.end(), {static_cast<std::uint8_t>(s[i]), static_cast<std::uint8_t>(s[i] >> 8)});
        strip = packbits_encode(strip);
        auto it = off_by.find(g.strips.size());
        counts.push_back(static_cast<std::uint32_t>(strip.size() + (it == off_by.end() ? 0 : it->second)));
        g.strips.push_back(std::move(strip));
    }
    TiffBuilder b = gray_image(Order::little, g);
    b.strip_byte_counts(counts);
    return b.bytes();
}

const Scenario kScenarios[] = {
    {"AllGood",
     [](BlackBox& b) { b.list(joined(twelve(b))); },
     {},
     0,
     [](const BlackBox& b, const ProcessResult& r) {
         Names names;
         for (int i = 0; i < 12; ++i) names.push_back("i" + std::to_string(i) + ".tif");
         EXPECT_EQ(r.out, announced(names));
         EXPECT_EQ(r.err, "");
         EXPECT_EQ(b.hex_entries(), [&] {
             Names sorted = names;
             std::sort(sorted.begin(), sorted.end());
             return sorted;
         }());
     }},
    {"BadFirst", bad_at(0), {}, 1, [](const BlackBox& b, const ProcessResult& r) { stops_at(b, r, 0); }},
    {"BadFifth", bad_at(5), {}, 1, [](const BlackBox& b, const ProcessResult& r) { stops_at(b, r, 5); }},
    {"BadLast", bad_at(12), {}, 1, [](const BlackBox& b, const ProcessResult& r) { stops_at(b, r, 12); }},
    {"KeepGoingPastReaderAndWriteFailures",
     [](BlackBox& b) {
         Names names = twelve(b);
         b.put("bad.tif", not_a_tiff());
         fs::create_directory(b.hex("i4.tif"));  // i4's output cannot be put in place
         names.insert(names.begin() + 2, "bad.tif");
         names.insert(names.begin() + 7, "missing.tif");
         names.push_back("sub/i3.tif");  // hex/sub does not exist
         b.put("sub/i3.tif", image(1, 1, 8, {3}));
         b.list(joined(names));
     },
     {"-k", "--failed=failed"},
     1,
     [](const BlackBox& b, const ProcessResult& r) {
         EXPECT_EQ(r.err,
                   "bad.tif : bad magic number.\n"
                   "korvint: bad.tif: not a TIFF file (header 6e 6f 74 20)\n"
                   "TIFFOpen: ./hex/i4.tif: Cannot open.\n"
                   "korvint: ./hex/i4.tif: not written (Is a directory)\n"
                   "missing.tif : file not found.\n"
                   "korvint: missing.tif: No such file or directory\n"
                   "TIFFOpen: ./hex/sub/i3.tif: Cannot open.\n"
                   "korvint: ./hex/sub/i3.tif: not written (No such file or directory; create ./hex/sub, or use "
                   "--mkdir)\n"
                   "korvint: 11 converted, 2 rejected, 2 not written\n");
         const Bytes failed = read_file(b.path("failed"));
         EXPECT_EQ(std::string(failed.begin(), failed.end()), "bad.tif\ni4.tif\nmissing.tif\nsub/i3.tif\n");
     }},
    {"Duplicates",
     [](BlackBox& b) {
         twelve(b);
         b.list("i3.tif i1.tif i3.tif i3.tif i1.tif i0.tif i3.tif\n");
     },
     {},
     0,
     [](const BlackBox& b, const ProcessResult& r) {
         EXPECT_EQ(r.out, announced({"i3.tif", "i1.tif", "i3.tif", "i3.tif", "i1.tif", "i0.tif", "i3.tif"}));
         EXPECT_EQ(b.hex_entries(), (Names{"i0.tif", "i1.tif", "i3.tif"}));
     }},
    {"OutputReadBackAsInput",
     // The second name reads what the first one writes; the first image is
     // large, so that a reader that did not wait would see the older file.
     [](BlackBox& b) {
         b.put("big.tif", image(1500, 1000, 8, pattern(1500 * 1000, 5, 0xFF)));
         b.put("hex/big.tif", image(2, 2, 8, {9, 9, 9, 9}));
         fs::create_directories(b.hex("hex"));
         b.list("big.tif hex/big.tif i0.tif\n");
         b.put("i0.tif", image(1, 1, 8, {1}));
     },
     {},
     0,
     [](const BlackBox& b, const ProcessResult& r) {
         EXPECT_EQ(r.out, announced({"big.tif", "hex/big.tif", "i0.tif"}));
         expect_output(b.hex("hex/big.tif"), 1500, 1000, pattern(1500 * 1000, 5, 0xFF));
     }},
    {"OutputDirectoryIsALinkToTheInputs",
     // hex points at the folder of inputs: the first name's output replaces
     // what the second name reads.
     [](BlackBox& b) {
         fs::remove(b.path("hex"));
         fs::create_directory(b.path("inputs"));
         fs::create_directory(b.path("inputs/inputs"));
         fs::create_directory_symlink("inputs", b.path("hex"));
         b.put("a.tif", image(1200, 900, 16, pattern(1200 * 900, 6)));
         b.put("inputs/a.tif", image(3, 1, 8, {1, 2, 3}));
         b.list("a.tif inputs/a.tif\n");
     },
     {},
     0,
     [](const BlackBox& b, const ProcessResult& r) {
         EXPECT_EQ(r.out, announced({"a.tif", "inputs/a.tif"}));
         expect_output(b.path("inputs/inputs/a.tif"), 1200, 900, pattern(1200 * 900, 6));
     }},
    {"LargeImagesDecodedOnSeveralThreads",
     // Chunks of three strips go to the image's readers, each taking the next
     // one free; the first failing strip in row order decides, whichever
     // reader met it.
     [](BlackBox& b) {
         b.put("good.tif", striped(1, {}));
         b.put("second-thread-first.tif", striped(2, {{4, +1}, {7, -1}}));
         b.put("first-thread-first.tif", striped(3, {{1, -1}, {10, +1}}));
         b.put("last.tif", striped(4, {{124, +1}}));
         b.list("good.tif second-thread-first.tif first-thread-first.tif last.tif good.tif\n");
     },
     {"-k"},
     1,
     [](const BlackBox& b, const ProcessResult& r) {
         EXPECT_EQ(r.out, announced({"good.tif", "good.tif"}));
         EXPECT_EQ(r.err,
                   "second-thread-first.tif : MPB too many codes.\n"
                   "korvint: second-thread-first.tif: damaged PackBits data in strip 4 of 125 (rows 64 to 79), "
                   "67726 bytes at offset 272034\n"
                   "first-thread-first.tif : MPB too few codes.\n"
                   "korvint: first-thread-first.tif: damaged PackBits data in strip 1 of 125 (rows 16 to 31), "
                   "67724 bytes at offset 68859\n"
                   "last.tif : MPB too many codes.\n"
                   "korvint: last.tif: damaged PackBits data in strip 124 of 125 (rows 1984 to 1999), "
                   "67725 bytes at offset 8399004\n"
                   "korvint: 2 converted, 3 rejected, 0 not written\n");
         expect_output(b.hex("good.tif"), 2100, 2000, pattern(2100 * 2000, 1));
     }},
    {"LargeImageAloneDecodedOnEveryCore",
     // Alone in the list, a large image has every other core at -j2 and -j4:
     // up to four readers share its chunks, the last included.
     [](BlackBox& b) {
         b.put("alone.tif", striped(5, {}));
         b.list("alone.tif\n");
     },
     {},
     0,
     [](const BlackBox& b, const ProcessResult& r) {
         EXPECT_EQ(r.out, announced({"alone.tif"}));
         EXPECT_EQ(r.err, "");
         expect_output(b.hex("alone.tif"), 2100, 2000, pattern(2100 * 2000, 5));
     }},
    {"LargeImageAloneFailingInItsLastChunk",
     // The last chunk fails, whichever reader has it: the image is rejected
     // as with one reader, and nothing of it is left.
     [](BlackBox& b) {
         b.put("last.tif", striped(6, {{124, -1}}));
         b.list("last.tif\n");
     },
     {},
     1,
     [](const BlackBox& b, const ProcessResult& r) {
         EXPECT_EQ(r.out, "");
         EXPECT_EQ(r.err,
                   "last.tif : MPB too few codes.\n");
         EXPECT_FALSE(fs::exists(b.hex("last.tif")));
     }},
    {"LargeImagesWrittenWhileTheyDecode",
     // Outputs of 8 MiB and more from uncompressed strips (a plain copy, so
     // one reader each, with the other images in progress beside them); a
     // strip cut short at the end of one still wins over its write.
     [](BlackBox& b) {
         b.put("big1.tif", image(2100, 2000, 16, pattern(2100 * 2000, 7)));
         Bytes cut = image(2100, 2000, 16, pattern(2100 * 2000, 8), Order::big);
         cut.resize(cut.size() - 1000);
         b.put("cut.tif", cut);
         b.put("big2.tif", image(4200, 1000, 8, pattern(4200 * 1000, 9, 0xFF)));
         b.put("hex/cut.tif", {'o', 'l', 'd'});
         b.list("big1.tif cut.tif big2.tif\n");
     },
     {"-k"},
     1,
     [](const BlackBox& b, const ProcessResult& r) {
         EXPECT_EQ(r.out, announced({"big1.tif", "big2.tif"}));
         EXPECT_EQ(r.err,
                   "cut.tif : unexpected end of file.\n"
                   "korvint: cut.tif: file cut short (strip 0 at offset 122 with 8400000 bytes; "
                   "the file ends at 8399122)\n"
                   "korvint: 2 converted, 1 rejected, 0 not written\n");
         expect_output(b.hex("big1.tif"), 2100, 2000, pattern(2100 * 2000, 7));
         expect_output(b.hex("big2.tif"), 4200, 1000, pattern(4200 * 1000, 9, 0xFF));
         EXPECT_EQ(read_file(b.hex("cut.tif")), (Bytes{'o', 'l', 'd'}));
     }},
};

INSTANTIATE_TEST_SUITE_P(Jobs, Jobs, ::testing::ValuesIn(kScenarios),
                         [](const auto& info) { return std::string(info.param.label); });

}  // namespace
