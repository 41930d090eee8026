// Every message the reader may end an image with, in one list, each with
// the kind of failure it is (ReadError::kind()): raised by name, never
// spelled where raised. A ReadError carrying any other text is a fault of
// its own: the fuzz target and the tests check each failure against this
// list.
#pragma once

#include <korvint/reader.h>

#include <algorithm>
#include <iterator>
#include <string_view>

namespace korvint::detail {

struct Message {
    const char* text;
    ReadError::Kind kind;
};

// Uncompressed strips.
inline constexpr Message kTooFewCodes{"too few codes.", ReadError::Kind::malformed};
inline constexpr Message kTooManyCodes{"too many codes.", ReadError::Kind::spare_strip_bytes};
// Loading: header, attributes, allocations, strip tables.
inline constexpr Message kFileNotFound{"file not found.", ReadError::Kind::not_found};
inline constexpr Message kBadMagic{"bad magic number.", ReadError::Kind::not_tiff};
inline constexpr Message kBigTiffHeader{"bad magic number.", ReadError::Kind::bigtiff_header};
inline constexpr Message kNoPrimary{"primary image attribute not found.", ReadError::Kind::malformed};
inline constexpr Message kTooLarge{"too large image size.", ReadError::Kind::unsupported};
inline constexpr Message kBadPhotometric{"bad photometric interpretation.", ReadError::Kind::unsupported};
inline constexpr Message kTooManySamples{"too many samples per pixel.", ReadError::Kind::unsupported};
inline constexpr Message kTooManyBits{"too many bits per sample.", ReadError::Kind::unsupported};
inline constexpr Message kBadPlanar{"bad planar configuration.", ReadError::Kind::planar_configuration};
inline constexpr Message kBadFillOrder{"bad fill order.", ReadError::Kind::unsupported};
inline constexpr Message kUnknownCompression{"unknown image compression method.", ReadError::Kind::compression};
inline constexpr Message kUnknownPredictor{"unknown differencing predictor.", ReadError::Kind::unsupported};
inline constexpr Message kDescriptionNoMemory{"image description memory allocation error.", ReadError::Kind::no_memory};
inline constexpr Message kCellsNoMemory{"cell memory allocation error.", ReadError::Kind::no_memory};
inline constexpr Message kOffsetsNoMemory{"strip offset memory allocation error.", ReadError::Kind::no_memory};
inline constexpr Message kOffsetsNotFound{"strip offset not found.", ReadError::Kind::no_strip_offsets};
inline constexpr Message kOffsetsBadCount{"bad number of strip offset.", ReadError::Kind::malformed};
inline constexpr Message kCountsNoMemory{"strip bytes count memory allocation error.", ReadError::Kind::no_memory};
inline constexpr Message kCountsNotFound{"strip bytes count not found.", ReadError::Kind::malformed};
inline constexpr Message kCountsBadCount{"bad number of strip bytes count.", ReadError::Kind::malformed};
// LZW strips.
inline constexpr Message kLzwTooFew{"LZW too few codes.", ReadError::Kind::lzw_without_end_code};
inline constexpr Message kLzwNoFirstClear{"LZW missing first clear code.", ReadError::Kind::malformed};
inline constexpr Message kLzwEndOfCode{"LZW unexpected end of code.", ReadError::Kind::malformed};
inline constexpr Message kLzwUnknownAfterClear{"LZW unknown code after clear code.", ReadError::Kind::malformed};
inline constexpr Message kLzwTooLarge{"LZW too large code.", ReadError::Kind::malformed};
inline constexpr Message kLzwOverflow{"LZW code table overflow.", ReadError::Kind::malformed};
inline constexpr Message kLzwNoEnd{"LZW missing end of codes.", ReadError::Kind::spare_strip_bytes};
inline constexpr Message kLzwTooMany{"LZW too many codes.", ReadError::Kind::spare_strip_bytes};
// PackBits strips.
inline constexpr Message kMpbTooFew{"MPB too few codes.", ReadError::Kind::malformed};
inline constexpr Message kMpbTooMany{"MPB too many codes.", ReadError::Kind::spare_strip_bytes};
// A strip, strip table or header value that the file is too short for.
inline constexpr Message kUnexpectedEof{"unexpected end of file.", ReadError::Kind::malformed};
// The system failed a read of the image (not an end of file).
inline constexpr Message kReadFailed{"read error.", ReadError::Kind::io};

// Each text once (the BigTIFF header's is the bad magic number's).
inline constexpr std::string_view kReaderMessages[] = {
    kTooFewCodes.text,
    kTooManyCodes.text,
    kFileNotFound.text,
    kBadMagic.text,
    kNoPrimary.text,
    kTooLarge.text,
    kBadPhotometric.text,
    kTooManySamples.text,
    kTooManyBits.text,
    kBadPlanar.text,
    kBadFillOrder.text,
    kUnknownCompression.text,
    kUnknownPredictor.text,
    kDescriptionNoMemory.text,
    kCellsNoMemory.text,
    kOffsetsNoMemory.text,
    kOffsetsNotFound.text,
    kOffsetsBadCount.text,
    kCountsNoMemory.text,
    kCountsNotFound.text,
    kCountsBadCount.text,
    kLzwTooFew.text,
    kLzwNoFirstClear.text,
    kLzwEndOfCode.text,
    kLzwUnknownAfterClear.text,
    kLzwTooLarge.text,
    kLzwOverflow.text,
    kLzwNoEnd.text,
    kLzwTooMany.text,
    kMpbTooFew.text,
    kMpbTooMany.text,
    kUnexpectedEof.text,
    kReadFailed.text,
};

inline bool is_reader_message(std::string_view message) {
    return std::find(std::begin(kReaderMessages), std::end(kReaderMessages), message) !=
           std::end(kReaderMessages);
}

}  // namespace korvint::detail
