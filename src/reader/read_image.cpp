// Loading one image: header, the first directory's attributes tested in a
// fixed order, then the strips decoded row by row.
#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <korvint/reader.h>
#include <memory>
#include <new>

#include "byte_order.h"
#include "state.h"
#include "unpack.h"

namespace korvint {

namespace {

using namespace detail;

enum Tag : std::uint16_t {
    kImageWidth = 256,
    kImageLength = 257,
    kBitsPerSample = 258,
    kCompression = 259,
    kPhotometric = 262,
    kFillOrder = 266,
    kImageDescription = 270,
    kStripOffsets = 273,
    kSamplesPerPixel = 277,
    kRowsPerStrip = 278,
    kStripByteCounts = 279,
    kPlanarConfiguration = 284,
    kPredictor = 317,
};

struct FreeDeleter {
    void operator()(void* p) const noexcept { std::free(p); }
};
using Table = std::unique_ptr<std::uint32_t[], FreeDeleter>;

// StripOffsets or StripByteCounts, with the loader's own messages. The
// entry is found and its count and place tested before the table is made:
// values that would lie past the end of the file are refused before any is
// used, so a table is never larger than the file that holds it.
Table read_strip_table(std::uint32_t ifd, std::uint16_t tag, std::uint32_t count, const char* no_memory,
                       const char* not_found, const char* bad_count) {
    TagArray array = find_tag_array(ifd, tag, count);
    if (array.status == TagArray::absent) fatal_error(not_found);
    if (array.status == TagArray::bad_count) fatal_error(bad_count);
    std::uint64_t size = std::uint64_t{count} * (array.type == kTypeShort ? 2 : 4);
    if (array.values_at + size > reader_state().file.size()) fatal_error("unexpected end of file.");
    Table table(static_cast<std::uint32_t*>(std::malloc(std::size_t{count} * sizeof(std::uint32_t))));
    if (!table) fatal_error(no_memory);
    read_tag_array(array, count, table.get());
    return table;
}

std::optional<std::string> read_description(std::uint32_t ifd) {
    ReaderState& s = reader_state();
    if (find_tag(ifd, kImageDescription) != kTypeAscii) return std::nullopt;
    std::uint32_t count = s.read32(s.file);
    if (count > 4) s.file.seek(s.read32(s.file));
    // The text ends where the file ends if the file cuts it short; only the
    // bytes the file holds are allocated.
    std::uint64_t pos = s.file.tell();
    std::uint64_t available = s.file.size() > pos ? s.file.size() - pos : 0;
    std::size_t length = static_cast<std::size_t>(std::min<std::uint64_t>(count, available));
    std::optional<std::string> text;
    try {
        text.emplace(length, '\0');
    } catch (const std::bad_alloc&) {
        fatal_error("image description memory allocation error.");
    }
    length = s.file.read_at(pos, reinterpret_cast<std::uint8_t*>(text->data()), length);
    // A text: it ends at its first zero (TIFF's own terminator included in
    // the count) or where the bytes end.
    text->resize(std::min(length, text->find('\0')));
    return text;
}

void decode_rows(std::uint32_t ifd, ImageRows& rows, std::uint32_t width, std::uint32_t height, int bits,
                 ByteOrder order, const StripSource& source, std::uint16_t mask) {
    if (!rows.allocate(static_cast<std::int32_t>(width), static_cast<std::int32_t>(height)))
        fatal_error("cell memory allocation error.");

    // RowsPerStrip 0 cannot divide the image; it is read as absent.
    std::uint64_t rows_per_strip = get_scalar_tag(ifd, kRowsPerStrip, height);
    if (rows_per_strip == 0 || rows_per_strip > height) rows_per_strip = height;
    auto strips = static_cast<std::uint32_t>((std::uint64_t{height} + rows_per_strip - 1) / rows_per_strip);

    Table offsets = read_strip_table(ifd, kStripOffsets, strips, "strip offset memory allocation error.",
                                     "strip offset not found.", "bad number of strip offset.");
    Table byte_counts =
        read_strip_table(ifd, kStripByteCounts, strips, "strip bytes count memory allocation error.",
                         "strip bytes count not found.", "bad number of strip bytes count.");

    // 16-bit cells arrive in the file's byte order.
    bool file_big = order == ByteOrder::big_endian;
    bool swap = bits == 16 && file_big != (std::endian::native == std::endian::big);

    // Strip by strip: begin_strip, its rows unpacked, end_strip. A row's byte
    // swap and differencing come before its strip's end test, which is
    // unobservable: they cannot fail. At 0 bits a row takes no bytes and
    // stays as allocated, so only the strips' own tests are left to run.
    for (std::uint32_t strip = 0; strip < strips; ++strip) {
        source.begin_strip(offsets[strip], byte_counts[strip]);
        if (bits != 0) {
            auto first = static_cast<std::uint32_t>(strip * rows_per_strip);
            auto end = static_cast<std::uint32_t>(std::min<std::uint64_t>(first + rows_per_strip, height));
            if (bits == 16) {
                // Whole bytes per sample and no padding: the strip's rows
                // lie back to back in the cells and arrive in one request.
                std::size_t cells = std::size_t{end - first} * width;
                unpack_row(rows.row(static_cast<std::int32_t>(first)), cells, 16, source);
                if (swap) swap_sample_bytes(rows.row(static_cast<std::int32_t>(first)), cells);
                if (mask != 0)
                    for (std::uint32_t r = first; r < end; ++r)
                        undo_differencing(rows.row(static_cast<std::int32_t>(r)), width, mask);
            } else {
                for (std::uint32_t r = first; r < end; ++r) {
                    std::uint16_t* row = rows.row(static_cast<std::int32_t>(r));
                    unpack_row(row, width, bits, source);
                    if (mask != 0) undo_differencing(row, width, mask);
                }
            }
        }
        source.end_strip();
    }
}

void load(const char* file_name, std::int32_t* width_out, std::int32_t* height_out, std::int32_t* bits_out,
          ImageRows* rows_out, std::optional<std::string>* description_out) {
    ReaderState& s = reader_state();
    s.file_name = file_name;
    if (!s.file.open(file_name)) fatal_error("file not found.");

    ImageFile& f = s.file;
    int mark = f.get_byte();
    ByteOrder order = select_byte_order(mark);
    if (order == ByteOrder::invalid) fatal_error("bad magic number.");
    if (f.get_byte() != mark) fatal_error("bad magic number.");
    if (s.read16(f) != 42) fatal_error("bad magic number.");
    std::uint32_t ifd = s.read32(f);

    std::uint32_t width = get_scalar_tag(ifd, kImageWidth, 0);
    if (width == 0) fatal_error("primary image attribute not found.");
    std::uint32_t height = get_scalar_tag(ifd, kImageLength, 0);
    if (height == 0) fatal_error("primary image attribute not found.");
    std::uint16_t photometric = get_short_tag(ifd, kPhotometric, 65535);
    if (photometric == 65535) fatal_error("primary image attribute not found.");
    if (width >= 0x80000000u || height >= 0x80000000u) fatal_error("too large image size.");
    // Min-is-white, min-is-black, palette and mask images are read alike:
    // the stored values are kept.
    if (photometric != 0 && photometric != 1 && photometric != 3 && photometric != 4)
        fatal_error("bad photometric interpretation.");
    if (get_short_tag(ifd, kSamplesPerPixel, 1) > 1) fatal_error("too many samples per pixel.");
    std::uint16_t bits = get_short_tag(ifd, kBitsPerSample, 1);
    if (bits > 16) fatal_error("too many bits per sample.");
    if (get_short_tag(ifd, kPlanarConfiguration, 1) != 1) fatal_error("bad planar configuration.");
    std::uint16_t fill_order = get_short_tag(ifd, kFillOrder, 1);
    if (fill_order != 1 && fill_order != 2) fatal_error("bad fill order.");
    std::uint16_t compression = get_short_tag(ifd, kCompression, 1);
    const StripSource* source = nullptr;
    if (compression == 1) source = &raw_source;
    else if (compression == 5) source = &lzw_source;
    else if (compression == 32773) source = &packbits_source;
    else fatal_error("unknown image compression method.");
    std::uint16_t predictor = get_short_tag(ifd, kPredictor, 1);
    if (predictor != 1 && predictor != 2) fatal_error("unknown differencing predictor.");
    auto mask = static_cast<std::uint16_t>(predictor == 2 ? (1u << bits) - 1 : 0);

    if (width_out != nullptr) *width_out = static_cast<std::int32_t>(width);
    if (height_out != nullptr) *height_out = static_cast<std::int32_t>(height);
    if (bits_out != nullptr) *bits_out = bits;
    if (description_out != nullptr) *description_out = read_description(ifd);

    if (rows_out != nullptr) {
        s.reverse_fill = fill_order == 2;
        decode_rows(ifd, *rows_out, width, height, bits, order, *source, mask);
    }
    f.close();
}

}  // namespace

void read_image(const char* file_name, std::int32_t* width_out, std::int32_t* height_out, std::int32_t* bits_out,
                ImageRows* rows_out, std::optional<std::string>* description_out) {
    try {
        load(file_name, width_out, height_out, bits_out, rows_out, description_out);
    } catch (const ReadError&) {
        reader_state().file.close();
        throw;
    } catch (const std::bad_alloc&) {
        reader_state().file.close();
        throw ReadError(file_name, "cell memory allocation error.");
    }
}

}  // namespace korvint
