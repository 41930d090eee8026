// The one output path: an uncompressed little-endian 16-bit min-is-black
// TIFF, one raw strip per row, written through libtiff.
#pragma once

#include <cstdint>
#include <string>

namespace korvint {

// Writes width x height samples (row order, no gaps) to path. The file is
// written beside path under a temporary name and renamed over path only when
// every libtiff step succeeded, so a failed write leaves no partial file and
// an older file at path stays as it was. libtiff reports every problem on
// stderr itself, naming path. Returns false on any failure.
bool write_tiff16(const std::string& path, std::uint32_t width, std::uint32_t height,
                  std::uint16_t bits_per_sample, const std::uint16_t* samples, const char* description);

}  // namespace korvint
