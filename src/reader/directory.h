// The file's byte order and the lookups in its first image file directory.
// Only SHORT and LONG values are understood; every lookup scans the
// directory from its start, so lookups may come in any order. A byte past
// the end of the file reads as in a stdio stream (see directory.cpp); a
// failed read ends the image with "read error.".
#pragma once

#include <cstdint>
#include <optional>

#include <korvint/reader.h>

namespace korvint::detail {

struct ReaderState;
using korvint::PageChain;

enum class ByteOrder { little_endian, big_endian, invalid };

inline constexpr std::uint16_t kTypeAscii = 2;
inline constexpr std::uint16_t kTypeShort = 3;
inline constexpr std::uint16_t kTypeLong = 4;

// Whether the file's numbers are little-endian ("II").
bool little_endian(const ReaderState& s);
// Numbers in a file's byte order, from bytes already read.
struct FileOrder {
    bool little;
    explicit FileOrder(const ReaderState& s) : little(little_endian(s)) {}
    std::uint16_t u16(const std::uint8_t* b) const {
        return static_cast<std::uint16_t>(little ? b[0] | b[1] << 8 : b[0] << 8 | b[1]);
    }
    std::uint32_t u32(const std::uint8_t* b) const {
        return little ? b[0] | b[1] << 8 | b[2] << 16 | std::uint32_t{b[3]} << 24
                      : b[3] | b[2] << 8 | b[1] << 16 | std::uint32_t{b[0]} << 24;
    }
    std::uint64_t u64(const std::uint8_t* b) const {
        const std::uint64_t first = u32(b), second = u32(b + 4);
        return little ? first | second << 32 : first << 32 | second;
    }
};

// The next byte at the file's cursor, or -1 past the end of the file.
int next_byte(ReaderState& s);

// Selects read16/read32 of the state from the first byte of the file; any
// mark other than 'I' or 'M' leaves them as they were.
ByteOrder select_byte_order(ReaderState& s, int mark);

// The entry's field type, with the file standing at its value count; 0 when
// the directory has no entry with that tag (the first match wins).
std::uint16_t find_tag(ReaderState& s, std::uint32_t ifd_offset, std::uint16_t tag);

// The directory's entry count, when the file holds it (for a failure's
// facts: a failed read gives nothing rather than ending the image).
std::optional<std::uint32_t> entry_count(ReaderState& s, std::uint32_t ifd_offset);

// The 4 bytes after the directory's entries: where a further directory
// lies, or 0 when it lies outside the file (no room for its count there) or
// the bytes cannot be read. Never fails the image; no check depends on it.
std::uint32_t next_directory(ReaderState& s, std::uint32_t ifd_offset);

// The directories of the chain from the first one (s.first_ifd), at most
// bound, or why the chain cannot be counted.
PageChain walk_directories(ReaderState& s, std::uint32_t bound);

// One SHORT or LONG value (count exactly 1), else the default.
std::uint32_t get_scalar_tag(ReaderState& s, std::uint32_t ifd_offset, std::uint16_t tag, std::uint32_t fallback);

// One SHORT value (count exactly 1), else the default.
std::uint16_t get_short_tag(ReaderState& s, std::uint32_t ifd_offset, std::uint16_t tag, std::uint16_t fallback);

// One SHORT value (count exactly 1), else nothing.
std::optional<std::uint16_t> find_short_tag(ReaderState& s, std::uint32_t ifd_offset, std::uint16_t tag);

// What the first entry with the tag holds, for the failure texts: whether
// there is one, its type and count, and its value when that is one SHORT
// or LONG.
struct EntryShape {
    bool present = false;
    std::uint16_t type = 0;
    std::uint32_t count = 0;
    std::optional<std::uint32_t> value;
};
EntryShape describe_entry(ReaderState& s, std::uint32_t ifd_offset, std::uint16_t tag);

// An array of count SHORT or LONG values. The lookup and the reading are
// split so that the loader can test the array's place before it fills
// anything from it.
struct TagArray {
    enum Status { found = 0, absent = 1, bad_count = 2 } status = absent;
    std::uint16_t type = 0;
    std::uint32_t count = 0;      // the entry's count (when not absent)
    std::uint64_t values_at = 0;  // file offset of the first value
};
TagArray find_tag_array(ReaderState& s, std::uint32_t ifd_offset, std::uint16_t tag, std::uint32_t count);
// Reads the array's count values, zero-extended, into out.
void read_tag_array(ReaderState& s, const TagArray& array, std::uint32_t count, std::uint32_t* out);

}  // namespace korvint::detail
