/*
 * Checks one page of an output TIFF on two levels: the stored strip bytes against bytes built here
 * from the samples, and the decoded samples through first_difference. A wrong byte order therefore
 * shows up in the raw comparison even if decoding hides it. Only the file-size check ends the
 * function early, so one call can report several failures.
 */
#include "support/checks.h"

#include <gtest/gtest.h>

#include <sstream>

#include "support/tiff_builder.h"
#include "support/tiff_io.h"

namespace tiff_test {

std::string first_difference(const std::vector<std::uint16_t>& got, const std::vector<std::uint16_t>& want,
                             std::size_t width) {
    // Equal sizes let the loop below index both vectors with i.
    if (got.size() != want.size()) {
        return "size " + std::to_string(got.size()) + " instead of " + std::to_string(want.size());
    }
    for (std::size_t i = 0; i < got.size(); ++i) {
        if (got[i] != want[i]) {
            std::ostringstream s;
            // With width 4, index 9 is reported as row 2 column 1.
            s << "row " << i / width << " column " << i % width << ": " << got[i] << " instead of " << want[i];
            return s.str();
        }
    }
    return "";
}

void expect_output(const std::string& path, std::uint32_t width, std::uint32_t height,
                   const std::vector<std::uint16_t>& samples, const std::string& description, bool bigtiff,
                   unsigned page) {
    SCOPED_TRACE(path + " page " + std::to_string(page));
    const Bytes file = read_file(path);
    // Fatal, because begin() + 4 below needs at least four bytes.
    ASSERT_GE(file.size(), 8u);
    EXPECT_EQ(Bytes(file.begin(), file.begin() + 4),
              bigtiff ? (Bytes{'I', 'I', 43, 0}) : (Bytes{'I', 'I', 42, 0}));
    const TiffInfo t = read_back(path, page);
    EXPECT_EQ(t.width, width);
    EXPECT_EQ(t.height, height);
    EXPECT_EQ(t.bits, 16);
    EXPECT_EQ(t.compression, 1);
    EXPECT_EQ(t.photometric, 1);
    EXPECT_EQ(t.samples_per_pixel, 1);
    EXPECT_EQ(t.rows_per_strip, 1u);
    EXPECT_EQ(t.planar, 1);
    EXPECT_EQ(t.description, description);
    EXPECT_EQ(t.artist, std::string("RQ-aVK"));
    EXPECT_EQ(t.strip_count, height);
    // width is widened before doubling, so the product cannot wrap at 32 bits.
    EXPECT_TRUE(t.strip_byte_counts == std::vector<std::uint64_t>(height, std::uint64_t{width} * 2))
        << "every strip must hold one row of width * 2 bytes";
    Bytes stored, wanted;
    for (const Bytes& s : t.raw_strips) stored.insert(stored.end(), s.begin(), s.end());
    for (std::uint16_t v : samples) {
        // 0x1234 becomes 34 12.
        wanted.push_back(static_cast<std::uint8_t>(v & 0xFF));
        wanted.push_back(static_cast<std::uint8_t>(v >> 8));
    }
    EXPECT_TRUE(stored == wanted) << "raw strip bytes differ from the samples, low byte first";
    EXPECT_TRUE(t.samples_ok);
    // A width of 0 is passed as 1, since first_difference divides by it when samples differ.
    EXPECT_EQ(first_difference(t.samples, samples, width == 0 ? 1 : width), "") << "decoded samples differ";
}

}  // namespace tiff_test
