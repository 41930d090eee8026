// The reader's state (one object per reader, handed to every function that
// decodes), its failure path, and the table of operations that every strip
// source provides.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <korvint/reader.h>
#include <memory>
#include <string>

#include "image_file.h"
#include "messages.h"
#include "lzw_state.h"
#include "packbits_state.h"
#include "strip_input.h"
#include "unpack.h"

namespace korvint::detail {

// One strip's byte stream. begin_strip positions the source at a strip and
// sets its budget; next_bytes delivers the next n decoded bytes (the byte
// stream has no row boundaries); end_strip demands that the strip was
// consumed exactly. Chosen once per image from Compression.
struct StripSource {
    void (*begin_strip)(ReaderState& s, std::uint64_t offset, std::uint32_t byte_count);
    void (*next_bytes)(ReaderState& s, std::uint8_t* dst, std::size_t n);
    void (*end_strip)(ReaderState& s);
};

extern const StripSource raw_source;
extern const StripSource lzw_source;
extern const StripSource packbits_source;

struct FreeDeleter {
    void operator()(void* p) const noexcept { std::free(p); }
};
// StripOffsets or StripByteCounts, one value per strip.
using StripTable = std::unique_ptr<std::uint32_t[], FreeDeleter>;

struct ReaderState {
    // User-provided, so that the large buffers below (the strip window, the
    // LZW history) are never value-initialised: their pages are committed
    // only as strips use them.
    ReaderState() {}

    // Where the reader stands: no image, an image opened and checked, or its
    // strip tables read and rows being delivered.
    enum class Stage { closed, opened, rows };
    Stage stage = Stage::closed;

    // How cells hold samples (ImageReader::set_scale): the caller's choice,
    // kept from one image to the next.
    SampleScale scale = SampleScale::none;

    // The image being read, as the caller named it.
    std::string file_name;
    ImageFile file;

    // Byte-order readers of the current image (the file's 16 and 32-bit
    // numbers); read past the end of the file as in a stdio stream.
    std::uint16_t (*read16)(ReaderState&) = nullptr;
    std::uint32_t (*read32)(ReaderState&) = nullptr;

    // The image's attributes, from open.
    ImageInfo info;
    std::uint32_t ifd = 0;           // file offset of the open page's directory
    std::uint32_t first_ifd = 0;     // file offset of the first directory, from the header
    // A plane of a one-directory stack: how far past the directory's own
    // strips this plane's lie (0 for every directory's own image).
    std::uint64_t plane_shift = 0;
    bool swap_bytes = false;         // 16-bit samples in the other byte order than the host's
    std::uint16_t diff_mask = 0;     // (1 << bits) - 1 with Predictor 2, else 0
    const StripSource* source = nullptr;
    bool reverse_fill = false;       // FillOrder 2

    // The strip layout, from begin_rows.
    std::uint32_t rows_per_strip = 0;  // 1..height
    std::uint32_t strips = 0;          // ceil(height / rows_per_strip)
    StripTable offsets;
    StripTable byte_counts;
    std::uint32_t next_row = 0;        // rows delivered, 0..height
    std::uint32_t row_done = 0;        // samples of row next_row delivered by parts, 0..width - 1
    std::uint16_t diff_last = 0;       // with Predictor 2, the last sample of the part before
    std::uint32_t strip = 0;           // the strip of the next row; while in_strip, the open one
    bool in_strip = false;             // begin_strip ran and end_strip has not

    // The current strip's stored bytes and byte budget, shared by all sources.
    StripInput input;
    LzwState lzw;
    PackBitsState packbits;
    UnpackScratch scratch;
};

// A new state, its large buffers uncommitted. Throws std::bad_alloc.
using ReaderStatePtr = std::unique_ptr<ReaderState, ReaderStateDeleter>;
ReaderStatePtr make_reader_state();

// Ends the current image with one fixed message; the caller gets it as a
// ReadError carrying the file name. Inside a strip the detail says which
// strip and where it lies (for "unexpected end of file.", where the file
// ends); outside one it is empty.
[[noreturn]] void fatal_error(const ReaderState& s, Id message);
// The same, with a detail of the caller's.
[[noreturn]] void fatal_error(const ReaderState& s, Id message, std::string detail);
// The same, with the facts of the caller's (the file's size and the strip
// are added here).
[[noreturn]] void fatal_error(const ReaderState& s, Id message, std::string detail, RejectFacts facts);
// "read error." with the reason the system gave for the file's failed read.
[[noreturn]] void fatal_read_error(const ReaderState& s);

}  // namespace korvint::detail
