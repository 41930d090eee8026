// Loading one image: header, the first directory's attributes tested in a
// fixed order, the description, and the strip tables.
#include "loader.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>

#include "directory.h"
#include "error_detail.h"
#include "messages.h"

namespace korvint::detail {

namespace {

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
    kTileOffsets = 324,
    kTileByteCounts = 325,
    kSampleFormat = 339,
};

// A BigTIFF header: byte order, then 43 in that order.
bool is_bigtiff_header(const std::uint8_t* b, std::size_t n) {
    if (n < 4 || b[0] != b[1] || (b[0] != 'I' && b[0] != 'M')) return false;
    const unsigned version = b[0] == 'I' ? b[2] | (b[3] << 8) : (b[2] << 8) | b[3];
    return version == 43;
}

// What the first bytes hold when they are not a classic TIFF header.
std::string header_detail(ReaderState& s) {
    if (s.file.size() == 0) return "empty file";
    std::uint8_t b[4] = {};
    std::size_t n = s.file.read_at(0, b, sizeof b);
    if (n < std::min<std::uint64_t>(sizeof b, s.file.size()) && s.file.error() != 0) fatal_read_error(s);
    if (n == 4 && is_bigtiff_header(b, n)) return "BigTIFF header (version 43)";
    std::string text = "header";
    for (std::size_t i = 0; i < n; ++i) {
        char hex[4];
        std::snprintf(hex, sizeof hex, " %02x", b[i]);
        text += hex;
    }
    return text;
}


[[noreturn]] void bad_magic(ReaderState& s) {
    std::string detail = header_detail(s);
    std::uint8_t b[4] = {};
    const std::size_t n = s.file.read_at(0, b, sizeof b);
    fatal_error(s, is_bigtiff_header(b, n) ? Id::bigtiff_header : Id::bad_magic, std::move(detail));
}

// Where the first directory lies and what its count claims: a directory
// the file ends inside reads as entries that are absent.
RejectFacts directory_facts(ReaderState& s) {
    RejectFacts facts;
    facts.directory_known = true;
    facts.directory_at = s.ifd;
    facts.directory_entries = entry_count(s, s.ifd);
    return facts;
}

// Why a primary attribute counts as absent: no entry, a value of 0 (or the
// SHORT 65535 that stands for none), or an entry of another type or count.
[[noreturn]] void primary_missing(ReaderState& s, std::uint16_t tag, const char* field, bool long_allowed) {
    EntryShape e = describe_entry(s, s.ifd, tag);
    std::string detail = std::string(field) + " absent";
    if (e.present) {
        if (e.value && (e.type == kTypeShort || (long_allowed && e.type == kTypeLong)))
            detail = field_value(field, *e.value);
        else
            detail += " (" + type_name(e.type) + '[' + std::to_string(e.count) + "])";
    }
    fatal_error(s, Id::no_primary, detail, directory_facts(s));
}

// StripOffsets or StripByteCounts, with the loader's own messages. The
// entry is found and its count and place tested before the table is made:
// values that would lie past the end of the file are refused before any is
// used, so a table is never larger than the file that holds it.
struct TableNames {
    std::uint16_t tag;
    const char* field;
    std::uint16_t tile_tag;
    const char* tile_field;
    Id no_memory;
    Id not_found;
    Id bad_count;
};

constexpr TableNames kOffsetsTable = {kStripOffsets,
                                      "StripOffsets",
                                      kTileOffsets,
                                      "TileOffsets",
                                      Id::offsets_no_memory,
                                      Id::offsets_not_found,
                                      Id::offsets_bad_count};
constexpr TableNames kByteCountsTable = {kStripByteCounts,
                                         "StripByteCounts",
                                         kTileByteCounts,
                                         "TileByteCounts",
                                         Id::counts_no_memory,
                                         Id::counts_not_found,
                                         Id::counts_bad_count};

[[noreturn]] void table_absent(ReaderState& s, const TableNames& t) {
    std::string detail;
    if (describe_entry(s, s.ifd, t.tile_tag).present) {
        detail = std::string("tiled image (") + t.tile_field + " present)";
        RejectFacts facts = directory_facts(s);
        facts.tag = t.tile_tag;
        fatal_error(s, t.not_found, detail, facts);
    }
    EntryShape e = describe_entry(s, s.ifd, t.tag);
    detail = std::string(t.field) + (e.present ? " of type " + std::to_string(e.type) : " absent");
    fatal_error(s, t.not_found, detail, directory_facts(s));
}

StripTable read_strip_table(ReaderState& s, const TableNames& t) {
    const std::uint32_t count = s.strips;
    TagArray array = find_tag_array(s, s.ifd, t.tag, count);
    if (array.status == TagArray::absent) table_absent(s, t);
    if (array.status == TagArray::bad_count) {
        fatal_error(s, t.bad_count,
                    std::string(t.field) + " holds " + std::to_string(array.count) +
                        (array.count == 1 ? " value" : " values") + " for " + std::to_string(count) +
                        (count == 1 ? " strip" : " strips"));
    }
    std::uint64_t size = std::uint64_t{count} * (array.type == kTypeShort ? 2 : 4);
    if (array.values_at + size > s.file.size()) {
        fatal_error(s, Id::unexpected_eof,
                    std::string(t.field) + " at offset " + std::to_string(array.values_at) + " with " +
                        std::to_string(size) + " bytes; the file ends at " + std::to_string(s.file.size()));
    }
    StripTable table(static_cast<std::uint32_t*>(std::malloc(std::size_t{count} * sizeof(std::uint32_t))));
    if (!table) fatal_error(s, t.no_memory, std::to_string(count) + " strips");
    read_tag_array(s, array, count, table.get());
    return table;
}

// A field's value the reader does not take: the detail names the field and
// the value (and the value's name), the facts hold the same as numbers.
[[noreturn]] void field_refused(ReaderState& s, Id message, std::uint16_t tag, const char* field, std::uint32_t value,
                                const ValueName* names = nullptr, std::string more = {}) {
    RejectFacts facts;
    facts.tag = tag;
    facts.value = value;
    facts.value_name = name_of(value, names);
    fatal_error(s, message, field_value(field, value, names) + more, facts);
}

}  // namespace

void open_image(ReaderState& s, const char* file_name, sys::FileHandle same, const sys::OpenedFile* given) {
    close_image(s);
    s.file_name = file_name;
    s.info = ImageInfo{};
    switch (given != nullptr          ? s.file.open_given(*given)
            : same != sys::kNoFile ? s.file.open_same(same)
                                   : s.file.open(file_name)) {
        case ImageFile::Opened::yes: break;
        case ImageFile::Opened::not_found: fatal_error(s, Id::file_not_found, os_reason(s.file.error()));
        case ImageFile::Opened::not_regular: {
            RejectFacts facts;
            facts.not_regular = true;
            fatal_error(s, Id::bad_magic, not_regular_detail(s.file.kind()), facts);
        }
    }

    int mark = next_byte(s);
    ByteOrder order = select_byte_order(s, mark);
    if (order == ByteOrder::invalid) bad_magic(s);
    if (next_byte(s) != mark) bad_magic(s);
    if (s.read16(s) != 42) bad_magic(s);
    s.first_ifd = s.read32(s);
    open_directory(s, s.first_ifd, 0);
}

void open_directory(ReaderState& s, std::uint32_t ifd, std::uint64_t plane_shift) {
    s.stage = ReaderState::Stage::closed;
    s.in_strip = false;
    s.offsets.reset();
    s.byte_counts.reset();
    s.info = ImageInfo{};
    s.ifd = ifd;
    s.plane_shift = plane_shift;

    std::uint32_t width = get_scalar_tag(s, ifd, kImageWidth, 0);
    if (width == 0) primary_missing(s, kImageWidth, "ImageWidth", true);
    std::uint32_t height = get_scalar_tag(s, ifd, kImageLength, 0);
    if (height == 0) primary_missing(s, kImageLength, "ImageLength", true);
    std::uint16_t photometric = get_short_tag(s, ifd, kPhotometric, 65535);
    if (photometric == 65535) primary_missing(s, kPhotometric, "PhotometricInterpretation", false);
    if (width >= 0x80000000u) field_refused(s, Id::too_large, kImageWidth, "ImageWidth", width);
    if (height >= 0x80000000u) field_refused(s, Id::too_large, kImageLength, "ImageLength", height);
    // Min-is-white, min-is-black, palette and mask images are read alike:
    // the stored values are kept.
    if (photometric != 0 && photometric != 1 && photometric != 3 && photometric != 4)
        field_refused(s, Id::bad_photometric, kPhotometric, "PhotometricInterpretation", photometric,
                      kPhotometricNames);
    std::uint16_t samples = get_short_tag(s, ifd, kSamplesPerPixel, 1);
    if (samples > 1) field_refused(s, Id::too_many_samples, kSamplesPerPixel, "SamplesPerPixel", samples);
    std::uint16_t bits = get_short_tag(s, ifd, kBitsPerSample, 1);
    if (bits > 16) {
        // SampleFormat plays no part in reading; it only tells the user what
        // the samples are.
        std::string format_detail;
        if (auto format = find_short_tag(s, ifd, kSampleFormat))
            format_detail = ", " + field_value("SampleFormat", *format, kSampleFormatNames);
        field_refused(s, Id::too_many_bits, kBitsPerSample, "BitsPerSample", bits, nullptr, std::move(format_detail));
    }
    std::uint16_t planar = get_short_tag(s, ifd, kPlanarConfiguration, 1);
    if (planar != 1)
        field_refused(s, Id::bad_planar, kPlanarConfiguration, "PlanarConfiguration", planar, kPlanarNames);
    std::uint16_t fill_order = get_short_tag(s, ifd, kFillOrder, 1);
    if (fill_order != 1 && fill_order != 2) field_refused(s, Id::bad_fill_order, kFillOrder, "FillOrder", fill_order);
    std::uint16_t compression = get_short_tag(s, ifd, kCompression, 1);
    if (compression == 1) s.source = &raw_source;
    else if (compression == 5) s.source = &lzw_source;
    else if (compression == 32773) s.source = &packbits_source;
    else {
        RejectFacts facts;
        facts.tag = kCompression;
        facts.value = compression;
        facts.value_name = compression_detail_name(compression);
        fatal_error(s, Id::unknown_compression, compression_detail(compression), facts);
    }
    std::uint16_t predictor = get_short_tag(s, ifd, kPredictor, 1);
    if (predictor != 1 && predictor != 2)
        field_refused(s, Id::unknown_predictor, kPredictor, "Predictor", predictor, kPredictorNames);

    s.info.width = width;
    s.info.height = height;
    s.info.bits = bits;
    s.info.compression = compression;
    s.info.next_directory = next_directory(s, ifd);
    s.diff_mask = static_cast<std::uint16_t>(predictor == 2 ? (1u << bits) - 1 : 0);
    s.reverse_fill = fill_order == 2;
    // 16-bit cells arrive in the file's byte order.
    const bool file_big = !little_endian(s);
    s.swap_bytes = bits == 16 && file_big != (std::endian::native == std::endian::big);
    s.stage = ReaderState::Stage::opened;
}

void read_description(ReaderState& s) {
    s.info.description.reset();
    if (find_tag(s, s.ifd, kImageDescription) != kTypeAscii) return;
    std::uint32_t count = s.read32(s);
    if (count > 4) s.file.seek(s.read32(s));
    // The text ends where the file ends if the file cuts it short; only the
    // bytes the file holds are allocated.
    std::uint64_t pos = s.file.tell();
    std::uint64_t available = s.file.size() > pos ? s.file.size() - pos : 0;
    std::size_t length = static_cast<std::size_t>(std::min<std::uint64_t>(count, available));
    std::optional<std::string>& text = s.info.description;
    try {
        text.emplace(length, '\0');
    } catch (const std::bad_alloc&) {
        fatal_error(s, Id::description_no_memory, std::to_string(length) + " bytes");
    }
    std::size_t got = s.file.read_at(pos, reinterpret_cast<std::uint8_t*>(text->data()), length);
    if (got < length && s.file.error() != 0) fatal_read_error(s);
    // A text: it ends at its first zero (TIFF's own terminator included in
    // the count) or where the bytes end.
    text->resize(std::min(got, text->find('\0')));
}

std::uint32_t rows_per_strip(ReaderState& s) {
    const std::uint32_t height = s.info.height;
    // RowsPerStrip 0 cannot divide the image; it is read as absent.
    const std::uint32_t rows = get_scalar_tag(s, s.ifd, kRowsPerStrip, height);
    return rows == 0 || rows > height ? height : rows;
}

void begin_rows(ReaderState& s) {
    const std::uint32_t height = s.info.height;
    const std::uint32_t rows_per_strip = detail::rows_per_strip(s);
    s.rows_per_strip = rows_per_strip;
    s.strips = static_cast<std::uint32_t>((std::uint64_t{height} + rows_per_strip - 1) / rows_per_strip);
    s.offsets = read_strip_table(s, kOffsetsTable);
    s.byte_counts = read_strip_table(s, kByteCountsTable);
    s.next_row = 0;
    s.row_done = 0;
    s.strip = 0;
    s.in_strip = false;
    s.stage = ReaderState::Stage::rows;
}

void close_image(ReaderState& s) noexcept {
    s.file.close();
    s.stage = ReaderState::Stage::closed;
    s.in_strip = false;
    s.offsets.reset();
    s.byte_counts.reset();
}

}  // namespace korvint::detail
