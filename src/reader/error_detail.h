// The texts of ReadError::detail(): what the file holds where it failed.
// Made only on a failure, never on the way to one.
#pragma once

#include <cstdint>
#include <string>

#include "system.h"

namespace korvint::detail {

struct ReaderState;

// "PlanarConfiguration 2 (separate)": the field, its value, and the value's name when
// it has one (names is a list of value and name pairs ending in a null name).
struct ValueName {
    std::uint32_t value;
    const char* name;
};
std::string field_value(const char* field, std::uint32_t value, const ValueName* names = nullptr);
// The value's name in names, or null.
const char* name_of(std::uint32_t value, const ValueName* names);

extern const ValueName kPhotometricNames[];
extern const ValueName kPlanarNames[];
extern const ValueName kPredictorNames[];
extern const ValueName kSampleFormatNames[];

// "Compression 8 (Deflate)", by the table of korvint/compression_names.h
// (compression_names.cpp).
std::string compression_detail(std::uint32_t compression);
// The name the detail line gives a compression, or nullptr where it shows
// the bare number.
const char* compression_detail_name(std::uint32_t compression);

// "SHORT", "LONG", ... or "type 99".
std::string type_name(std::uint16_t type);

// "not a regular file (FIFO)" for what a name turned out to be.
std::string not_regular_detail(sys::FileKind kind);

// The reason the system gave, as strerror says it.
std::string os_reason(int error);

// "strip 3 of 10 (rows 48 to 63), 1234 bytes at offset 5678": the strip the
// state stands in.
std::string strip_detail(const ReaderState& s);
// "strip 3 at offset 1234 with 500 bytes; the file ends at 1500": file_end
// is the file's size where the strip was found cut short (its size at
// opening, or at the read that fell short when it shrank meanwhile).
std::string strip_eof_detail(const ReaderState& s, std::uint64_t file_end);

}  // namespace korvint::detail
