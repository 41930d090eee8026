/*
 * Looks up entries of an image file directory and reads their SHORT or LONG values in the file's
 * own byte order. select_byte_order stores a pair of integer readers in the shared reader state,
 * and the lookups decode through those pointers, so a valid mark must have been seen first. Scalar
 * and array lookups go through find_tag, which leaves the cursor at the matching entry's value
 * count, and they read on from there. Arrays take two steps: find_tag_array locates the values,
 * read_tag_array seeks to them and widens them to 32 bits.
 */
#include "byte_order.h"

#include "state.h"

namespace korvint::detail {

namespace {

// A byte past the end of the file arrives as -1 and is merged as it comes,
// so a missing byte reads as 0xFF and spreads into the higher bytes.
std::uint16_t read16_le(ImageFile& f) {
    std::uint32_t first = static_cast<std::uint32_t>(f.get_byte());
    std::uint32_t second = static_cast<std::uint32_t>(f.get_byte());
    return static_cast<std::uint16_t>(first | (second << 8));
}

std::uint16_t read16_be(ImageFile& f) {
    std::uint32_t first = static_cast<std::uint32_t>(f.get_byte());
    std::uint32_t second = static_cast<std::uint32_t>(f.get_byte());
    return static_cast<std::uint16_t>((first << 8) | second);
}

std::uint32_t read32_le(ImageFile& f) {
    // Read in a statement of its own because both calls move the cursor and C++ does not fix which
    // operand of | is evaluated first.
    std::uint32_t low = read16_le(f);
    return low | (static_cast<std::uint32_t>(read16_le(f)) << 16);
}

std::uint32_t read32_be(ImageFile& f) {
    std::uint32_t high = read16_be(f);
    return (high << 16) | read16_be(f);
}

}  // namespace

ByteOrder select_byte_order(int mark) {
    ReaderState& s = reader_state();
    if (mark == 0x49) {
        s.read16 = read16_le;
        s.read32 = read32_le;
        return ByteOrder::little_endian;
    }
    if (mark == 0x4D) {
        s.read16 = read16_be;
        s.read32 = read32_be;
        return ByteOrder::big_endian;
    }
    return ByteOrder::invalid;
}

std::uint16_t find_tag(std::uint32_t ifd_offset, std::uint16_t tag) {
    ReaderState& s = reader_state();
    ImageFile& f = s.file;
    f.seek(ifd_offset);
    std::uint32_t entries = s.read16(f);
    for (std::uint32_t i = 0; i < entries; ++i) {
        if (s.read16(f) == tag) return s.read16(f);
        // An entry is 12 bytes: tag 2, type 2, count 4, value field 4. With the tag consumed, 10
        // remain before the next entry.
        f.skip(10);
    }
    return 0;
}

std::uint32_t get_scalar_tag(std::uint32_t ifd_offset, std::uint16_t tag, std::uint32_t fallback) {
    ReaderState& s = reader_state();
    std::uint16_t type = find_tag(ifd_offset, tag);
    // A SHORT fills the first two bytes of the value field in either byte order, so the width must
    // follow the type: big-endian 00 05 00 00 is 5 through read16 but 0x00050000 through read32.
    if (type == kTypeShort) return s.read32(s.file) == 1 ? s.read16(s.file) : fallback;
    if (type == kTypeLong) return s.read32(s.file) == 1 ? s.read32(s.file) : fallback;
    return fallback;
}

std::uint16_t get_short_tag(std::uint32_t ifd_offset, std::uint16_t tag, std::uint16_t fallback) {
    ReaderState& s = reader_state();
    if (find_tag(ifd_offset, tag) != kTypeShort) return fallback;
    return s.read32(s.file) == 1 ? s.read16(s.file) : fallback;
}

TagArray find_tag_array(std::uint32_t ifd_offset, std::uint16_t tag, std::uint32_t count) {
    ReaderState& s = reader_state();
    TagArray array;
    array.type = find_tag(ifd_offset, tag);
    if (array.type != kTypeShort && array.type != kTypeLong) return array;
    if (s.read32(s.file) != count) {
        array.status = TagArray::bad_count;
        return array;
    }
    // Values that fit into the 4-byte value field lie in the entry itself.
    std::uint32_t inline_max = array.type == kTypeShort ? 2 : 1;
    // The count has just been read, so the cursor is at the value field and tell() is the place of
    // inline values.
    array.values_at = count > inline_max ? s.read32(s.file) : s.file.tell();
    array.status = TagArray::found;
    return array;
}

void read_tag_array(const TagArray& array, std::uint32_t count, std::uint32_t* out) {
    ReaderState& s = reader_state();
    ImageFile& f = s.file;
    f.seek(array.values_at);
    if (array.type == kTypeShort) {
        for (std::uint32_t i = 0; i < count; ++i) out[i] = s.read16(f);
    } else {
        for (std::uint32_t i = 0; i < count; ++i) out[i] = s.read32(f);
    }
}

}  // namespace korvint::detail
