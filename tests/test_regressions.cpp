// Replays the inputs that fuzzing found (tests/regressions/<failure-kind>/)
// and the fuzz seeds through read_image, each in a forked child with the
// memory bounds of the hostile-input tests: every file must convert or fail
// with a reader message; never crash, throw anything else or reach for
// memory its data cannot fill.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "support/bounded_read.h"

namespace {

namespace fs = std::filesystem;
using tiff_test::BoundedRead;

// As for the hand-made hostile files: far below what any finding claimed.
constexpr std::uint64_t kResidentBound = 64ull << 20;

// Every regular file below dir except its README, in a stable order.
std::vector<fs::path> inputs_below(const fs::path& dir) {
    std::vector<fs::path> files;
    for (const auto& entry : fs::recursive_directory_iterator(dir))
        if (entry.is_regular_file() && entry.path().filename() != "README.md") files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    return files;
}

BoundedRead::End expect_contained(const fs::path& file) {
    SCOPED_TRACE(file.string());
    const BoundedRead r = tiff_test::bounded_read(file.string());
    if (r.end == BoundedRead::End::read_error) {
        // The file exists: not finding it would be the reader's fault.
        EXPECT_NE(r.message, "file not found.");
    } else {
        EXPECT_EQ(r.end, BoundedRead::End::converted) << r.describe();
    }
    EXPECT_LT(r.rss_growth, kResidentBound) << r.describe();
    return r.end;
}

// A kept finding is named by its directory: crash/, oom/, timeout/, leak/,
// ... The directory is always there (its README says what goes in it).
TEST(Regressions, EveryKeptFindingIsContained) {
    const fs::path dir = fs::path(KORVINT_TEST_DIR) / "regressions";
    ASSERT_TRUE(fs::is_directory(dir)) << dir;
    ASSERT_TRUE(fs::is_regular_file(dir / "README.md")) << "the directory lost its README";
    const std::vector<fs::path> files = inputs_below(dir);
    for (const fs::path& f : files) {
        const fs::path kind = fs::relative(f, dir).begin()->string();
        EXPECT_NE(kind, f.filename()) << f << ": a finding belongs in a directory named after its failure";
        expect_contained(f);
    }
    RecordProperty("findings", static_cast<int>(files.size()));
}

// The seeds are where every campaign starts; the same promises hold for them.
TEST(Regressions, EverySeedIsContained) {
    const fs::path dir = fs::path(KORVINT_TEST_DIR) / ".." / "fuzz" / "seeds";
    ASSERT_TRUE(fs::is_directory(dir)) << dir;
    const std::vector<fs::path> files = inputs_below(dir);
    ASSERT_FALSE(files.empty()) << "no seeds in " << dir;
    int converted = 0;
    for (const fs::path& f : files) converted += expect_contained(f) == BoundedRead::End::converted;
    // Most seeds are valid images; a reader that rejects them all would
    // leave the fuzzer nothing to start from.
    EXPECT_GT(converted, static_cast<int>(files.size()) / 2);
}

}  // namespace
