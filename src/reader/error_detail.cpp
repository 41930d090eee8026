/*
 * Composes the texts that tell what a file holds where reading it failed. Field values and types
 * get their names from constant tables and fall back to the number when no name is listed. The
 * strip texts take everything from the ReaderState and leave it unchanged; its strip member must
 * be a valid index into byte_counts and offsets.
 */
#include "error_detail.h"

#include <algorithm>
#include <cstring>

#include "state.h"

namespace korvint::detail {

// The null name ends each of these lists, not the value 0, because name_of tests the name. A list
// without that last row would be read past its end.
const ValueName kPhotometricNames[] = {
    {2, "RGB"},    {5, "separated"}, {6, "YCbCr"},     {8, "CIELab"}, {9, "ICCLab"},
    {10, "ITULab"}, {32844, "LogL"},  {32845, "LogLuv"}, {0, nullptr},
};
const ValueName kPlanarNames[] = {{2, "separate"}, {0, nullptr}};
const ValueName kPredictorNames[] = {{3, "floating point"}, {0, nullptr}};
const ValueName kSampleFormatNames[] = {
    {1, "unsigned"}, {2, "signed"}, {3, "float"}, {4, "void"}, {0, nullptr},
};

const char* name_of(std::uint32_t value, const ValueName* names) {
    // A null list is accepted and simply has no names, which is what field_value passes on by
    // default.
    for (const ValueName* n = names; n != nullptr && n->name != nullptr; ++n) {
        if (n->value == value) return n->name;
    }
    return nullptr;
}

std::string field_value(const char* field, std::uint32_t value, const ValueName* names) {
    std::string text = std::string(field) + ' ' + std::to_string(value);
    if (const char* name = name_of(value, names)) return text + " (" + name + ')';
    return text;
}

std::string type_name(std::uint16_t type) {
    // The index is the type number itself, so the null places must stay: they keep LONG8 at 16 and
    // make 0, 14 and 15 come out as "type 14" and the like.
    static constexpr const char* kNames[] = {nullptr,  "BYTE",      "ASCII",  "SHORT", "LONG",
                                             "RATIONAL", "SBYTE",   "UNDEFINED", "SSHORT", "SLONG",
                                             "SRATIONAL", "FLOAT",  "DOUBLE", "IFD",   nullptr,
                                             nullptr,  "LONG8",     "SLONG8", "IFD8"};
    if (type < std::size(kNames) && kNames[type] != nullptr) return kNames[type];
    return "type " + std::to_string(type);
}

std::string not_regular_detail(sys::FileKind kind) {
    const char* what = nullptr;
    switch (kind) {
        case sys::FileKind::directory: what = "directory"; break;
        case sys::FileKind::fifo: what = "FIFO"; break;
        case sys::FileKind::socket: what = "socket"; break;
        case sys::FileKind::character_device: what = "character device"; break;
        case sys::FileKind::block_device: what = "block device"; break;
        case sys::FileKind::regular:  // changed between two looks
        case sys::FileKind::symlink:
        // Returns at once because what is still null for these kinds and must not reach the
        // concatenation below.
        case sys::FileKind::other: return "not a regular file";
    }
    return std::string("not a regular file (") + what + ')';
}

std::string os_reason(int error) { return sys::error_text(error); }

std::string strip_detail(const ReaderState& s) {
    const std::uint64_t first = std::uint64_t{s.strip} * s.rows_per_strip;
    // The last strip may be cut short by the image height. With 16 rows per strip, strip 3 starts
    // at row 48; a height of 60 gives min(64, 60) - 1 = 59, and a height of 49 gives 48, which is
    // worded as a single row.
    const std::uint64_t last = std::min<std::uint64_t>(first + s.rows_per_strip, s.info.height) - 1;
    std::string rows = first == last ? "row " + std::to_string(first)
                                     : "rows " + std::to_string(first) + " to " + std::to_string(last);
    return "strip " + std::to_string(s.strip) + " of " + std::to_string(s.strips) + " (" + rows + "), " +
           std::to_string(s.byte_counts[s.strip]) + " bytes at offset " + std::to_string(s.plane_shift + s.offsets[s.strip]);
}

std::string strip_eof_detail(const ReaderState& s, std::uint64_t file_end) {
    // The offset includes plane_shift, as in strip_detail, so both texts give the same place for a
    // strip.
    return "strip " + std::to_string(s.strip) + " at offset " + std::to_string(s.plane_shift + s.offsets[s.strip]) + " with " +
           std::to_string(s.byte_counts[s.strip]) + " bytes; the file ends at " + std::to_string(file_end);
}

}  // namespace korvint::detail
