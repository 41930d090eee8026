// Every message the reader may end an image with, in one list, each with
// the kind of failure it is (ReadError::kind()): raised by name, never
// spelled where raised. A ReadError carrying any other text is a fault of
// its own: the fuzz target and the tests check each failure against this
// list.
#pragma once

#include <korvint/reader.h>

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <string_view>

namespace korvint::detail {

struct Message {
    ReadError::Message id;
    const char* text;
    ReadError::Kind kind;
};

using Id = ReadError::Message;
using Kind = ReadError::Kind;

// Uncompressed strips.
inline constexpr Message kTooFewCodes{Id::too_few_codes, "too few codes.", Kind::malformed};
inline constexpr Message kTooManyCodes{Id::too_many_codes, "too many codes.", Kind::spare_strip_bytes};
// Loading: header, attributes, allocations, strip tables.
inline constexpr Message kFileNotFound{Id::file_not_found, "file not found.", Kind::not_found};
inline constexpr Message kBadMagic{Id::bad_magic, "bad magic number.", Kind::not_tiff};
inline constexpr Message kBigTiffHeader{Id::bigtiff_header, "bad magic number.", Kind::bigtiff_header};
inline constexpr Message kNoPrimary{Id::no_primary, "primary image attribute not found.", Kind::malformed};
inline constexpr Message kTooLarge{Id::too_large, "too large image size.", Kind::unsupported};
inline constexpr Message kBadPhotometric{Id::bad_photometric, "bad photometric interpretation.", Kind::unsupported};
inline constexpr Message kTooManySamples{Id::too_many_samples, "too many samples per pixel.", Kind::unsupported};
inline constexpr Message kTooManyBits{Id::too_many_bits, "too many bits per sample.", Kind::unsupported};
inline constexpr Message kBadPlanar{Id::bad_planar, "bad planar configuration.", Kind::planar_configuration};
inline constexpr Message kBadFillOrder{Id::bad_fill_order, "bad fill order.", Kind::unsupported};
inline constexpr Message kUnknownCompression{Id::unknown_compression, "unknown image compression method.", Kind::compression};
inline constexpr Message kUnknownPredictor{Id::unknown_predictor, "unknown differencing predictor.", Kind::unsupported};
inline constexpr Message kDescriptionNoMemory{Id::description_no_memory, "image description memory allocation error.", Kind::no_memory};
inline constexpr Message kCellsNoMemory{Id::cells_no_memory, "cell memory allocation error.", Kind::no_memory};
inline constexpr Message kOffsetsNoMemory{Id::offsets_no_memory, "strip offset memory allocation error.", Kind::no_memory};
inline constexpr Message kOffsetsNotFound{Id::offsets_not_found, "strip offset not found.", Kind::no_strip_offsets};
inline constexpr Message kOffsetsBadCount{Id::offsets_bad_count, "bad number of strip offset.", Kind::malformed};
inline constexpr Message kCountsNoMemory{Id::counts_no_memory, "strip bytes count memory allocation error.", Kind::no_memory};
inline constexpr Message kCountsNotFound{Id::counts_not_found, "strip bytes count not found.", Kind::malformed};
inline constexpr Message kCountsBadCount{Id::counts_bad_count, "bad number of strip bytes count.", Kind::malformed};
// LZW strips.
inline constexpr Message kLzwTooFew{Id::lzw_too_few, "LZW too few codes.", Kind::lzw_without_end_code};
inline constexpr Message kLzwNoFirstClear{Id::lzw_no_first_clear, "LZW missing first clear code.", Kind::malformed};
inline constexpr Message kLzwEndOfCode{Id::lzw_end_of_code, "LZW unexpected end of code.", Kind::malformed};
inline constexpr Message kLzwUnknownAfterClear{Id::lzw_unknown_after_clear, "LZW unknown code after clear code.", Kind::malformed};
inline constexpr Message kLzwTooLarge{Id::lzw_too_large, "LZW too large code.", Kind::malformed};
inline constexpr Message kLzwOverflow{Id::lzw_overflow, "LZW code table overflow.", Kind::malformed};
inline constexpr Message kLzwNoEnd{Id::lzw_no_end, "LZW missing end of codes.", Kind::spare_strip_bytes};
inline constexpr Message kLzwTooMany{Id::lzw_too_many, "LZW too many codes.", Kind::spare_strip_bytes};
// PackBits strips.
inline constexpr Message kMpbTooFew{Id::mpb_too_few, "MPB too few codes.", Kind::malformed};
inline constexpr Message kMpbTooMany{Id::mpb_too_many, "MPB too many codes.", Kind::spare_strip_bytes};
// A strip, strip table or header value that the file is too short for.
inline constexpr Message kUnexpectedEof{Id::unexpected_eof, "unexpected end of file.", Kind::malformed};
// The system failed a read of the image (not an end of file).
inline constexpr Message kReadFailed{Id::read_failed, "read error.", Kind::io};

// Every message in the order of ReadError::Message, where ReadError finds
// its text and kind by the id alone; checked below, so that a message added
// to one list and not the other, or out of order, does not build.
inline constexpr const Message* kMessageTable[] = {
    &kTooFewCodes,
    &kTooManyCodes,
    &kFileNotFound,
    &kBadMagic,
    &kBigTiffHeader,
    &kNoPrimary,
    &kTooLarge,
    &kBadPhotometric,
    &kTooManySamples,
    &kTooManyBits,
    &kBadPlanar,
    &kBadFillOrder,
    &kUnknownCompression,
    &kUnknownPredictor,
    &kDescriptionNoMemory,
    &kCellsNoMemory,
    &kOffsetsNoMemory,
    &kOffsetsNotFound,
    &kOffsetsBadCount,
    &kCountsNoMemory,
    &kCountsNotFound,
    &kCountsBadCount,
    &kLzwTooFew,
    &kLzwNoFirstClear,
    &kLzwEndOfCode,
    &kLzwUnknownAfterClear,
    &kLzwTooLarge,
    &kLzwOverflow,
    &kLzwNoEnd,
    &kLzwTooMany,
    &kMpbTooFew,
    &kMpbTooMany,
    &kUnexpectedEof,
    &kReadFailed,
};

constexpr bool message_table_in_order() {
    std::size_t i = 0;
    for (const Message* m : kMessageTable)
        if (static_cast<std::size_t>(m->id) != i++) return false;
    return i == static_cast<std::size_t>(Id::read_failed) + 1;
}
static_assert(message_table_in_order(), "kMessageTable must list every message once, in ReadError::Message's order");

inline const Message& message_of(Id id) { return *kMessageTable[static_cast<std::size_t>(id)]; }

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
