// The one output format: an uncompressed little-endian 16-bit min-is-black
// TIFF, one raw strip per row, written through libtiff into a file the
// caller holds open (an OutputFile's temporary).
//
// Contract: a Tiff16Writer is used by one thread at a time (a worker), rows
// top to bottom without gaps; it never closes, seals or places the file.
// libtiff's messages are held, in libtiff's own line form, in the
// Diagnostics given, never printed here.
#pragma once

#include <korvint/kept_tags.h>
#include <korvint/libtiff_text.h>
#include <korvint/platform.h>

#include <bit>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace korvint {

// A line in libtiff's own form: "Module: message.\n" ("TIFFOpen: out.tif:
// Cannot open.\n"); without a module, "message.\n".
std::string libtiff_line(const char* module, const std::string& message);

// The modules and texts korvint says in libtiff's words about an output.
inline constexpr const char* kOpenModule = "TIFFOpen";
inline constexpr const char* kCannotOpen = ": Cannot open";
inline constexpr const char* kAppendModule = "TIFFAppendToStrip";
inline constexpr const char* kTooLarge = ": Maximum TIFF file size exceeded";

// libtiff's lines about one output ("Module: message.\n"), held so that they
// can be shown in list order, or not at all when the image turns out to be
// unreadable.
struct Diagnostics {
    std::vector<std::string> lines;
    int os_error = 0;  // the first errno an I/O step gave, 0 when none did
    // A message came as an allocation failed: with more memory the output
    // might have been written.
    bool out_of_memory = false;

    void add(const char* module, const std::string& message);
    std::string text() const;
};

// The exact size in bytes of the file that Tiff16Writer writes for this
// image, description and kept fields, known before a byte is written.
std::uint64_t classic_tiff_size(std::uint32_t width, std::uint32_t height, const char* description,
                                std::span<const KeptField> kept = {});
// The same for the BigTIFF form (open's bigtiff), which has no 4 GiB limit.
std::uint64_t bigtiff_size(std::uint32_t width, std::uint32_t height, const char* description,
                           std::span<const KeptField> kept = {});
// A multi-page output (next_page) holds its pages one after the other, each
// laid out as a one-page output: a page's end is its start (the header's
// size for the first page, the end of the page before for the others) and
// its own bytes. The last page's end is the file's size.
inline constexpr std::uint64_t kClassicHeaderBytes = 8;
inline constexpr std::uint64_t kBigTiffHeaderBytes = 16;
std::uint64_t classic_tiff_page_end(std::uint64_t start, std::uint32_t width, std::uint32_t height,
                                    std::size_t description_length, std::span<const KeptField> kept = {});
std::uint64_t bigtiff_page_end(std::uint64_t start, std::uint32_t width, std::uint32_t height,
                               std::size_t description_length, std::span<const KeptField> kept = {});
// A classic TIFF addresses every byte with 32-bit offsets: libtiff refuses,
// while closing, a file whose directory or values would end beyond them.
inline constexpr std::uint64_t kClassicTiffMaxBytes = 0xFFFFFFFF;
bool fits_classic_tiff(std::uint32_t width, std::uint32_t height, const char* description,
                       std::span<const KeptField> kept = {});

// Outputs go out in writes that start and end on multiples of this many
// bytes of the file wherever they can (the bytes past the last one held for
// the next write): the page cache then takes the file in large pieces. A
// 200 MB output is written about a quarter faster so, and freed, once
// replaced, in half the time. Rows written at their place by other threads
// (write_placed_rows) keep to the same boundaries.
inline constexpr std::uint64_t kOutputAlign = std::uint64_t{1} << 18;

// Streams one output: the ten fields first, then rows as they come, then
// the directory. Writes go to an open, empty file (not closed
// here) through a buffer, in the same bytes at the same places as libtiff's
// own file access would put them. Every libtiff message is held in the
// Diagnostics given, naming the file as `name`.
class Tiff16Writer {
public:
    Tiff16Writer();
    ~Tiff16Writer();
    Tiff16Writer(const Tiff16Writer&) = delete;
    Tiff16Writer& operator=(const Tiff16Writer&) = delete;

    // False (with the reason in diagnostics) when libtiff refuses the file
    // or a field. bigtiff: a BigTIFF (64-bit offsets) instead of a classic
    // TIFF. kept: fields written after the ten, as they are.
    bool open(platform::FileHandle file, const std::string& name, std::uint32_t width, std::uint32_t height,
              std::uint16_t bits_per_sample, const char* description, Diagnostics& diagnostics,
              bool bigtiff = false, std::span<const KeptField> kept = {});
    // The next count rows (width samples each, back to back, host order).
    bool write_rows(const std::uint16_t* rows, std::uint32_t count);
    // The next count samples of the current row, for rows too wide to hold
    // whole: the row's strip grows by each part; the row ends with its last
    // sample. write_rows only between rows.
    bool write_row_part(const std::uint16_t* cells, std::uint32_t count);
    // Whether rows may be written at their place in the file by the threads
    // that decode them (positioned writes, any thread, any order) and then
    // handed over by write_placed_rows: the file is little-endian, so only
    // on a little-endian host, where rows go out as they are.
    static constexpr bool kPlacesRows = std::endian::native == std::endian::little;
    // The next count rows, already written from byte `at` of the file on
    // (error: that write's errno, 0 when every byte went there): libtiff is
    // told of them and none of their bytes is written again. row: any one
    // row of cells, handed to libtiff for each of them and never read.
    // False, with the failure said as a failed write of rows is said, when
    // error is not 0 or a write fails. Throws std::logic_error when libtiff
    // puts the rows anywhere else.
    bool write_placed_rows(const std::uint16_t* row, std::uint32_t count, std::uint64_t at, int error);
    // After a page's last row: its directory written, and the next page of
    // the same output begun with its ten fields (the first page's bits per
    // sample), its rows to follow. False on any failure, and when rows of
    // the page are missing. kept: the page's own kept fields.
    bool next_page(std::uint32_t width, std::uint32_t height, const char* description,
                   std::span<const KeptField> kept = {});
    // Writes the directory and the buffered bytes. False on any failure, and
    // when rows are missing (the output must then be abandoned).
    bool finish();
    // Drops the handle without writing anything more.
    void abandon() noexcept;

private:
    bool set_fields(std::uint32_t width, std::uint32_t height, const char* description,
                    std::span<const KeptField> kept);
    // count rows from rows on, each stride cells after the one before.
    bool write_strips(const std::uint16_t* rows, std::uint32_t count, std::size_t stride);
    // Appends count cells to the current row's strip.
    bool append(const std::uint16_t* cells, std::uint32_t count);
    // Hands the rows or part over with the sink borrowing them, and sends
    // them on before returning.
    template <class Write>
    bool borrowed(Write write);
    // Says that the rows from first on did not reach the file.
    void write_failed(std::uint32_t first);

    struct Handle;
    std::unique_ptr<Handle> h_;
};

}  // namespace korvint
