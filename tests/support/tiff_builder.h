// Test-only writers for crafted TIFF files: an in-memory builder that lets a
// test lay out any header and directory (wrong types, wrong counts, duplicate
// tags, offsets past the end of the file), plus LZW and PackBits encoders so
// compressed strips can be made for arbitrary data.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tiff_test {

using Bytes = std::vector<std::uint8_t>;

enum class Order { little, big };

inline const char* order_name(Order o) { return o == Order::little ? "II" : "MM"; }

// TIFF field types the reader cares about; any other number may be used too.
enum FieldType : std::uint16_t { kByte = 1, kAscii = 2, kShort = 3, kLong = 4 };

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
    kPlanarConfig = 284,
    kPredictor = 317,
};

// One directory entry. The value bytes are produced at build time so that
// numbers follow the file's byte order: either `values` encoded per type
// (BYTE/ASCII and unknown types 1 byte, SHORT 2, LONG 4) or `raw` as is.
struct Entry {
    std::uint16_t tag = 0;
    std::uint16_t type = 0;
    std::uint32_t count = 0;
    std::vector<std::uint32_t> values;
    std::optional<Bytes> raw;
    // When set, the value field holds this number and no value bytes are
    // written anywhere (points wherever the test wants, past EOF included).
    std::optional<std::uint32_t> value_offset;
};

// Bytes a value of this type takes in the file (1 for unknown types).
std::size_t type_size(std::uint16_t type);

class TiffBuilder {
public:
    explicit TiffBuilder(Order order = Order::little) : order_(order) {}

    Order order() const { return order_; }

    // Header overrides: the two mark bytes ("II"/"MM" by default from the
    // order), the magic number (42) and the IFD offset written in the header
    // (by default wherever the directory is placed).
    TiffBuilder& mark(std::uint8_t first, std::uint8_t second);
    TiffBuilder& magic(std::uint16_t value);
    TiffBuilder& ifd_offset(std::uint32_t value);

    // Appends an entry; count defaults to the number of values.
    TiffBuilder& add(std::uint16_t tag, std::uint16_t type, std::vector<std::uint32_t> values,
                     std::optional<std::uint32_t> count = std::nullopt);
    // Appends an entry whose value bytes are given as they lie in the file.
    TiffBuilder& add_raw(std::uint16_t tag, std::uint16_t type, std::uint32_t count, Bytes raw);
    // Appends an ASCII entry holding text plus its terminating zero.
    TiffBuilder& add_ascii(std::uint16_t tag, const std::string& text);
    // Appends an entry whose value field is the given offset, no data written.
    TiffBuilder& add_at(std::uint16_t tag, std::uint16_t type, std::uint32_t count,
                        std::uint32_t value_offset);
    TiffBuilder& add_entry(Entry e);

    // Replaces the first entry with this tag in place (or appends one).
    TiffBuilder& set(std::uint16_t tag, std::uint16_t type, std::vector<std::uint32_t> values,
                     std::optional<std::uint32_t> count = std::nullopt);
    TiffBuilder& set_entry(Entry e);
    // Removes every entry with this tag (the automatic strip entries too).
    TiffBuilder& remove(std::uint16_t tag);
    Entry* find(std::uint16_t tag);
    std::vector<Entry>& entries() { return entries_; }

    // Strip data, appended to the file in order. Unless the test adds its own
    // StripOffsets / StripByteCounts entries, they are filled in automatically
    // with the given type (SHORT or LONG), each at its place in tag order.
    TiffBuilder& strips(std::vector<Bytes> data, std::uint16_t type = kLong);
    // Replace the automatic byte counts / offsets (e.g. to claim more bytes
    // than the file holds); the number of entries follows the vector.
    TiffBuilder& strip_byte_counts(std::vector<std::uint32_t> counts);
    TiffBuilder& strip_offsets(std::vector<std::uint32_t> offsets);
    // Puts the strips right after the header and the directory with its
    // values at the end, so that truncating the file cuts into the values.
    TiffBuilder& strips_first(bool on = true);
    // Extra bytes at the very end of the file.
    TiffBuilder& tail(Bytes extra);

    Bytes bytes() const;

private:
    Order order_;
    std::optional<std::uint8_t> mark0_, mark1_;
    std::uint16_t magic_ = 42;
    std::optional<std::uint32_t> ifd_offset_;
    std::vector<Entry> entries_;
    std::vector<Bytes> strips_;
    bool have_strips_ = false;
    bool auto_offsets_ = true;
    bool auto_counts_ = true;
    std::uint16_t strip_type_ = kLong;
    std::optional<std::vector<std::uint32_t>> counts_override_, offsets_override_;
    bool strips_first_ = false;
    Bytes tail_;
};

// The attributes of a typical grayscale image; tags are written in ascending
// order and optional ones only when they differ from the TIFF default.
struct GrayImage {
    std::uint32_t width = 1;
    std::uint32_t height = 1;
    std::uint16_t bits = 8;
    std::uint16_t compression = 1;
    std::uint16_t photometric = 1;
    std::uint16_t predictor = 1;
    std::uint16_t fill_order = 1;
    std::uint32_t rows_per_strip = 0;  // 0: no RowsPerStrip entry
    std::optional<std::string> description;
    std::vector<Bytes> strips;
    std::uint16_t strip_type = kLong;
};

TiffBuilder gray_image(Order order, const GrayImage& image);

void write_file(const std::string& path, const Bytes& bytes);
Bytes read_file(const std::string& path);

// Packs codes most significant bit first, as TIFF LZW stores them.
class LzwCodeWriter {
public:
    void put(std::uint32_t code, int width);
    // The codes so far; a final partial byte is padded with zero bits.
    Bytes bytes() const;
    std::size_t bit_count() const { return bits_; }

private:
    Bytes out_;
    std::size_t bits_ = 0;
};

// Width of the next code as the decoder sees it, given the decoder's next
// free table code: 9 bits up to 510, 10 from 511, 11 from 1023, 12 from 2047.
int lzw_width_for(int next_free);

struct LzwOptions {
    // The encoder clears its table once its own next free code reaches this
    // (4094 as common encoders do; at most 4096).
    int clear_at = 4094;
    // Write EndOfInformation with the grown width when the last code reached
    // a growth point (what common encoders do); otherwise with the width in
    // force before it.
    bool eoi_grown_width = false;
};

// A complete TIFF LZW strip: Clear first, the data, EndOfInformation.
Bytes lzw_encode(const Bytes& data, const LzwOptions& options = {});

// A PackBits strip: repeat runs for 3 or more equal bytes, literals otherwise.
Bytes packbits_encode(const Bytes& data);

std::uint8_t reverse_bits(std::uint8_t b);

}  // namespace tiff_test
