// Real files from other writers: every file the corpus manifest lists either
// converts to what libtiff decodes from it (with the reader's deliberate
// differences) or is rejected at its first unsupported attribute.
#include <gtest/gtest.h>

#include <cstdlib>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/checks.h"
#include "support/read_helpers.h"
#include "support/tiff_io.h"

namespace {

using namespace tiff_test;

using Samples = std::vector<std::uint16_t>;

// The manifest lists this many files; fewer means a damaged or partial
// corpus, which must not pass as a short walk.
constexpr std::size_t kManifestFiles = 62;
constexpr std::size_t kInSubsetFiles = 53;
constexpr std::size_t kRejectedFiles = 9;

std::string corpus_dir() { return KORVINT_CORPUS_DIR; }

struct ManifestRow {
    std::string file;
    std::string byte_order;
    std::string width;
    std::string height;
    std::string bits;
    std::string in_subset;
    std::string note;

    std::string path() const { return corpus_dir() + "/" + file; }
    bool convertible() const { return in_subset.rfind("yes", 0) == 0; }
    std::string twin_group() const {
        static const std::regex group(R"(\[twin group (\w+)\])");
        std::smatch m;
        return std::regex_search(note, m, group) ? m[1].str() : std::string();
    }
};

// One line's fields; a carriage return before the line end is dropped (the
// manifest has CRLF line ends).
std::vector<std::string> split(std::string line, char sep) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::vector<std::string> out;
    std::string field;
    std::istringstream in(line);
    while (std::getline(in, field, sep)) out.push_back(field);
    if (!line.empty() && line.back() == sep) out.emplace_back();
    return out;
}

// Reads MANIFEST.tsv by its header names; error says what went wrong.
std::vector<ManifestRow> load_manifest(std::string& error) {
    const std::string path = corpus_dir() + "/MANIFEST.tsv";
    std::ifstream in(path);
    if (!in) {
        error = "cannot read " + path + " (the corpus belongs beside the repository)";
        return {};
    }
    std::string line;
    if (!std::getline(in, line)) {
        error = path + " is empty";
        return {};
    }
    const std::vector<std::string> header = split(line, '\t');
    std::map<std::string, std::size_t> column;
    for (std::size_t i = 0; i < header.size(); ++i) column[header[i]] = i;
    for (const char* name : {"file", "byte_order", "w", "h", "bps", "in_subset", "note"}) {
        if (column.count(name) == 0) {
            error = path + " has no column " + name;
            return {};
        }
    }
    std::vector<ManifestRow> rows;
    while (std::getline(in, line)) {
        if (line.empty() || line == "\r") continue;
        const std::vector<std::string> f = split(line, '\t');
        if (f.size() != header.size()) {
            error = path + ": a line with " + std::to_string(f.size()) + " fields: " + line;
            return {};
        }
        rows.push_back({f[column["file"]], f[column["byte_order"]], f[column["w"]], f[column["h"]],
                        f[column["bps"]], f[column["in_subset"]], f[column["note"]]});
    }
    return rows;
}



// The 16-bit words of a little-endian uncompressed file exactly as stored,
// taken from its raw strips without any interpretation by libtiff.
Samples stored_words_le(const TiffInfo& info) {
    Samples words;
    for (const auto& strip : info.raw_strips) {
        for (std::size_t i = 0; i + 1 < strip.size(); i += 2) {
            words.push_back(static_cast<std::uint16_t>(strip[i] | (strip[i + 1] << 8)));
        }
    }
    words.resize(std::size_t{info.width} * info.height);
    return words;
}

class Corpus : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::filesystem::is_directory(corpus_dir())) {
            // A clone on its own has no corpus beside it; CI must have it.
            const char* ci = std::getenv("CI");
            ASSERT_FALSE(ci != nullptr && std::string(ci) == "true")
                << corpus_dir() << " is missing: the corpus belongs beside the repository";
            GTEST_SKIP() << "corpus walk skipped: " << corpus_dir() << " is not there";
        }
        std::string error;
        rows_ = load_manifest(error);
        ASSERT_EQ(error, "");
        ASSERT_GE(rows_.size(), kManifestFiles) << "the manifest lists too few files";
        for (const ManifestRow& row : rows_) {
            ASSERT_TRUE(std::filesystem::is_regular_file(row.path())) << row.path() << " is missing";
        }
    }

    const ManifestRow* find(const std::string& file) const {
        for (const ManifestRow& row : rows_) {
            if (row.file == file) return &row;
        }
        return nullptr;
    }

    std::vector<ManifestRow> rows_;
};

// Files whose conversion differs from libtiff's reading on purpose.
struct Exception {
    std::string error;      // the exact rejection, when it is one
    Samples samples;        // fixed samples, when not empty
    bool stored_bits = false;  // 16-bit words kept exactly as stored
};

const std::map<std::string, Exception>& exceptions() {
    static const std::map<std::string, Exception> table{
        // The predictor is undone on an uncompressed image too; libtiff
        // ignores it there and returns the stored 100 x4 / 1000 x4.
        {"image-rs-image-tiff/hpredict-1c-12b.tiff",
         {"", {100, 200, 300, 400, 1000, 2000, 3000, 4000}, false}},
        // Photoshop 7 strips decode to one byte more than their rows take;
        // libtiff stops early and never notices, the strict end reports it.
        {"bitmiracle-libtiff.net/gray8-lzw-mac.tif", {"LZW too many codes.", {}, false}},
        {"bitmiracle-libtiff.net/gray16-lzw-pc.tif", {"LZW missing end of codes.", {}, false}},
        // SampleFormat is not read: signed and half-float samples keep their bits.
        {"image-rs-image-tiff/minisblack-1c-i16b.tiff", {"", {}, true}},
        {"bitmiracle-libtiff.net/tiger-minisblack-float-strip-16.tif", {"", {}, true}},
    };
    return table;
}

TEST_F(Corpus, InSubsetFilesConvertToWhatLibtiffDecodes) {
    std::size_t walked = 0;
    std::set<std::string> exceptions_met;
    for (const ManifestRow& row : rows_) {
        if (!row.convertible()) continue;
        ++walked;
        SCOPED_TRACE(row.file);
        const auto exception = exceptions().find(row.file);
        const Exception* exc = exception == exceptions().end() ? nullptr : &exception->second;
        if (exc) exceptions_met.insert(row.file);

        const ReadOutcome got = read_path(row.path());
        if (exc && !exc->error.empty()) {
            EXPECT_EQ(got.status(), exc->error);
            EXPECT_EQ(got.error_file, row.path());
            continue;
        }
        if (got.error) {
            ADD_FAILURE() << "rejected with " << *got.error;
            continue;
        }
        EXPECT_EQ(std::to_string(got.width), row.width);
        EXPECT_EQ(std::to_string(got.height), row.height);
        EXPECT_EQ(std::to_string(got.bits), row.bits);

        if (exc && !exc->samples.empty()) {
            EXPECT_EQ(got.samples(), exc->samples);
            continue;
        }
        const TiffInfo lib = read_back(row.path());
        if (!lib.samples_ok) {
            ADD_FAILURE() << "libtiff cannot decode it";
            continue;
        }
        EXPECT_EQ(first_difference(got.samples(), lib.samples, lib.width), "");
        if (exc && exc->stored_bits) {
            ASSERT_FALSE(lib.big_endian);
            EXPECT_EQ(first_difference(got.samples(), stored_words_le(lib), lib.width), "")
                << "not the stored bits";
        }
    }
    EXPECT_GE(walked, kInSubsetFiles);
    EXPECT_EQ(exceptions_met.size(), exceptions().size())
        << "a documented exception is no longer listed as in the subset";
}

TEST_F(Corpus, TwinGroupsDecodeToTheSameSamples) {
    // gray8-lzw-mac belongs to PS8 but is rejected (see above); the deflated
    // and the tiled or planar copies are rejected too.
    const std::map<std::string, std::vector<std::string>> groups{
        {"PS8",
         {"bitmiracle-libtiff.net/gray8-packbits-be.tif",
          "bitmiracle-libtiff.net/gray8-packbits-le.tif"}},
        {"T16",
         {"bitmiracle-libtiff.net/tiger-minisblack-strip-16.tif",
          "bitmiracle-libtiff.net/tiger-minisblack-strip-16.tif_converted_lzw_2.tif"}},
        {"T08",
         {"bitmiracle-libtiff.net/tiger-minisblack-strip-08.tif",
          "bitmiracle-libtiff.net/tiger-minisblack-strip-08.tif_converted_lzw_2.tif"}},
        {"I69", {"image-rs-image-tiff/issue_69_lzw.tiff", "image-rs-image-tiff/issue_69_packbits.tiff"}},
        {"P16", {"pillow/16bit.cropped.tif", "pillow/16bit.MM.cropped.tif", "pillow/16bit.r.tif"}},
        {"H2", {"pillow/hopper2.tif", "pillow/hopper2R.tif"}},
        {"H4", {"pillow/hopper4I.tif", "pillow/hopper4IR.tif"}},
    };

    // The table above must follow the manifest's own group marks.
    std::map<std::string, std::set<std::string>> marked;
    for (const ManifestRow& row : rows_) {
        const std::string group = row.twin_group();
        const auto exception = exceptions().find(row.file);
        const bool rejected = !row.convertible() ||
                              (exception != exceptions().end() && !exception->second.error.empty());
        if (!group.empty() && !rejected) marked[group].insert(row.file);
    }
    std::map<std::string, std::set<std::string>> expected;
    for (const auto& [group, files] : groups) expected[group] = {files.begin(), files.end()};
    EXPECT_EQ(marked, expected);

    for (const auto& [group, files] : groups) {
        SCOPED_TRACE("twin group " + group);
        const ReadOutcome first = read_path(corpus_dir() + "/" + files.front());
        ASSERT_EQ(first.status(), "ok") << files.front();
        for (std::size_t i = 1; i < files.size(); ++i) {
            SCOPED_TRACE(files[i]);
            const ReadOutcome twin = read_path(corpus_dir() + "/" + files[i]);
            ASSERT_EQ(twin.status(), "ok");
            EXPECT_EQ(twin.width, first.width);
            EXPECT_EQ(twin.height, first.height);
            EXPECT_EQ(twin.bits, first.bits);
            EXPECT_EQ(first_difference(twin.samples(), first.samples(),
                                       first.width),
                      "");
        }
    }
}

TEST_F(Corpus, RejectedFilesStopAtTheirFirstUnsupportedAttribute) {
    // The manifest's reason, after "no: ", and the loader's message for it.
    const std::map<std::string, std::string> message_for{
        {"tiled", "strip offset not found."},
        {"comp=8", "unknown image compression method."},
        {"comp=4", "unknown image compression method."},
        {"spp=3,photo=2", "bad photometric interpretation."},
        {"planar=2", "bad planar configuration."},
        {"bps=32,sampleformat=3", "too many bits per sample."},
        {"spp=2", "too many samples per pixel."},
        {"BigTIFF(43)", "bad magic number."},
    };
    std::size_t walked = 0;
    for (const ManifestRow& row : rows_) {
        if (row.convertible()) continue;
        ++walked;
        SCOPED_TRACE(row.file);
        ASSERT_EQ(row.in_subset.rfind("no: ", 0), 0u) << "unreadable in_subset: " << row.in_subset;
        const auto want = message_for.find(row.in_subset.substr(4));
        if (want == message_for.end()) {
            ADD_FAILURE() << "no expected message for " << row.in_subset;
            continue;
        }
        const ReadOutcome got = read_path(row.path());
        EXPECT_EQ(got.status(), want->second);
        EXPECT_EQ(got.error_file, row.path());
    }
    EXPECT_GE(walked, kRejectedFiles);
}

}  // namespace
