#include <korvint/tiff16_writer.h>

#include <tiffio.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <stdexcept>


namespace korvint {

namespace {

constexpr const char* kArtist = "RQ-aVK";

// The file behind the handle: writes are gathered and go out in large
// pieces at their offsets. libtiff only ever appends strips and rewrites the
// header's directory offset, so writes nearly always extend what is held.
// Rows handed over by write_rows stay valid until it returns, so they are
// held by reference and go out with one pwritev; everything else libtiff
// writes (header, directory) is copied, since its buffers are its own.
//
// Rows go out up to a multiple of kOutputAlign in the file, and the bytes
// past it are copied and go out with the next rows; the copying costs less
// than the gain.
struct Sink {
    static constexpr std::size_t kCapacity = std::size_t{1} << 20;
    static constexpr std::size_t kMaxSegments = 1024;

    platform::FileHandle file = platform::kNoFile;
    Diagnostics* diagnostics = nullptr;  // null once the output is abandoned
    std::vector<std::uint8_t> buffer;    // copied bytes, from buffer_at
    std::uint64_t buffer_at = 0;
    std::vector<platform::Slice> borrowed;  // bytes held by reference, from borrowed_at
    std::uint64_t borrowed_at = 0;
    std::size_t borrowed_bytes = 0;
    std::vector<platform::Slice> pieces;  // what one flush of borrowed bytes writes
    bool borrowing = false;       // inside write_rows
    // Inside write_placed_rows: the rows are in the file already, and
    // libtiff's writes of them must fall exactly from placed_next to
    // placed_end; they are only counted.
    bool placing = false;
    std::uint64_t placed_next = 0;
    std::uint64_t placed_end = 0;
    bool misplaced = false;
    std::uint64_t pos = 0;        // libtiff's idea of the file position
    std::uint64_t size = 0;
    std::uint64_t file_end = 0;   // the end of the bytes that have gone to the file

    bool failed(int error) {
        if (diagnostics != nullptr && diagnostics->os_error == 0) diagnostics->os_error = error;
        return false;
    }

    bool put(const std::uint8_t* data, std::size_t n, std::uint64_t at) {
        if (diagnostics == nullptr) return false;
        const int rc = platform::write_at(file, at, data, n);
        file_end = std::max(file_end, at + n);
        return rc == 0 || failed(rc);
    }

    bool buffer_leads_borrowed() const { return !buffer.empty() && buffer_at + buffer.size() == borrowed_at; }

    // The borrowed bytes, and copied ones right before them, written up to
    // the last boundary they reach; the rest copied, to go out with what
    // follows (less than a boundary's worth, held with what is copied
    // before it until the two reach one). With `all`, written to their end.
    bool flush_borrowed(bool all = false) {
        if (borrowed.empty()) return true;
        bool ok = diagnostics != nullptr;
        if (!buffer.empty() && !buffer_leads_borrowed()) {
            ok = ok && put(buffer.data(), buffer.size(), buffer_at);
            buffer.clear();
        }
        const bool lead = !buffer.empty();
        const std::uint64_t start = lead ? buffer_at : borrowed_at;
        const std::uint64_t end = borrowed_at + borrowed_bytes;
        std::uint64_t cut = all ? end : end / kOutputAlign * kOutputAlign;
        if (cut <= start) {
            cut = start;  // no boundary reached: all of it held
        } else if (cut < borrowed_at) {
            cut = borrowed_at;  // copied bytes past a boundary (rare): they go out, the rows are held
        }
        pieces.clear();
        if (lead && cut > start) pieces.push_back({buffer.data(), buffer.size()});
        std::size_t taken = 0;  // whole slices before the cut
        std::size_t split = 0;  // bytes of the next slice before the cut
        for (std::uint64_t at = borrowed_at; taken < borrowed.size() && at < cut; ++taken) {
            const platform::Slice& slice = borrowed[taken];
            if (at + slice.size > cut) {
                split = static_cast<std::size_t>(cut - at);
                pieces.push_back({slice.data, split});
                break;
            }
            pieces.push_back(slice);
            at += slice.size;
        }
        if (cut > start) {
            if (ok) {
                const int rc = platform::write_slices_at(file, start, pieces.data(), pieces.size());
                file_end = std::max(file_end, cut);
                if (rc != 0) ok = failed(rc);
            }
            buffer.clear();
        }
        if (buffer.empty()) buffer_at = cut;
        for (std::size_t i = taken; i < borrowed.size(); ++i) {
            const auto* bytes = static_cast<const std::uint8_t*>(borrowed[i].data);
            buffer.insert(buffer.end(), bytes + (i == taken ? split : 0), bytes + borrowed[i].size);
        }
        borrowed.clear();
        borrowed_bytes = 0;
        return ok;
    }

    bool flush() {
        bool ok = flush_borrowed(true);
        if (!buffer.empty()) {
            ok = put(buffer.data(), buffer.size(), buffer_at) && ok;
            buffer.clear();
        }
        return ok;
    }

    tmsize_t write(const void* data, tmsize_t n) {
        auto bytes = static_cast<std::size_t>(n);
        auto* p = static_cast<const std::uint8_t*>(data);
        if (placing) {
            if (pos != placed_next || bytes > placed_end - pos) {
                misplaced = true;
                return -1;
            }
            placed_next = pos + bytes;
            // They are in the file: what is held later must not reach over them.
            file_end = std::max(file_end, placed_next);
        } else if (borrowing) {
            if (!borrowed.empty()) {
                const bool follows = pos == borrowed_at + borrowed_bytes;
                // What is held and ends where these bytes begin goes out with them.
                if (!follows ? !flush() : borrowed.size() == kMaxSegments && !flush_borrowed()) return -1;
            } else if (!buffer.empty() && pos != buffer_at + buffer.size() && !flush()) {
                return -1;
            }
            if (borrowed.empty()) borrowed_at = pos;
            borrowed.push_back({p, bytes});
            borrowed_bytes += bytes;
        } else if (borrowed.empty() && !buffer.empty() && pos >= buffer_at && pos - buffer_at + bytes <= kCapacity &&
                   (pos <= buffer_at + buffer.size() || buffer_at + buffer.size() >= file_end)) {
            // Within reach of what is held: a rewrite (the header's directory
            // offset), an append, or a write a little further on (libtiff
            // writes a directory's arrays before the directory that comes
            // first), the gap to be filled by a later write. A gap over bytes
            // already in the file (after a rewrite of an earlier page's next
            // offset) would put zeros over them: such a write is not held.
            const std::size_t at = static_cast<std::size_t>(pos - buffer_at);
            if (at + bytes > buffer.size()) buffer.resize(at + bytes);
            std::memcpy(buffer.data() + at, p, bytes);
        } else if (borrowed.empty() && !buffer.empty() && pos + bytes <= buffer_at && pos + bytes <= file_end) {
            // A rewrite of bytes already in the file, before what is held
            // (the link to a page's directory): on its own, so that what is
            // held stays on its boundaries.
            if (!put(p, bytes, pos)) return -1;
        } else {
            if (!flush()) return -1;
            if (bytes >= kCapacity) {
                if (!put(p, bytes, pos)) return -1;
            } else {
                if (buffer.empty()) buffer_at = pos;
                buffer.insert(buffer.end(), p, p + bytes);
            }
        }
        pos += bytes;
        size = std::max(size, pos);
        return n;
    }

    tmsize_t read(void* data, tmsize_t n) {
        // libtiff reads back the directory it links the next one to, which
        // must read as written: from what is held, or from the file when
        // it is wholly there (the held bytes stay on their boundaries).
        const auto bytes = static_cast<std::size_t>(n);
        if (borrowed.empty() && !buffer.empty() && pos >= buffer_at && pos - buffer_at + bytes <= buffer.size()) {
            std::memcpy(data, buffer.data() + (pos - buffer_at), bytes);
            pos += bytes;
            return n;
        }
        const bool in_file = borrowed.empty() && (buffer.empty() || pos + bytes <= buffer_at) && pos + bytes <= file_end;
        if (!in_file && !flush()) return -1;
        int error = 0;
        const std::size_t got = platform::read_at(file, pos, static_cast<std::uint8_t*>(data), static_cast<std::size_t>(n), error);
        if (got == 0 && error != 0) return -1;
        pos += got;
        return static_cast<tmsize_t>(got);
    }
};

tmsize_t sink_read(thandle_t h, void* data, tmsize_t n) { return static_cast<Sink*>(h)->read(data, n); }
tmsize_t sink_write(thandle_t h, void* data, tmsize_t n) { return static_cast<Sink*>(h)->write(data, n); }
toff_t sink_seek(thandle_t h, toff_t offset, int whence) {
    Sink* s = static_cast<Sink*>(h);
    switch (whence) {
        case SEEK_SET: s->pos = offset; break;
        case SEEK_CUR: s->pos += offset; break;
        case SEEK_END: s->pos = s->size + offset; break;
        default: return static_cast<toff_t>(-1);
    }
    return s->pos;
}
int sink_close(thandle_t) { return 0; }
toff_t sink_size(thandle_t h) { return static_cast<Sink*>(h)->size; }
int sink_map(thandle_t, void**, toff_t*) { return 0; }
void sink_unmap(thandle_t, void*, toff_t) {}

// libtiff's own line formats, so that held lines read as they always have.
// libtiff reports a failed allocation right after it, errno still saying
// so: taken before anything else can change it.
int hold_error(TIFF*, void* user, const char* module, const char* fmt, va_list ap) {
    const bool out_of_memory = errno == ENOMEM;
    Diagnostics* d = static_cast<Sink*>(user)->diagnostics;
    if (d == nullptr) return 1;
    if (out_of_memory) d->out_of_memory = true;
    d->add(module, libtiff_text(fmt, ap));
    return 1;  // handled: libtiff's default handler stays silent
}
int hold_warning(TIFF*, void* user, const char* module, const char* fmt, va_list ap) {
    Diagnostics* d = static_cast<Sink*>(user)->diagnostics;
    if (d != nullptr) d->add(module, "Warning, " + libtiff_text(fmt, ap));
    return 1;
}

struct TiffCloser {
    void operator()(TIFF* tif) const noexcept { TIFFClose(tif); }
};

struct OptionsFree {
    void operator()(TIFFOpenOptions* o) const noexcept { TIFFOpenOptionsFree(o); }
};

}  // namespace

std::string libtiff_line(const char* module, const std::string& message) {
    std::string line;
    if (module != nullptr) line = std::string(module) + ": ";
    line += message;
    line += ".\n";
    return line;
}

void Diagnostics::add(const char* module, const std::string& message) { lines.push_back(libtiff_line(module, message)); }

std::string Diagnostics::text() const {
    std::string all;
    for (const std::string& line : lines) all += line;
    return all;
}

namespace {

// Where libtiff puts a kept field: one entry each, and its values, when
// they do not fit into the entry, after the directory. It writes those of
// the fields it holds in bits of its own first (the strip tables, then the
// resolutions), in tag order; then the others in the order they were set:
// ImageDescription, Artist, then the kept texts and GeoTIFF fields.
bool is_bit_field(std::uint16_t tag) { return tag == 282 || tag == 283 || tag == 296; }

// The values after the directory, in libtiff's order, each as its byte
// count.
template <class Value>
void values_in_order(std::uint32_t height, std::uint64_t width_bytes, std::size_t description_length,
                     std::span<const KeptField> kept, std::uint64_t offset_bytes, Value value) {
    const std::uint64_t rows = height;
    value(rows * offset_bytes);  // StripOffsets: LONG (LONG8 in a BigTIFF)
    // StripByteCounts: SHORT when there are several strips and each fits.
    value(rows * (height > 1 && width_bytes <= 0xFFFF ? 2 : 4));
    for (const KeptField& field : kept)
        if (is_bit_field(field.tag)) value(field.bytes.size());
    value(description_length + 1);     // ImageDescription
    value(std::strlen(kArtist) + 1);  // Artist
    for (const KeptField& field : kept)
        if (!is_bit_field(field.tag)) value(field.bytes.size());
}

}  // namespace

std::uint64_t classic_tiff_page_end(std::uint64_t start, std::uint32_t width, std::uint32_t height,
                                    std::size_t description_length, std::span<const KeptField> kept) {
    // libtiff's layout: the rows as appended (a page's right after the one
    // before, a first page's after the header), then the directory at an
    // even offset, then each value too large for its entry (more than 4
    // bytes), each at an even offset.
    std::uint64_t size = start + std::uint64_t{width} * 2 * height;
    size += size & 1;
    const std::uint64_t entries = 12 + kept.size();  // the ten fields, the two strip tables, the kept ones
    size += 2 + entries * 12 + 4;
    values_in_order(height, std::uint64_t{width} * 2, description_length, kept, 4, [&](std::uint64_t bytes) {
        if (bytes <= 4) return;
        size += size & 1;
        size += bytes;
    });
    return size;
}

std::uint64_t bigtiff_page_end(std::uint64_t start, std::uint32_t width, std::uint32_t height,
                               std::size_t description_length, std::span<const KeptField> kept) {
    // The same order with an 8-byte entry count, 20-byte entries and an
    // 8-byte next offset; a value goes outside its entry when it takes more
    // than 8 bytes, each at an even offset as well.
    std::uint64_t size = start + std::uint64_t{width} * 2 * height;
    size += size & 1;
    const std::uint64_t entries = 12 + kept.size();
    size += 8 + entries * 20 + 8;
    values_in_order(height, std::uint64_t{width} * 2, description_length, kept, 8, [&](std::uint64_t bytes) {
        if (bytes <= 8) return;
        size += size & 1;
        size += bytes;
    });
    return size;
}

std::uint64_t classic_tiff_size(std::uint32_t width, std::uint32_t height, const char* description,
                                std::span<const KeptField> kept) {
    return classic_tiff_page_end(kClassicHeaderBytes, width, height, std::strlen(description), kept);
}

std::uint64_t bigtiff_size(std::uint32_t width, std::uint32_t height, const char* description,
                           std::span<const KeptField> kept) {
    return bigtiff_page_end(kBigTiffHeaderBytes, width, height, std::strlen(description), kept);
}

bool fits_classic_tiff(std::uint32_t width, std::uint32_t height, const char* description,
                       std::span<const KeptField> kept) {
    return classic_tiff_size(width, height, description, kept) <= kClassicTiffMaxBytes;
}

namespace {

// The GeoTIFF fields as libtiff takes their definitions: counts of
// 32 bits passed with the values, texts as one string.
char kPixelScaleName[] = "ModelPixelScale";
char kTiepointName[] = "ModelTiepoint";
char kTransformationName[] = "ModelTransformation";
char kKeyDirectoryName[] = "GeoKeyDirectory";
char kDoubleParamsName[] = "GeoDoubleParams";
char kAsciiParamsName[] = "GeoAsciiParams";
const TIFFFieldInfo kGeoFields[] = {
    {33550, TIFF_VARIABLE2, TIFF_VARIABLE2, TIFF_DOUBLE, FIELD_CUSTOM, 1, 1, kPixelScaleName},
    {33922, TIFF_VARIABLE2, TIFF_VARIABLE2, TIFF_DOUBLE, FIELD_CUSTOM, 1, 1, kTiepointName},
    {34264, TIFF_VARIABLE2, TIFF_VARIABLE2, TIFF_DOUBLE, FIELD_CUSTOM, 1, 1, kTransformationName},
    {34735, TIFF_VARIABLE2, TIFF_VARIABLE2, TIFF_SHORT, FIELD_CUSTOM, 1, 1, kKeyDirectoryName},
    {34736, TIFF_VARIABLE2, TIFF_VARIABLE2, TIFF_DOUBLE, FIELD_CUSTOM, 1, 1, kDoubleParamsName},
    {34737, TIFF_VARIABLE, TIFF_VARIABLE, TIFF_ASCII, FIELD_CUSTOM, 1, 0, kAsciiParamsName},
};

bool has_geo_field(std::span<const KeptField> kept) {
    return std::ranges::any_of(kept, [](const KeptField& f) {
        const KeptTagRule* rule = kept_tag_rule(f.tag);
        return rule != nullptr && rule->group == kGeoGroup;
    });
}

// One kept field through libtiff, by the form its tag takes.
bool set_kept_field(TIFF* tif, const KeptField& field) {
    const std::uint8_t* b = field.bytes.data();
    switch (field.type) {
        case kTiffRational: {
            std::uint32_t ratio[2];
            std::memcpy(ratio, b, 8);
            return TIFFSetField(tif, field.tag, static_cast<double>(ratio[0]) / ratio[1]) == 1;
        }
        case kTiffAscii: return TIFFSetField(tif, field.tag, reinterpret_cast<const char*>(b)) == 1;
        case kTiffShort:
            if (field.tag == 296) {
                std::uint16_t unit;
                std::memcpy(&unit, b, 2);
                return TIFFSetField(tif, field.tag, unit) == 1;
            } else {
                std::vector<std::uint16_t> values(field.count);
                std::memcpy(values.data(), b, field.bytes.size());
                return TIFFSetField(tif, field.tag, field.count, values.data()) == 1;
            }
        case kTiffDouble: {
            std::vector<double> values(field.count);
            std::memcpy(values.data(), b, field.bytes.size());
            return TIFFSetField(tif, field.tag, field.count, values.data()) == 1;
        }
        default: return false;
    }
}

}  // namespace

namespace {

// Whether an output of one page of this size fits the sink's buffer whole:
// header, rows and a directory with its two arrays of 4-byte entries
// (8-byte ones in a BigTIFF).
bool fits_buffer(std::uint32_t width, std::uint32_t height, bool bigtiff) {
    const std::uint64_t entry = bigtiff ? 8 : 4;
    return 2 * entry + std::uint64_t{width} * 2 * height + std::uint64_t{height} * 2 * entry + 4096 <= Sink::kCapacity;
}

}  // namespace

struct Tiff16Writer::Handle {
    Sink sink;
    bool small = false;  // the whole file (page) fits in the sink's buffer
    bool bigtiff = false;
    std::string name;
    std::unique_ptr<TIFF, TiffCloser> tif;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t row = 0;
    std::uint32_t row_done = 0;  // cells of the current row written by parts
    std::uint16_t bits = 16;
    std::vector<std::uint16_t> swapped;  // big-endian hosts only
};

Tiff16Writer::Tiff16Writer() : h_(std::make_unique<Handle>()) {}
Tiff16Writer::~Tiff16Writer() { abandon(); }

bool Tiff16Writer::open(platform::FileHandle file, const std::string& name, std::uint32_t width, std::uint32_t height,
                        std::uint16_t bits_per_sample, const char* description, Diagnostics& diagnostics,
                        bool bigtiff, std::span<const KeptField> kept) {
    abandon();
    Handle& h = *h_;
    h.sink = Sink{};
    h.sink.file = file;
    h.sink.diagnostics = &diagnostics;
    // A small output is gathered whole: no more room than it needs.
    h.sink.buffer.reserve(static_cast<std::size_t>(
        std::min<std::uint64_t>(Sink::kCapacity, bigtiff ? bigtiff_size(width, height, description, kept)
                                                          : classic_tiff_size(width, height, description, kept))));
    h.width = width;
    h.height = height;
    h.row = 0;
    h.row_done = 0;
    h.bigtiff = bigtiff;
    h.small = fits_buffer(width, height, bigtiff);
    h.name = name;

    std::unique_ptr<TIFFOpenOptions, OptionsFree> options(TIFFOpenOptionsAlloc());
    if (!options) {
        diagnostics.out_of_memory = true;
        diagnostics.add(kOpenModule, name + kCannotOpen);
        return false;
    }
    TIFFOpenOptionsSetErrorHandlerExtR(options.get(), hold_error, &h.sink);
    TIFFOpenOptionsSetWarningHandlerExtR(options.get(), hold_warning, &h.sink);
    h.tif.reset(TIFFClientOpenExt(name.c_str(), bigtiff ? "w8l" : "wl", &h.sink, sink_read, sink_write, sink_seek, sink_close,
                                  sink_size, sink_map, sink_unmap, options.get()));
    if (!h.tif) return false;
    h.bits = bits_per_sample;
    return set_fields(width, height, description, kept);
}

bool Tiff16Writer::set_fields(std::uint32_t width, std::uint32_t height, const char* description,
                              std::span<const KeptField> kept) {
    Handle& h = *h_;
    TIFF* tif = h.tif.get();
    // libtiff sets up its fields afresh for every directory: the GeoTIFF
    // definitions are merged into the directory of a page that keeps such
    // fields, and only there (merging sorts libtiff's whole table of fields
    // again; every other handle, readers' too, sees them as libtiff's
    // anonymous fields, of the file's own type).
    if (has_geo_field(kept) && TIFFMergeFieldInfo(tif, kGeoFields, std::size(kGeoFields)) != 0) return false;
    const bool ten = TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, width) && TIFFSetField(tif, TIFFTAG_IMAGELENGTH, height) &&
           TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, h.bits) &&
           TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_NONE) &&
           TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK) &&
           TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1) && TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 1) &&
           TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG) &&
           TIFFSetField(tif, TIFFTAG_IMAGEDESCRIPTION, description) &&
           TIFFSetField(tif, TIFFTAG_ARTIST, kArtist);
    if (!ten) return false;
    for (const KeptField& field : kept)
        if (!set_kept_field(tif, field)) return false;
    return true;
}

template <class Write>
bool Tiff16Writer::borrowed(Write write) {
    Handle& h = *h_;
    // The cells are the caller's until this returns: written by reference.
    // (A big-endian host copies each row first, so there they are copied.)
    // A small output is gathered whole and written in one piece at the end.
    h.sink.borrowing = std::endian::native == std::endian::little && !h.small;
    const std::uint32_t first = h.row;
    bool ok = write();
    h.sink.borrowing = false;
    if (ok && !h.sink.flush_borrowed()) {
        write_failed(first);
        ok = false;
    }
    return ok;
}

void Tiff16Writer::write_failed(std::uint32_t first) {
    // libtiff handed the rows over and knows nothing of the failure: said
    // in its words, naming the file.
    Handle& h = *h_;
    if (h.sink.diagnostics != nullptr)
        h.sink.diagnostics->add("TIFFAppendToStrip", h.name + ": Write error at scanline " + std::to_string(first));
}

bool Tiff16Writer::write_placed_rows(const std::uint16_t* row, std::uint32_t count, std::uint64_t at, int error) {
    Handle& h = *h_;
    if (!kPlacesRows || !h.tif || h.row_done != 0 || count > h.height - h.row) return false;
    // What is held goes out first, up to where the placed rows begin.
    if (error != 0 || !h.sink.flush()) {
        if (error != 0) h.sink.failed(error);
        write_failed(h.row);
        return false;
    }
    h.sink.placing = true;
    h.sink.misplaced = false;
    h.sink.placed_next = at;
    h.sink.placed_end = at + std::uint64_t{count} * h.width * 2;
    const bool ok = write_strips(row, count, 0);
    h.sink.placing = false;
    // The rows would be where libtiff's directory says they are not.
    if (h.sink.misplaced || (ok && h.sink.placed_next != h.sink.placed_end))
        throw std::logic_error("korvint: libtiff put a row elsewhere than where it was written");
    return ok;
}

bool Tiff16Writer::write_rows(const std::uint16_t* rows, std::uint32_t count) {
    Handle& h = *h_;
    if (!h.tif || h.row_done != 0) return false;
    return borrowed([&] { return write_strips(rows, count, h.width); });
}

bool Tiff16Writer::write_row_part(const std::uint16_t* cells, std::uint32_t count) {
    Handle& h = *h_;
    if (!h.tif || count > h.width - h.row_done) return false;
    return borrowed([&] {
        if (!append(cells, count)) return false;
        h.row_done += count;
        if (h.row_done == h.width) {
            h.row_done = 0;
            ++h.row;
        }
        return true;
    });
}

bool Tiff16Writer::append(const std::uint16_t* cells, std::uint32_t count) {
    Handle& h = *h_;
    if constexpr (std::endian::native == std::endian::big) {
        // The file is little-endian and the raw write passes bytes as they are.
        h.swapped.resize(count);
        for (std::uint32_t x = 0; x < count; ++x)
            h.swapped[x] = static_cast<std::uint16_t>((cells[x] << 8) | (cells[x] >> 8));
        cells = h.swapped.data();
    }
    // Writing the current strip again appends to it: a row written in parts
    // lies in the file exactly as one written whole.
    const tmsize_t bytes = static_cast<tmsize_t>(count) * 2;
    return TIFFWriteRawStrip(h.tif.get(), h.row, const_cast<std::uint16_t*>(cells), bytes) == bytes;
}

bool Tiff16Writer::write_strips(const std::uint16_t* rows, std::uint32_t count, std::size_t stride) {
    Handle& h = *h_;
    for (std::uint32_t i = 0; i < count; ++i) {
        if (!append(rows + i * stride, h.width)) return false;
        ++h.row;
    }
    return true;
}

bool Tiff16Writer::next_page(std::uint32_t width, std::uint32_t height, const char* description,
                             std::span<const KeptField> kept) {
    Handle& h = *h_;
    if (!h.tif || h.row != h.height || h.row_done != 0) return false;
    // The page's directory goes after its rows, as finish() puts the last
    // one; libtiff links it to the one before and starts a fresh directory.
    if (TIFFWriteDirectory(h.tif.get()) != 1) return false;
    h.width = width;
    h.height = height;
    h.row = 0;
    h.row_done = 0;
    // Whether this page's rows are gathered or borrowed: as for an output
    // of this page alone (where they go is the sink's to follow).
    h.small = fits_buffer(width, height, h.bigtiff);
    return set_fields(width, height, description, kept);
}

bool Tiff16Writer::finish() {
    Handle& h = *h_;
    if (!h.tif) return false;
    // An image with rows missing would still be a valid file, its last
    // strips empty: never one that counts as written.
    if (h.row != h.height || h.row_done != 0) return false;
    // TIFFClose reports nothing back, so the directory is written (and its
    // write errors seen) before it.
    bool ok = TIFFFlush(h.tif.get()) == 1;
    h.tif.reset();
    if (ok && !h.sink.flush()) {
        // What libtiff handed over went out only now, and failed: said in
        // its words, naming the file.
        if (h.sink.diagnostics != nullptr) h.sink.diagnostics->add("TIFFFlush", h.name + ": Write error");
        ok = false;
    }
    return ok;
}

void Tiff16Writer::abandon() noexcept {
    if (!h_) return;
    // Closing the handle would still write the directory: an abandoned
    // output takes no more bytes and says nothing more.
    h_->sink.diagnostics = nullptr;
    h_->tif.reset();
    h_->sink.buffer.clear();
}

}  // namespace korvint
