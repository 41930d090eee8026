// The LZW decoder's constants and state, kept in ReaderState between
// requests of one strip.
#pragma once

#include <cstddef>
#include <cstdint>

namespace korvint::detail {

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

struct LzwState {
    std::uint64_t bit_pos = 0;      // strip position of the next unread bit
    int code_width = 9;             // 9..12
    int code_mask = 511;            // (1 << width) - 1: 511, 1023, 2047, 4095
    int next_free = kLzwFirstFree;  // 258..4096
    // The previous code's string lies at the end of the history:
    // history[history_len - old_len, history_len).
    std::uint32_t old_len = 0;
    std::size_t history_len = 0;  // kLzwHistoryStart..kLzwHistoryStart + kLzwHistory
    std::size_t pending_pos = 0;  // decoded bytes [pending, len) not yet delivered
    // Where the string of a code lies in the history, and its length (1 for
    // the byte codes, 2..3839 for table codes, 0 for Clear and
    // EndOfInformation).
    struct Entry {
        std::uint32_t pos;
        std::uint32_t len;
    };
    // Both arrays are left uninitialised when a state is made (about 7.4 MB):
    // a strip writes what it reads, and only what strips use is committed.
    Entry entries[kLzwTableFull];
    alignas(64) std::uint8_t history[kLzwHistoryStart + kLzwHistory + 64];
};

}  // namespace korvint::detail
