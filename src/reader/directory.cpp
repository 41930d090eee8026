/*
 * Reads numbers in the file's byte order and uses them to search image file directories and to
 * follow their chain. select_byte_order has to come first, since it stores the readers that the
 * tag lookups call and that little_endian tests. The tag lookups move the file's cursor and go to
 * fatal_read_error on a failed read, while entry_count and next_directory use read_at, leave the
 * cursor alone and answer a failure with nothing or 0. find_tag stops at an entry's value count,
 * and the scalar and array lookups read on from there.
 */
#include "directory.h"

#include "state.h"

#include <algorithm>
#include <vector>

namespace korvint::detail {

namespace {

// A byte past the end of the file arrives as -1 and is merged as it comes,
// so a missing byte reads as 0xFF and spreads into the higher bytes.
std::uint16_t read16_le(ReaderState& s) {
    std::uint32_t first = static_cast<std::uint32_t>(next_byte(s));
    std::uint32_t second = static_cast<std::uint32_t>(next_byte(s));
    return static_cast<std::uint16_t>(first | (second << 8));
}

// The second byte is the low one here, so if only it is missing, its -1 covers the first as well:
// 0x12 and then the end reads as 0xFFFF, where read16_le gives 0xFF12.
std::uint16_t read16_be(ReaderState& s) {
    std::uint32_t first = static_cast<std::uint32_t>(next_byte(s));
    std::uint32_t second = static_cast<std::uint32_t>(next_byte(s));
    return static_cast<std::uint16_t>((first << 8) | second);
}

std::uint32_t read32_le(ReaderState& s) {
    // The first half is read in a statement of its own because the operands of | have no fixed
    // order of evaluation and each read moves the cursor.
    std::uint32_t low = read16_le(s);
    return low | (static_cast<std::uint32_t>(read16_le(s)) << 16);
}

std::uint32_t read32_be(ReaderState& s) {
    std::uint32_t high = read16_be(s);
    return (high << 16) | read16_be(s);
}

}  // namespace

int next_byte(ReaderState& s) {
    int b = s.file.get_byte();
    if (b == ImageFile::kFailed) [[unlikely]]
        fatal_read_error(s);
    return b;
}

// The stored function pointer is the only record of the byte order, so FileOrder and the cursor
// reads agree. The answer means something only once select_byte_order has accepted a mark.
bool little_endian(const ReaderState& s) { return s.read16 == read16_le; }

ByteOrder select_byte_order(ReaderState& s, int mark) {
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

std::optional<std::uint32_t> entry_count(ReaderState& s, std::uint32_t ifd_offset) {
    std::uint8_t c[2] = {};
    // The sum is made in 64 bits, so an offset near the 32-bit limit cannot wrap round to a small
    // one and pass the size test.
    if (std::uint64_t{ifd_offset} + 2 > s.file.size() || s.file.read_at(ifd_offset, c, 2) != 2) return std::nullopt;
    return FileOrder(s).u16(c);
}

std::uint32_t next_directory(ReaderState& s, std::uint32_t ifd_offset) {
    const std::optional<std::uint32_t> entries = entry_count(s, ifd_offset);
    if (!entries) return 0;
    // The count takes 2 bytes and each entry 12: a directory at offset 8 with 10 entries has its
    // link at 8 + 2 + 120 = 130, and the file must hold at least 134 bytes.
    const std::uint64_t at = std::uint64_t{ifd_offset} + 2 + 12 * std::uint64_t{*entries};
    std::uint8_t b[4] = {};
    if (at + 4 > s.file.size() || s.file.read_at(at, b, 4) != 4) return 0;
    const std::uint32_t next = FileOrder(s).u32(b);
    return std::uint64_t{next} + 2 <= s.file.size() ? next : 0;
}

PageChain walk_directories(ReaderState& s, std::uint32_t bound) {
    // Directories are at least 2 bytes apart, so a chain that revisits one
    // is caught by the offsets seen; a sorted vector keeps the walk small.
    std::vector<std::uint32_t> seen{s.first_ifd};
    PageChain chain;
    for (std::uint32_t next = next_directory(s, s.first_ifd); next != 0; next = next_directory(s, next)) {
        // One search serves both as the test for a repeat and as the place to insert, which keeps
        // seen sorted. For a chain 8, 200, 8 the second link finds 8 already there and loop_to
        // becomes 8.
        auto it = std::lower_bound(seen.begin(), seen.end(), next);
        if (it != seen.end() && *it == next) {
            chain.end = PageChain::End::loops;
            chain.loop_to = next;
            return chain;
        }
        // Tested after the repeat, so a chain that returns to a known directory just as the bound
        // is reached counts as a loop, not as too long.
        if (chain.pages == bound) {
            chain.end = PageChain::End::too_long;
            return chain;
        }
        seen.insert(it, next);
        ++chain.pages;
    }
    return chain;
}

std::uint16_t find_tag(ReaderState& s, std::uint32_t ifd_offset, std::uint16_t tag) {
    ImageFile& f = s.file;
    f.seek(ifd_offset);
    std::uint32_t entries = s.read16(s);
    // The count comes from 16 bits, so the scan stops after at most 65535 entries even when the
    // file ends sooner. An entry whose own type is 0 looks the same to the caller as an absent
    // one.
    for (std::uint32_t i = 0; i < entries; ++i) {
        if (s.read16(s) == tag) return s.read16(s);
        // The tag took 2 of the entry's 12 bytes; skipping the other 10 puts the cursor on the
        // next tag.
        f.skip(10);
    }
    return 0;
}

std::uint32_t get_scalar_tag(ReaderState& s, std::uint32_t ifd_offset, std::uint16_t tag, std::uint32_t fallback) {
    std::uint16_t type = find_tag(s, ifd_offset, tag);
    // The condition consumes the count, which leaves the cursor on the value field; a SHORT lies
    // in its first 2 bytes in either byte order.
    if (type == kTypeShort) return s.read32(s) == 1 ? s.read16(s) : fallback;
    if (type == kTypeLong) return s.read32(s) == 1 ? s.read32(s) : fallback;
    return fallback;
}

std::uint16_t get_short_tag(ReaderState& s, std::uint32_t ifd_offset, std::uint16_t tag, std::uint16_t fallback) {
    return find_short_tag(s, ifd_offset, tag).value_or(fallback);
}

std::optional<std::uint16_t> find_short_tag(ReaderState& s, std::uint32_t ifd_offset, std::uint16_t tag) {
    if (find_tag(s, ifd_offset, tag) != kTypeShort) return std::nullopt;
    if (s.read32(s) != 1) return std::nullopt;
    return s.read16(s);
}

EntryShape describe_entry(ReaderState& s, std::uint32_t ifd_offset, std::uint16_t tag) {
    EntryShape shape;
    ImageFile& f = s.file;
    f.seek(ifd_offset);
    std::uint32_t entries = s.read16(s);
    for (std::uint32_t i = 0; i < entries; ++i) {
        if (s.read16(s) != tag) {
            f.skip(10);
            continue;
        }
        // Set before the type is read, so an entry of type 0 can be told from a missing one, which
        // find_tag's result cannot do.
        shape.present = true;
        shape.type = s.read16(s);
        shape.count = s.read32(s);
        if (shape.count == 1 && shape.type == kTypeShort) shape.value = s.read16(s);
        if (shape.count == 1 && shape.type == kTypeLong) shape.value = s.read32(s);
        break;
    }
    return shape;
}

TagArray find_tag_array(ReaderState& s, std::uint32_t ifd_offset, std::uint16_t tag, std::uint32_t count) {
    TagArray array;
    array.type = find_tag(s, ifd_offset, tag);
    // An entry of another type keeps the status absent, though its type is recorded.
    if (array.type != kTypeShort && array.type != kTypeLong) return array;
    array.count = s.read32(s);
    if (array.count != count) {
        array.status = TagArray::bad_count;
        return array;
    }
    // Values that fit into the 4-byte value field lie in the entry itself.
    std::uint32_t inline_max = array.type == kTypeShort ? 2 : 1;
    // Two SHORT values fill the 4 bytes and start at the cursor, just after the count; three need
    // 6 bytes, so the field holds their offset instead.
    array.values_at = count > inline_max ? s.read32(s) : s.file.tell();
    array.status = TagArray::found;
    return array;
}

// Meant for an array whose status is found, since any type but SHORT is read as LONG here. The
// caller provides room for count elements in out.
void read_tag_array(ReaderState& s, const TagArray& array, std::uint32_t count, std::uint32_t* out) {
    s.file.seek(array.values_at);
    if (array.type == kTypeShort) {
        for (std::uint32_t i = 0; i < count; ++i) out[i] = s.read16(s);
    } else {
        for (std::uint32_t i = 0; i < count; ++i) out[i] = s.read32(s);
    }
}

}  // namespace korvint::detail
