// Every message the reader may end an image with, in one list. A ReadError
// carrying any other text is a fault of its own: the fuzz target and the
// tests check each failure against this list.
#pragma once

#include <algorithm>
#include <iterator>
#include <string_view>

namespace korvint::detail {

inline constexpr const char kUnexpectedEof[] = "unexpected end of file.";
inline constexpr const char kReadFailed[] = "read error.";
inline constexpr const char kBadMagic[] = "bad magic number.";
inline constexpr const char kCellsNoMemory[] = "cell memory allocation error.";

inline constexpr std::string_view kReaderMessages[] = {
    // Uncompressed strips.
    "too few codes.",
    "too many codes.",
    // Loading: header, attributes, allocations, strip tables.
    "file not found.",
    kBadMagic,
    "primary image attribute not found.",
    "too large image size.",
    "bad photometric interpretation.",
    "too many samples per pixel.",
    "too many bits per sample.",
    "bad planar configuration.",
    "bad fill order.",
    "unknown image compression method.",
    "unknown differencing predictor.",
    "image description memory allocation error.",
    kCellsNoMemory,
    "strip offset memory allocation error.",
    "strip offset not found.",
    "bad number of strip offset.",
    "strip bytes count memory allocation error.",
    "strip bytes count not found.",
    "bad number of strip bytes count.",
    // LZW strips.
    "LZW too few codes.",
    "LZW missing first clear code.",
    "LZW unexpected end of code.",
    "LZW unknown code after clear code.",
    "LZW too large code.",
    "LZW code table overflow.",
    "LZW missing end of codes.",
    "LZW too many codes.",
    // PackBits strips.
    "MPB too few codes.",
    "MPB too many codes.",
    // A strip, strip table or header value that the file is too short for.
    kUnexpectedEof,
    // The system failed a read of the image (not an end of file).
    kReadFailed,
};

inline bool is_reader_message(std::string_view message) {
    return std::find(std::begin(kReaderMessages), std::end(kReaderMessages), message) !=
           std::end(kReaderMessages);
}

}  // namespace korvint::detail
