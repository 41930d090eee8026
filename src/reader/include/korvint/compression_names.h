// The names of TIFF compressions, one table for every line that names one:
// the reader's detail line ("Compression 8 (Deflate)"), --check's ok line
// and --json (the driver), and the lenient reader's bounds.
//
// Contract: a pure function, callable from any thread.
#pragma once

#include <cstdint>

namespace korvint {

// The usual name of a compression number ("uncompressed", "LZW", "Deflate",
// "CCITT G4", ...), or nullptr for a number without one.
const char* compression_name(std::uint32_t compression);

}  // namespace korvint
