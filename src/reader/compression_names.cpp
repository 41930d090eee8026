/*
 * Looks up compression numbers by a linear search of one constant table that two kinds of caller
 * share. compression_name gives the name of any listed number, while compression_detail_name holds
 * it back where the row sets bare_in_detail. compression_detail builds on the latter, so flagged
 * and unlisted numbers both end up as the plain number.
 */
#include <korvint/compression_names.h>

#include <iterator>

#include "error_detail.h"

namespace korvint {

namespace {

struct CompressionName {
    std::uint16_t number;
    const char* name;
    // The detail line has always shown these as the bare number
    // ("Compression 34887"), though the check line names them; kept so.
    bool bare_in_detail = false;
};

constexpr CompressionName kCompressionNames[] = {
    {1, "uncompressed"},
    {2, "CCITT RLE"},
    {3, "CCITT G3"},
    {4, "CCITT G4"},
    {5, "LZW"},
    {6, "old JPEG"},
    {7, "JPEG"},
    {8, "Deflate"},
    {32766, "NeXT", true},
    {32771, "CCITT RLEW"},
    {32773, "PackBits"},
    {32809, "ThunderScan"},
    {32909, "PixarLog", true},
    {32946, "Deflate"},
    {34661, "JBIG", true},
    {34676, "SGILog"},
    {34677, "SGILog24"},
    {34712, "JPEG 2000"},
    {34887, "LERC", true},
    {34925, "LZMA"},
    {50000, "ZSTD"},
    {50001, "WebP"},
};

// The comparison is made in 32 bits, so a value beyond 65535 matches no row: 65544 is not cut down
// to 8 and taken for Deflate.
const CompressionName* find(std::uint32_t compression) {
    for (const CompressionName& c : kCompressionNames)
        if (c.number == compression) return &c;
    return nullptr;
}

}  // namespace

const char* compression_name(std::uint32_t compression) {
    const CompressionName* c = find(compression);
    return c == nullptr ? nullptr : c->name;
}

namespace detail {

const char* compression_detail_name(std::uint32_t compression) {
    const CompressionName* c = find(compression);
    return c != nullptr && !c->bare_in_detail ? c->name : nullptr;
}

std::string compression_detail(std::uint32_t compression) {
    // Called without a name list, field_value yields just "Compression 50000"; the next line
    // appends " (ZSTD)".
    std::string text = field_value("Compression", compression);
    if (const char* name = compression_detail_name(compression)) text += std::string(" (") + name + ')';
    return text;
}

}  // namespace detail

}  // namespace korvint
