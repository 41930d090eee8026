// Checks shared by the tests that compare samples and korvint's outputs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tiff_test {

// "" when equal, else where and how the two first differ (a full dump of a
// megapixel image helps nobody).
std::string first_difference(const std::vector<std::uint16_t>& got, const std::vector<std::uint16_t>& want,
                             std::size_t width);

// Every promise about an output file: little-endian header, the ten fields,
// one strip of width * 2 bytes per row holding the row low byte first, and
// the samples as libtiff decodes them. bigtiff: the header is BigTIFF's.
// page: the directory checked (from 0).
void expect_output(const std::string& path, std::uint32_t width, std::uint32_t height,
                   const std::vector<std::uint16_t>& samples, const std::string& description = "convert image",
                   bool bigtiff = false, unsigned page = 0);

}  // namespace tiff_test
