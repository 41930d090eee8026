// The reader's one process-wide state, its single failure path, and the
// table of operations that every strip source provides.
#pragma once

#include <cstddef>
#include <cstdint>

#include "image_file.h"
#include "strip_input.h"

namespace korvint::detail {

// One strip's byte stream. begin_strip positions the source at a strip and
// sets its budget; next_bytes delivers the next n decoded bytes (the byte
// stream has no row boundaries); end_strip demands that the strip was
// consumed exactly. Chosen once per image from Compression.
struct StripSource {
    void (*begin_strip)(std::uint32_t offset, std::uint32_t byte_count);
    void (*next_bytes)(std::uint8_t* dst, std::size_t n);
    void (*end_strip)();
};

extern const StripSource raw_source;
extern const StripSource lzw_source;
extern const StripSource packbits_source;

// LZW table bounds: codes 0-255 are bytes, 256 Clear, 257 EndOfInformation,
// 258-4095 table codes; 4096 means the table is full.
inline constexpr int kLzwClear = 256;
inline constexpr int kLzwEnd = 257;
inline constexpr int kLzwFirstFree = 258;
inline constexpr int kLzwTableFull = 4096;
// Decoded strings since the last Clear code are kept, and every table entry
// points into them. After a Clear, the first code yields 1 byte and the
// i-th further code at most i + 1; 3838 entries fit before the table is
// full, so the history never holds more than 3839 * 3840 / 2 bytes.
inline constexpr std::size_t kLzwHistory = 3839u * 3840u / 2u;
// The 256 byte codes' strings lie before the history proper.
inline constexpr std::size_t kLzwHistoryStart = 256;

struct ReaderState {
    // The image being read, exactly as the caller named it (not copied).
    const char* file_name = nullptr;
    ImageFile file;

    // Byte-order readers of the current image (the file's 16 and 32-bit
    // numbers); read past the end of the file as in a stdio stream.
    std::uint16_t (*read16)(ImageFile&) = nullptr;
    std::uint32_t (*read32)(ImageFile&) = nullptr;

    // The current strip's stored bytes and byte budget, shared by all sources.
    StripInput input;
    bool reverse_fill = false;  // FillOrder 2 for the current image

    // LZW decoder.
    std::uint64_t lzw_bit_pos = 0;  // strip position of the next unread bit
    int lzw_code_width = 9;         // 9..12
    int lzw_code_mask = 511;        // (1 << width) - 1: 511, 1023, 2047, 4095
    int lzw_next_free = kLzwFirstFree;  // 258..4096
    // The previous code's string lies at the end of the history:
    // lzw_history[lzw_history_len - lzw_old_len, lzw_history_len).
    std::uint32_t lzw_old_len = 0;
    std::size_t lzw_history_len = 0;   // kLzwHistoryStart..kLzwHistoryStart + kLzwHistory
    std::size_t lzw_pending_pos = 0;   // decoded bytes [pending, len) not yet delivered
    // Where the string of a code lies in the history, and its length (1 for
    // the byte codes, 2..3839 for table codes).
    struct LzwEntry {
        std::uint32_t pos;
        std::uint32_t len;
    };
    LzwEntry lzw_entries[kLzwTableFull];
    alignas(64) std::uint8_t lzw_history[kLzwHistoryStart + kLzwHistory + 64];

    // PackBits decoder. run > 0: literal bytes still to take from the strip;
    // run < 0: copies of value still to deliver; 0: a header comes next.
    std::int32_t packbits_run = 0;
    std::int32_t packbits_value = 0;  // 0..255
};

ReaderState& reader_state() noexcept;

// Ends the current image with one fixed message. The caller of read_image
// gets it as a ReadError carrying the file name.
[[noreturn]] void fatal_error(const char* message);

}  // namespace korvint::detail
