// The stored bytes of one strip, read from the file in large chunks, with
// the strip's byte budget. Sources charge every byte they take to the budget
// before using it; nothing is ever invented past the end of the file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "messages.h"
#include "image_file.h"

namespace korvint::detail {

struct ReaderState;

// Copies up to 16 bytes as two 8-byte words, both read before either is
// written: the caller guarantees 16 readable bytes at src and 16 writable
// bytes at dst, and ignores what lands past the bytes it wanted.
inline void copy_word_pair(std::uint8_t* dst, const std::uint8_t* src) {
    std::uint64_t a, b;
    std::memcpy(&a, src, 8);
    std::memcpy(&b, src + 8, 8);
    std::memcpy(dst, &a, 8);
    std::memcpy(dst + 8, &b, 8);
}

// The functions that can fail take the state the input belongs to: a
// failure names its file and strip.
struct StripInput {
    // Chunk read from the file at a time; the padding lets decoders load a
    // few bytes past the last valid one without a bounds test.
    static constexpr std::size_t kWindow = std::size_t{1} << 20;
    static constexpr std::size_t kPadding = 16;
    // Runs of at least this many bytes are read straight to their place.
    static constexpr std::size_t kDirect = std::size_t{64} << 10;

    ImageFile* file = nullptr;
    std::uint64_t offset = 0;      // file offset of the strip
    std::uint32_t byte_count = 0;  // the budget at the start of the strip
    std::uint64_t taken = 0;       // bytes charged so far, 0..byte_count
    std::uint64_t readable = 0;    // strip bytes that the file holds, 0..byte_count
    bool reverse_bits = false;     // FillOrder 2: stored bytes are bit-reversed

    // window[0 .. win_len) holds strip bytes [win_start, win_start + win_len),
    // followed by zeros up to kPadding bytes. Left uninitialised when made:
    // its pages are committed as strips fill them.
    std::uint64_t win_start = 0;
    std::size_t win_len = 0;
    alignas(64) std::uint8_t window[kWindow + kPadding];

    void begin(ImageFile& f, std::uint64_t strip_offset, std::uint32_t strip_byte_count, bool reverse);

    // Bytes of the budget still unspent: the strip_bytes_left of the sources.
    std::uint64_t bytes_left() const noexcept { return byte_count - taken; }

    // Charges the strip bytes up to position end (exclusive). A byte beyond
    // the budget fails with the source's too_few message; a byte inside the
    // budget but past the end of the file fails with "unexpected end of file.".
    void take_to(const ReaderState& s, std::uint64_t end, Id too_few) {
        if (end > readable) [[unlikely]]
            fail_at(s, too_few);
        if (end > taken) taken = end;
    }

    // End of the bytes that may be read from the window without further
    // tests: loaded, and inside both the budget and the file.
    std::uint64_t fast_end() const noexcept {
        std::uint64_t end = win_start + win_len;
        return end < readable ? end : readable;
    }

    // Loads the window so that it starts at strip position pos and returns it.
    const std::uint8_t* load(const ReaderState& s, std::uint64_t pos);

    // Pointer to strip position pos (below readable) with at least n valid
    // or padding bytes after it (n <= kPadding or the bytes are charged);
    // reloads only when pos + n leaves the window before the strip's end.
    const std::uint8_t* at(const ReaderState& s, std::uint64_t pos, std::size_t n) {
        std::uint64_t win_end = win_start + win_len;
        if (pos >= win_start && (pos + n <= win_end || win_end == readable)) return window + (pos - win_start);
        return load(s, pos);
    }

    // Copies the charged strip bytes [pos, pos + n) to dst.
    void copy_out(const ReaderState& s, std::uint64_t pos, std::uint8_t* dst, std::size_t n);

    // The message for a strip that runs out before position end: too_few
    // when the budget ends first, "unexpected end of file." when the file does.
    Id shortfall(Id too_few) const;
    [[noreturn]] void fail_at(const ReaderState& s, Id too_few) const;

private:
    // A read of the strip's bytes came back short: the file failed or shrank.
    [[noreturn]] void read_failed(const ReaderState& s) const;
};

}  // namespace korvint::detail
