// The libtiff path for files the strict reader turns away but libtiff can
// decode (other compressions, tiles, BigTIFF, strips with bytes to spare):
// the first image, one integer sample per pixel of 1 to 16 bits, streamed a
// few rows at a time. The choice of when to come here is the caller's.
//
// Contract: a LenientReader is one image at a time, used by one thread at a
// time; each thread has its own (libtiff's handles are per reader). In: a
// name, or a handle to a file another reader opened (read with positioned
// reads, never closed here). Out: LenientInfo, then rows top to bottom
// without gaps, or a LenientError with libtiff's reason. Nothing is printed.
#pragma once

#include <korvint/kept_tags.h>
#include <korvint/platform.h>
#include <korvint/sample_unpack.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <exception>
#include <string>
#include <utility>
#include <vector>

namespace korvint {

struct LenientInfo {
    std::uint32_t width = 0, height = 0;
    int bits = 0;                            // 1..16
    std::uint16_t compression = 1;           // the file's Compression value
    std::optional<std::string> description;  // ImageDescription when present (ASCII, up to its first NUL)
    bool tiled = false, big_tiff = false;
    // The first directory names a next one (SubIFDs are not pages).
    bool more_pages = false;
};

// Why libtiff could not (or would not) give the image: libtiff's own first
// error or warning text ("module: message"), or the reason of one of this
// reader's checks of what libtiff found; and whether memory ran out.
class LenientError : public std::exception {
public:
    enum class Source {
        libtiff,  // libtiff's message, as it formatted it
        check,    // this reader refused what libtiff found (or a call out of order)
    };
    LenientError(Source source, std::string text, bool out_of_memory = false)
        : text_(std::move(text)), source_(source), out_of_memory_(out_of_memory) {}
    Source source() const noexcept { return source_; }
    const std::string& text() const noexcept { return text_; }
    // Memory ran out (libtiff's message came as an allocation failed), not
    // anything in the file: with more memory the image might read.
    bool out_of_memory() const noexcept { return out_of_memory_; }
    const char* what() const noexcept override { return text_.c_str(); }

private:
    std::string text_;
    Source source_;
    bool out_of_memory_;
};

// libtiff, as built here, decodes this compression: the first thing the
// reader asks of an image's codec.
bool lenient_decodes(std::uint16_t compression) noexcept;

class LenientReader {
public:
    LenientReader();
    ~LenientReader();
    // libtiff holds a pointer to this object for its messages.
    LenientReader(const LenientReader&) = delete;
    LenientReader& operator=(const LenientReader&) = delete;

    // Opens the file with libtiff and checks that its first image is one we
    // can take and that its claimed sizes are backed by the file's bytes.
    // libtiff's warnings while reading the directory are ignored; its errors
    // are not. Throws LenientError with the reason. Closes any file opened
    // before.
    const LenientInfo& open(const char* file_name);
    // The same on a file already open for reading, named file_name in
    // messages: the very file another reader checked, read with positioned
    // reads (so that readers on one descriptor do not meet). The descriptor
    // stays the caller's and must stay open until close(). It is
    // look() followed by begin_rows().
    const LenientInfo& open(platform::FileHandle file, const char* file_name);

    // open() in two steps, so that the caller may refuse the image by what
    // it is (its size, its description) before its layout is checked: look
    // opens the file and checks the samples (their count, format and
    // bits), the size and the description; begin_rows checks the rest
    // (codec, layout, every strip or tile against the file's bytes). Both
    // throw LenientError; only begin_rows may follow look.
    const LenientInfo& look(platform::FileHandle file, const char* file_name);
    void begin_rows();
    // look() on page `page` (from 0) of the file: its directory in the
    // chain, for a second reader of a later page.
    const LenientInfo& look(platform::FileHandle file, const char* file_name, std::uint32_t page);
    // The page after the one open, looked at as look() looks at the first
    // (begin_rows follows): the chain's next directory, never a SubIFD.
    // Throws LenientError, also when libtiff finds the chain looping.
    const LenientInfo& next_page();

    // The fields of these groups the image has, as libtiff read them
    // (TIFFGetField: libtiff converts the fields it knows to their types;
    // the GeoTIFF ones keep the file's), each held to its field's rule;
    // the rest dropped with the reason. After look(), before the first
    // row. Never throws for a field; LenientError when no image is open.
    PageTags read_kept_tags(TagGroups groups);

    // The next `count` rows into dst (count * width cells, row order), each
    // sample unchanged and right-aligned in 16 bits, host order, or mapped
    // to the full 16-bit range by its bits (set_scale). Any libtiff
    // error or warning while decoding throws LenientError; so does asking
    // for rows past the end or reading before a successful open. After a
    // throw every further call throws the same reason.
    void read_rows(std::uint16_t* dst, std::uint32_t count);

    // The next `count` samples of the current row, for rows too wide to hold
    // whole in cells: from the row's first sample to its last, every part
    // but the last a multiple of 8 samples. Whole rows only between rows.
    void read_row_part(std::uint16_t* dst, std::uint32_t count);

    // How read_rows and read_row_part fill their cells: as the strict
    // reader's ImageReader::set_scale says. Kept for every image from then
    // on, until set again.
    void set_scale(SampleScale scale) noexcept;

    // The rows handed out so far.
    std::uint32_t rows_read() const noexcept;

    // The rows that libtiff decodes together: a strip's, or a row of tiles'.
    std::uint32_t rows_per_unit() const noexcept;
    // Moves forward to `row`, the first row of a unit, without decoding the
    // rows in between: for decoding one image on several readers.
    void jump_to_row(std::uint32_t row);

    void close() noexcept;

    // Per-handle message sink; public only so that libtiff's C callbacks can
    // reach it.
    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace korvint
