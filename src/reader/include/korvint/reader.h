// The korvint TIFF reader: one strict decoder for single-sample grayscale
// strips (uncompressed, LZW, PackBits; 0 to 16 bits per sample).
//
// Contract: in, a file's name (or the very file another reader has open);
// out, the first image's attributes and its rows as right-aligned 16-bit
// cells (or mapped to the full 16-bit range, when asked), or a ReadError. An ImageReader is used by one thread at a time,
// and each thread may have its own; read_image may be called from any
// thread. Nothing is printed, and nothing ends the process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>

#include <korvint/kept_tags.h>
#include <korvint/platform.h>
#include <korvint/reader_messages.h>
#include <korvint/sample_unpack.h>

namespace korvint {

namespace detail {
struct ReaderState;
struct ReaderStateDeleter {
    void operator()(ReaderState* s) const noexcept;
};
}  // namespace detail

// What the file holds where the reader failed, as numbers: the detail's
// text says the same for people; a caller that chooses words of its own
// chooses by these, never by the text. Each field is set only by the
// failures that have it, and is zero (or empty) otherwise.
struct RejectFacts {
    // The field the failure is about (its TIFF tag: 259 for Compression),
    // with its value and the value's name when it has one ("Deflate").
    // StripOffsets' failure on a tiled image names TileOffsets (324).
    std::uint16_t tag = 0;
    std::uint32_t value = 0;
    const char* value_name = nullptr;
    // The name is not a regular file ("bad magic number.").
    bool not_regular = false;
    // The file's size when it was opened.
    std::uint64_t file_size = 0;
    // Where the header puts the first directory, and the entries its count
    // claims (when the file holds the count): for a directory the file may
    // end inside, whose entries then read as absent. Set by "primary image
    // attribute not found." and the strip tables' "not found.".
    bool directory_known = false;
    std::uint64_t directory_at = 0;
    std::optional<std::uint32_t> directory_entries;
    // Inside a strip: which one, and its first row and row count.
    std::optional<std::uint32_t> strip;
    std::uint32_t strip_first_row = 0, strip_rows = 0;
};

// Every reader failure: the image's name as it was passed in, one fixed
// message ("too few codes.", "bad magic number.", ...) named by its id
// (message_id()), the kind of failure it is, and, where there is one, a
// short text saying what the file holds where it failed ("Compression 8
// (Deflate)"), so that a user knows what to convert first. Nothing else
// escapes the reader except this.
class ReadError : public std::runtime_error {
public:
    // What kind of failure it is, set where it is raised: callers decide by
    // this, never by the message's text.
    enum class Kind {
        malformed,             // a broken or cut-short file
        not_found,             // "file not found."
        not_tiff,              // "bad magic number.": no TIFF header, or not a regular file
        bigtiff_header,        // "bad magic number." on a BigTIFF header
        io,                    // "read error.": the system failed a read
        no_memory,             // an allocation for the image failed
        unsupported,           // a valid field this reader does not take (photometric, bits, ...)
        compression,           // "unknown image compression method."
        planar_configuration,  // "bad planar configuration."
        no_strip_offsets,      // "strip offset not found." (a tiled image among others)
        spare_strip_bytes,     // a strip with bytes after its data ("... too many codes.", no end code read)
        lzw_without_end_code,  // "LZW too few codes.": an LZW strip ending without its end code
    };

    // Which message it is, one name for each (bad_magic and bigtiff_header
    // share their text): callers that say more than the message, in words of
    // their own, choose by this, never by the text. Each has one fixed text
    // and one Kind, listed with it in korvint/reader_messages.h.
    enum class Message : std::uint8_t {
#define KORVINT_READER_MESSAGE_ID(id, text, kind) id,
        KORVINT_READER_MESSAGES(KORVINT_READER_MESSAGE_ID)
#undef KORVINT_READER_MESSAGE_ID
    };

    // The message's text and kind are the message's own.
    ReadError(std::string file_name, Message message, std::string detail = {}, const RejectFacts& facts = {});
    // The fixed text and the kind of a message, by its id.
    static const char* text_of(Message message) noexcept;
    static Kind kind_of(Message message) noexcept;
    const std::string& file_name() const noexcept { return file_name_; }
    const char* message() const noexcept { return what(); }
    Message message_id() const noexcept { return message_; }
    const std::string& detail() const noexcept { return detail_; }
    Kind kind() const noexcept { return kind_; }
    // The same as numbers, where the reader failed.
    const RejectFacts& facts() const noexcept { return facts_; }

private:
    std::string file_name_;
    std::string detail_;
    RejectFacts facts_;
    Message message_;
    Kind kind_;
};

// The first image's attributes, as open() found them.
struct ImageInfo {
    std::uint32_t width = 0, height = 0;     // 1 .. 2^31 - 1
    int bits = 0;                            // 0..16
    std::uint16_t compression = 1;           // 1, 5 or 32773
    std::optional<std::string> description;  // only when asked for; nullopt when the file has none
    // The first directory's next-directory offset, when it points inside the
    // file (a directory's count fits there); 0 when the file has no further
    // directory, or when the offset lies beyond the file.
    std::uint32_t next_directory = 0;
};

// The most directories count_pages() walks.
inline constexpr std::uint32_t kPageBound = 65536;

// The directory chain from the first directory, as walk_pages() found it:
// how many directories it holds, or why it cannot be followed to its end.
struct PageChain {
    enum class End {
        last,      // a directory with no further one (or one beyond the file)
        loops,     // a directory leads back to one already counted
        too_long,  // more directories than the bound
    };
    End end = End::last;
    std::uint32_t pages = 1;  // directories counted (at the bound: the bound)
    std::uint32_t loop_to = 0;  // loops: the offset of the directory met again
};

// The strips of a first directory that also stores further planes right
// after its own (a one-directory stack): its strips uncompressed and back
// to back, and how many whole planes of that size the file holds from the
// first plane's start on.
struct PlaneRun {
    std::uint64_t start = 0;   // the first strip's offset
    std::uint64_t bytes = 0;   // one plane: every strip's bytes
    std::uint64_t planes = 0;  // whole planes in the file, the first one included
};

// The reader as an object: it owns everything that decoding an image needs
// (the open file, the strip window, the decoders' tables), so each thread
// can have its own. One image at a time; reusable image after image.
//
//   ImageReader reader;
//   const ImageInfo& info = reader.open("a.tif");
//   reader.begin_rows();
//   while (reader.rows_read() < info.height) reader.read_rows(buffer, n);
//
// A ReadError ends the image: the file is closed, and only open() may follow.
// Calls out of this order (rows before begin_rows, more rows than the image
// has) throw std::logic_error.
class ImageReader {
public:
    ImageReader();
    ~ImageReader();
    ImageReader(const ImageReader&) = delete;
    ImageReader& operator=(const ImageReader&) = delete;

    // Opens file_name (the name is copied), reads the header and checks every
    // attribute in the fixed order, then reads ImageDescription when
    // want_description. The result stays valid until the next open() or
    // close(). Throws ReadError.
    const ImageInfo& open(const char* file_name, bool want_description = true);

    // The same on a file the caller opened (platform::open_regular_file),
    // read with positioned reads: the very file, which other readers (the
    // lenient one) may read after this one. A failure to open it is said as
    // open() says it ("file not found.", "bad magic number." for a name
    // that is not a regular file). The file stays the caller's, open after
    // close() and after a ReadError.
    const ImageInfo& open(const platform::OpenedFile& file, const char* file_name, bool want_description = true);

    // Opens the image `other` has open: the very file, not its name again
    // (which may name another file by then), and the very page (a later
    // directory, a plane), as open() does; for a second reader of one image. Throws ReadError, and std::logic_error when
    // other has no image open.
    const ImageInfo& open_same(const ImageReader& other, bool want_description = true);

    // Reads ImageDescription into the info open() returned, for an image
    // opened without it: the attributes are then at hand before the
    // description can fail. Between open() and begin_rows(). Throws
    // ReadError, and std::logic_error out of that order.
    const ImageInfo& read_description();

    // The fields of these groups the image's directory holds (only when
    // asked: no other step reads them), each of its type and count with its
    // values inside the file kept, and the rest dropped with the reason;
    // no such field fails the image, and no other check or message changes.
    // Between open() and begin_rows(). Throws ReadError only on a failed
    // read, and std::logic_error out of that order.
    PageTags read_kept_tags(TagGroups groups);

    // How many directories the chain from the first one holds: each further
    // directory's entry count and next offset are read (a few bytes each),
    // nothing else. nullopt when it cannot be counted: a directory that
    // loops back to one already counted, or more than `bound` of them. An
    // offset outside the file ends the chain, as next_directory says.
    // Between open() and close(); never throws ReadError.
    std::optional<std::uint32_t> count_pages(std::uint32_t bound = kPageBound);
    // The same walk, saying why a chain it cannot count ends.
    PageChain walk_pages(std::uint32_t bound = kPageBound);

    // Opens the next page: the directory the open page's next_directory
    // names (not 0), on the same file, with every check and message open()
    // gives the first page; the result replaces the open page's. A caller
    // following a whole chain walks it first (walk_pages) for loops. Throws
    // ReadError, and std::logic_error without a next page.
    const ImageInfo& open_next_page(bool want_description = true);

    // After begin_rows on the first directory: its strips as a run of planes
    // when they are uncompressed and each starts where the one before ends;
    // nullopt otherwise.
    std::optional<PlaneRun> plane_run() const;

    // Opens plane `plane` (from 0) of a one-directory stack whose first
    // plane is `run`: the first directory again, with every check, its
    // strips read `plane` times run.bytes further on. The description, when
    // wanted, is the directory's. Throws ReadError.
    const ImageInfo& open_plane(const PlaneRun& run, std::uint64_t plane, bool want_description = false);

    // Looks up and reads the strip tables (StripOffsets, then
    // StripByteCounts). Throws ReadError.
    void begin_rows();

    // Decodes the next `count` rows into dst: count * width cells, row after
    // row, each sample right-aligned in host order. Each strip's own tests
    // run as rows cross it: the first row of a strip starts it, its last row
    // ends it (a strip with bytes left over fails in the call that reads its
    // last row). The samples do not depend on how the rows are divided into
    // calls. At 0 bits the cells are set to 0. Throws ReadError.
    void read_rows(std::uint16_t* dst, std::uint32_t count);

    // The next `count` samples of the current row, for rows too wide to hold
    // whole: a row read in parts from its first sample to its last, every
    // part but the row's last a multiple of 8 samples. The samples are those
    // read_rows gives. Whole rows (read, skip, jump) only between rows.
    // Throws ReadError, and std::logic_error for a part out of these bounds.
    void read_row_part(std::uint16_t* dst, std::uint32_t count);

    // As read_rows, but the samples are discarded; every check still runs.
    // At 0 bits only the strips' own tests run.
    void skip_rows(std::uint32_t count);

    // After begin_rows: the rows of each strip (the last strip may hold
    // fewer). Strips are independent of each other.
    std::uint32_t rows_per_strip() const;
    // Before begin_rows: what rows_per_strip will be, for planning a stack's
    // pages before any is read; 0 when the field cannot be read (begin_rows
    // then says why). The image stays open either way.
    std::uint32_t planned_rows_per_strip();

    // Moves to `row`, the first row of a strip at or after the next row to
    // read, without reading the strips in between: their tests do not run.
    // Only between strips. For decoding one image on several readers, each
    // taking the strips the others leave. Throws std::logic_error otherwise.
    void jump_to_row(std::uint32_t row);

    // How read_rows and read_row_part fill their cells: each sample as
    // stored (SampleScale::none, the default) or mapped to the full 16-bit
    // range (SampleScale::bits; korvint/sample_unpack.h says how, and 0-bit
    // samples stay 0). Kept for every image from then on, until set again.
    // The checks, the failures and the bytes read are the same either way.
    void set_scale(SampleScale scale) noexcept;

    // Rows delivered or skipped since begin_rows; a call that fails adds none.
    std::uint32_t rows_read() const noexcept;

    // Closes the image; open() and the destructor do it too.
    void close() noexcept;

private:
    std::unique_ptr<detail::ReaderState, detail::ReaderStateDeleter> state_;
};

// The decoded image: width x height unsigned 16-bit samples in one
// contiguous block, row 0 first, each sample right-aligned (an 8-bit image
// keeps the values 0 to 255).
class ImageRows {
public:
    ImageRows() = default;

    std::uint32_t width() const noexcept { return width_; }
    std::uint32_t height() const noexcept { return height_; }

    std::uint16_t* row(std::uint32_t r) noexcept { return cells_.get() + offset(r); }
    const std::uint16_t* row(std::uint32_t r) const noexcept { return cells_.get() + offset(r); }

    // All samples in row order, no gaps between rows.
    std::span<const std::uint16_t> samples() const noexcept {
        return {cells_.get(), std::size_t{width_} * height_};
    }

    // Allocates zeroed cells for width x height samples; false when the block
    // cannot be had (the size overflows or the allocation fails).
    bool allocate(std::uint32_t width, std::uint32_t height) noexcept;

private:
    static constexpr std::size_t kMapThreshold = std::size_t{4} << 20;
    struct FreeCells {
        std::size_t bytes;  // of a mapping; 0 for a heap block
        void operator()(std::uint16_t* p) const noexcept;
    };
    std::size_t offset(std::uint32_t r) const noexcept { return std::size_t{r} * width_; }

    std::uint32_t width_ = 0;
    std::uint32_t height_ = 0;
    std::unique_ptr<std::uint16_t[], FreeCells> cells_;
};

// Reads the first image of a TIFF file through an ImageReader of its own,
// so calls on different threads do not meet. Each out-pointer may be null;
// width, height and bits (ImageInfo's) are stored once the attributes pass
// their checks, before the rest is read. With description_out null
// ImageDescription is not looked up; it receives nullopt when the file has
// no ASCII description. With rows_out null no pixel data is read and the
// strip attributes are not looked up; otherwise the cells are allocated
// before them. Throws ReadError on every failure.
void read_image(const char* file_name, std::uint32_t* width_out, std::uint32_t* height_out, int* bits_out,
                ImageRows* rows_out, std::optional<std::string>* description_out);

}  // namespace korvint
