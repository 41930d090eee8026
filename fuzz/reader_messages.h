// Every message the reader may end an image with. A ReadError carrying any
// other text is a fault of its own: the fuzz target and the hostile-input
// tests check each failure against this list.
#pragma once

#include <algorithm>
#include <iterator>
#include <string_view>

namespace korvint_fuzz {

inline constexpr std::string_view kReaderMessages[] = {
    // Uncompressed strips.
    "too few codes.",
    "too many codes.",
    // Loading: header, attributes, allocations, strip tables.
    "file not found.",
    "bad magic number.",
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
    "cell memory allocation error.",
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
    "LZW too long string.",
    "LZW code table overflow.",
    "LZW missing end of codes.",
    "LZW too many codes.",
    // PackBits strips.
    "MPB too few codes.",
    "MPB too many codes.",
    // A strip, strip table or header value that the file is too short for.
    "unexpected end of file.",
};

inline bool is_reader_message(std::string_view message) {
    return std::find(std::begin(kReaderMessages), std::end(kReaderMessages), message) !=
           std::end(kReaderMessages);
}

}  // namespace korvint_fuzz
