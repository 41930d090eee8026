// A whole image written the way the converter writes one: OutputFile's
// temporary, Tiff16Writer's rows, then seal and place.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include <korvint/kept_tags.h>

namespace tiff_test {

// Writes width x height samples (row order, no gaps) to path. A failed
// write leaves no partial file and an older file at path as it was;
// libtiff's lines go to stderr, naming path. False on any failure.
// bigtiff: written as a BigTIFF; kept: the fields kept after the ten.
bool write_output(const std::string& path, std::uint32_t width, std::uint32_t height, std::uint16_t bits_per_sample,
                  const std::uint16_t* samples, const char* description, bool bigtiff = false,
                  std::span<const korvint::KeptField> kept = {});

}  // namespace tiff_test
