#include <korvint/lenient_reader.h>

#include <tiffio.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <cstdarg>
#include <cstdio>
#include <limits>

#include <korvint/compression_names.h>
#include <korvint/libtiff_text.h>
#include <korvint/sample_unpack.h>

namespace korvint {

namespace {

// libtiff's largest buffers on this path are one strip's or tile's stored
// bytes (read whole: Debian's libtiff has no partial strip reading) and the
// strip tables. A legitimate image needs far less; a crafted directory that
// asks for more is refused by libtiff itself.
constexpr tmsize_t kMaxSingleAlloc = tmsize_t{256} << 20;

// Strips up to this size are decoded whole in one call; larger ones a row
// at a time, so that memory stays at one row beside the stored strip.
constexpr std::uint64_t kWholeStripBytes = std::uint64_t{1} << 20;

// libtiff decodes a tile only from its first row on, in one call: a row of
// tiles is held decoded, each tile cut to the image's rows. A geometry whose
// row of tiles would need more than this is refused.
constexpr std::uint64_t kMaxTileRowBytes = std::uint64_t{256} << 20;

struct Codec {
    // How many decoded bytes one stored byte may give at most. A strip or
    // tile claiming more is refused before anything is decoded, so the work
    // a file can cause stays proportional to its size. Each bound is at or
    // above what the format can reach, or what real images reach where the
    // format allows more.
    std::uint64_t expansion;
    // How the refusal names the codec where not by its usual name
    // (korvint/compression_names.h): a group of codecs, or the words these
    // lines have always used.
    const char* words = nullptr;
};

Codec codec_of(std::uint16_t compression) {
    switch (compression) {
        // Stored as is: a strip never decodes to more than it holds.
        case COMPRESSION_NONE: return {1, "none"};
        // A two-byte repeat run yields at most 128 bytes.
        case COMPRESSION_PACKBITS: return {64};
        // A code takes at least 9 bits and yields at most 4096 bytes (the
        // table's longest string); a constant image comes to about 1400.
        case COMPRESSION_LZW: return {4096};
        // The format's own limit: a 258-byte match coded in two bits.
        case COMPRESSION_ADOBE_DEFLATE:
        case COMPRESSION_DEFLATE: return {1032};
        // Deflate over 16-bit values, handed out at 8 or 16 bits.
        case COMPRESSION_PIXARLOG: return {1032};
        // Every 8x8 block of the one component costs at least one bit (its
        // DC code): 64 samples of at most 2 bytes per bit.
        case COMPRESSION_JPEG: return {1024};
        case COMPRESSION_OJPEG: return {1024, "JPEG"};
        // An LZMA2 chunk decodes to at most 2 MiB; long runs of one value
        // reach about 7000.
        case COMPRESSION_LZMA: return {16384};
        // A block yields at most 128 KiB and takes at least 4 bytes (an RLE
        // block).
        case COMPRESSION_ZSTD: return {32768};
        // Codecs that code a blank row in about one bit (CCITT's vertical
        // code, JBIG's typical prediction) or a few bytes (NeXT) whatever
        // its width: the bound admits blank rows up to 65536 pixels wide.
        case COMPRESSION_CCITTRLE:
        case COMPRESSION_CCITTRLEW:
        case COMPRESSION_CCITTFAX3:
        case COMPRESSION_CCITTFAX4:
        case COMPRESSION_JBIG:
        case COMPRESSION_NEXT: return {65536, "a bilevel codec"};
        // A constant block is a few dozen bytes whatever its size.
        case COMPRESSION_LERC: return {65536};
        // One byte gives a run of at most 63 4-bit samples.
        case COMPRESSION_THUNDERSCAN: return {32};
        // Byte-plane runs: two bytes give at most 129.
        case COMPRESSION_SGILOG: return {128};
        default: return {1032, "this compression"};
    }
}

const char* codec_words(std::uint16_t compression, const Codec& codec) {
    const char* name = codec.words != nullptr ? codec.words : compression_name(compression);
    return name != nullptr ? name : "this compression";
}

std::string str(std::uint64_t v) { return std::to_string(v); }

}  // namespace

struct LenientReader::Impl {
    TIFF* tif = nullptr;
    LenientInfo info;
    SampleScale scale = SampleScale::none;  // the caller's, kept across images

    // The file libtiff reads, through the procedures below.
    platform::FileHandle fd = platform::kNoFile;
    bool own_fd = false;  // opened here by name
    std::uint64_t file_size = 0;
    std::uint64_t pos = 0;

    static tmsize_t file_read(thandle_t h, void* data, tmsize_t n) {
        Impl* m = static_cast<Impl*>(h);
        int error = 0;
        const std::size_t done =
            platform::read_at(m->fd, m->pos, static_cast<std::uint8_t*>(data), static_cast<std::size_t>(n), error);
        if (done == 0 && error != 0) return -1;
        m->pos += done;
        return static_cast<tmsize_t>(done);
    }
    static tmsize_t file_write(thandle_t, void*, tmsize_t) { return -1; }
    static toff_t file_seek(thandle_t h, toff_t offset, int whence) {
        Impl* m = static_cast<Impl*>(h);
        switch (whence) {
            case SEEK_SET: m->pos = offset; break;
            case SEEK_CUR: m->pos += offset; break;
            case SEEK_END: m->pos = m->file_size + offset; break;
            default: return static_cast<toff_t>(-1);
        }
        return m->pos;
    }
    static int file_close(thandle_t) { return 0; }
    static toff_t file_size_of(thandle_t h) { return static_cast<Impl*>(h)->file_size; }
    // No mapping, so that resident memory stays at one stored strip or tile
    // however large the file is.
    static int file_map(thandle_t, void**, toff_t*) { return 0; }
    static void file_unmap(thandle_t, void*, toff_t) {}
    std::uint32_t next_row = 0;

    // libtiff's first message since it was last cleared; `decoding` makes
    // warnings count too.
    std::optional<std::string> message;
    bool message_out_of_memory = false;  // it came as an allocation failed
    bool decoding = false;
    // Set after any failure: every later call throws it again.
    std::optional<LenientError> failed;

    // Layout, fixed at open.
    std::uint64_t row_bytes = 0;  // a stored row (scanline) in bytes
    std::uint32_t rows_per_strip = 0;
    bool whole_strips = false;
    std::uint32_t tile_width = 0, tile_length = 0, tiles_across = 0;
    std::uint64_t tile_bytes = 0, tile_row_bytes = 0;
    // Decoded in the buffer: the rows of each tile of the buffered row of
    // tiles that lie inside the image, tile after tile.
    std::uint64_t tile_stride = 0;

    // Decoded data held between calls: one strip, one row, or one row of
    // tiles (tile after tile).
    std::vector<std::uint8_t> buffer;
    std::uint32_t buffered = kNone;  // the strip or tile row in buffer
    static constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();

    // libtiff reports a failed allocation right after it, errno still
    // saying so: taken before anything else can change it.
    static int on_error(TIFF*, void* self, const char* module, const char* fmt, va_list ap) {
        const bool out_of_memory = errno == ENOMEM;
        static_cast<Impl*>(self)->note(module, fmt, ap, out_of_memory);
        return 1;  // handled: libtiff's global handlers stay silent
    }
    static int on_warning(TIFF*, void* self, const char* module, const char* fmt, va_list ap) {
        const bool out_of_memory = errno == ENOMEM;
        Impl* impl = static_cast<Impl*>(self);
        if (impl->decoding) impl->note(module, fmt, ap, out_of_memory);
        return 1;
    }
    void note(const char* module, const char* fmt, va_list ap, bool out_of_memory) {
        if (message) return;
        std::string text = libtiff_text(fmt, ap);
        message = module && *module ? std::string(module) + ": " + text : text;
        message_out_of_memory = out_of_memory;
    }

    [[noreturn]] void fail(std::string reason, bool out_of_memory = false,
                           LenientError::Source source = LenientError::Source::check) {
        failed.emplace(source, std::move(reason), out_of_memory);
        throw *failed;
    }
    [[noreturn]] void fail_again() const { throw *failed; }
    // After a libtiff call: its first message, or `otherwise` when the call
    // failed without one.
    void check(bool ok, const char* otherwise) {
        if (message) fail(*message, message_out_of_memory, LenientError::Source::libtiff);
        if (!ok) fail(otherwise);
    }

    // The rows of a row of tiles that lie inside the image.
    std::uint32_t rows_of_tile_row(std::uint32_t tile_row) const {
        return std::min(tile_length, info.height - tile_row * tile_length);
    }
    // What an image's rows leave behind, forgotten before the next image
    // (or page).
    void reset_image() noexcept {
        info = {};
        next_row = 0;
        message.reset();
        decoding = false;
        buffer = {};
        buffered = kNone;
        prepared = kNone;
        row_done = 0;
    }
    // After a failed open: libtiff's handle closed, the file left.
    void drop() noexcept {
        if (tif) TIFFClose(tif);
        tif = nullptr;
        fd = platform::kNoFile;
    }
    void check_image();
    void check_layout();
    void check_chunks(std::uint64_t file_size);
    void fill_strip(std::uint32_t strip);
    void fill_tile_row(std::uint32_t tile_row);
    // Makes the stored bytes of `row` available (decoding its strip, row or
    // row of tiles when they are not), then unpacks its samples x0 to
    // x0 + n - 1 into dst; x0 is a multiple of 8, so every span starts on a
    // byte boundary.
    void prepare_row(std::uint32_t row);
    void unpack_span(std::uint32_t row, std::uint32_t x0, std::uint32_t n, std::uint16_t* dst);
    std::uint32_t prepared = kNone;  // the row whose bytes are at hand
    std::uint32_t row_done = 0;      // samples of row next_row handed out by parts
};

void LenientReader::Impl::check_image() {
    std::uint16_t spp = 1, bits = 1, format = SAMPLEFORMAT_UINT, compression = COMPRESSION_NONE;
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &spp);
    TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLEFORMAT, &format);
    TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
    std::uint32_t width = 0, height = 0;
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &height);

    if (spp != 1) fail(str(spp) + " samples per pixel: only one is supported");
    if (format == SAMPLEFORMAT_IEEEFP || format == SAMPLEFORMAT_COMPLEXIEEEFP)
        fail("SampleFormat " + str(format) + ": floating-point samples are not supported");
    if (format == SAMPLEFORMAT_COMPLEXINT) fail("SampleFormat 5: complex samples are not supported");
    if (bits < 1 || bits > 16) fail(str(bits) + " bits per sample: 1 to 16 are supported");
    if (width == 0 || height == 0) fail("image of " + str(width) + " x " + str(height) + " samples");
    char* text = nullptr;
    if (TIFFGetField(tif, TIFFTAG_IMAGEDESCRIPTION, &text) == 1 && text != nullptr) info.description = text;

    info.width = width;
    info.height = height;
    info.bits = bits;
    info.compression = compression;
    info.tiled = TIFFIsTiled(tif) != 0;
    info.big_tiff = TIFFIsBigTIFF(tif) != 0;
    info.more_pages = TIFFLastDirectory(tif) == 0;
}

bool lenient_decodes(std::uint16_t compression) noexcept { return TIFFIsCODECConfigured(compression) != 0; }

void LenientReader::Impl::check_layout() {
    const std::uint32_t width = info.width, height = info.height;
    const int bits = info.bits;
    if (!lenient_decodes(info.compression))
        fail("Compression " + str(info.compression) + " is not one that libtiff can decode");

    std::uint32_t depth = 1;
    TIFFGetFieldDefaulted(tif, TIFFTAG_IMAGEDEPTH, &depth);
    if (depth != 1) fail("ImageDepth " + str(depth) + ": volumes are not supported");

    // libtiff must see the rows as we do: packed, one sample per cell.
    row_bytes = (std::uint64_t{width} * bits + 7) / 8;
    check(TIFFScanlineSize64(tif) == row_bytes, "libtiff sizes the rows differently");
    if (info.tiled) {
        TIFFGetField(tif, TIFFTAG_TILEWIDTH, &tile_width);
        TIFFGetField(tif, TIFFTAG_TILELENGTH, &tile_length);
        if (tile_width == 0 || tile_length == 0)
            fail("tiles of " + str(tile_width) + " x " + str(tile_length) + " samples");
        tiles_across = static_cast<std::uint32_t>((std::uint64_t{width} + tile_width - 1) / tile_width);
        tile_row_bytes = TIFFTileRowSize64(tif);
        tile_bytes = TIFFTileSize64(tif);
        check(tile_row_bytes == (std::uint64_t{tile_width} * bits + 7) / 8 &&
                  tile_bytes == tile_row_bytes * tile_length,
              "libtiff sizes the tiles differently");
        const std::uint64_t band = tiles_across * tile_row_bytes * std::min(tile_length, height);
        if (band > kMaxTileRowBytes)
            fail("tiles of " + str(tile_width) + " x " + str(tile_length) + " samples: a row of them decodes to " +
                 str(band) + " bytes, more than " + str(kMaxTileRowBytes >> 20) + " MiB");
    } else {
        rows_per_strip = height;
        TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &rows_per_strip);
        rows_per_strip = std::clamp<std::uint32_t>(rows_per_strip, 1, height);
        whole_strips = row_bytes * rows_per_strip <= kWholeStripBytes;
    }
    check(true, "");
}

// Every strip or tile must lie inside the file and hold enough bytes for
// what it claims to decode to, alone and all together (strips may share
// bytes), before a decoder sees any of it.
void LenientReader::Impl::check_chunks(std::uint64_t file_size) {
    const Codec codec = codec_of(info.compression);
    const char* codec_name = codec_words(info.compression, codec);
    const char* kind = info.tiled ? "tile" : "strip";
    const std::uint32_t count = info.tiled ? TIFFNumberOfTiles(tif) : TIFFNumberOfStrips(tif);
    check(count > 0, "no strips or tiles");
    const std::uint64_t needed =
        info.tiled ? std::uint64_t{tiles_across} * ((info.height + tile_length - 1) / tile_length)
                   : (std::uint64_t{info.height} + rows_per_strip - 1) / rows_per_strip;
    if (count < needed) fail(str(count) + " " + kind + "s for an image that needs " + str(needed));

    std::uint64_t total = 0;
    for (std::uint32_t i = 0; i < needed; ++i) {
        int err = 0;
        const std::uint64_t offset = TIFFGetStrileOffsetWithErr(tif, i, &err);
        const std::uint64_t stored = TIFFGetStrileByteCountWithErr(tif, i, &err);
        check(err == 0, "cannot read the strip or tile tables");
        // Only a tile's rows inside the image are decoded.
        std::uint64_t decoded = tile_row_bytes * rows_of_tile_row(i / std::max<std::uint32_t>(tiles_across, 1));
        if (!info.tiled) {
            const std::uint32_t first = i * rows_per_strip;
            decoded = row_bytes * std::min(rows_per_strip, info.height - first);
        }
        const std::string which = std::string(kind) + " " + str(i);
        if (stored == 0) fail(which + " holds no bytes");
        if (offset > file_size || stored > file_size - offset)
            fail(which + " lies past the end of the file (" + str(stored) + " bytes at offset " + str(offset) +
                 ", file of " + str(file_size) + " bytes)");
        if (decoded / codec.expansion + (decoded % codec.expansion != 0) > stored)
            fail(which + " would decode to " + str(decoded) + " bytes from " + str(stored) +
                 " stored, more than " + codec_name + " expands (" + str(codec.expansion) + " times)");
        total += decoded;
    }
    if (total / codec.expansion > file_size)
        fail("the image would decode to " + str(total) + " bytes from a file of " + str(file_size) +
             " bytes, more than " + codec_name + " expands (" + str(codec.expansion) + " times)");
}

void LenientReader::Impl::fill_strip(std::uint32_t strip) {
    const std::uint32_t first = strip * rows_per_strip;
    const std::uint64_t size = row_bytes * std::min(rows_per_strip, info.height - first);
    buffer.resize(static_cast<std::size_t>(row_bytes * rows_per_strip));
    buffered = kNone;
    const tmsize_t got = TIFFReadEncodedStrip(tif, strip, buffer.data(), static_cast<tmsize_t>(size));
    check(got >= 0 && static_cast<std::uint64_t>(got) == size, "a strip decoded to fewer bytes than its rows");
    buffered = strip;
}

void LenientReader::Impl::fill_tile_row(std::uint32_t tile_row) {
    // libtiff decodes a tile from its first row for as many bytes as asked:
    // the rows below the image's last are never decoded.
    tile_stride = tile_row_bytes * rows_of_tile_row(tile_row);
    buffer.resize(static_cast<std::size_t>(tile_stride * tiles_across));
    buffered = kNone;
    const std::uint32_t y = tile_row * tile_length;
    for (std::uint32_t t = 0; t < tiles_across; ++t) {
        const std::uint32_t tile = TIFFComputeTile(tif, t * tile_width, y, 0, 0);
        const tmsize_t got = TIFFReadEncodedTile(tif, tile, buffer.data() + t * tile_stride,
                                                 static_cast<tmsize_t>(tile_stride));
        check(got >= 0 && static_cast<std::uint64_t>(got) == tile_stride,
              "a tile decoded to fewer bytes than its rows need");
    }
    buffered = tile_row;
}

void LenientReader::Impl::prepare_row(std::uint32_t row) {
    if (prepared == row) return;
    prepared = kNone;
    if (info.tiled) {
        const std::uint32_t tile_row = row / tile_length;
        if (buffered != tile_row) fill_tile_row(tile_row);
    } else if (whole_strips) {
        const std::uint32_t strip = row / rows_per_strip;
        if (buffered != strip) fill_strip(strip);
    } else {
        buffer.resize(static_cast<std::size_t>(row_bytes));
        check(TIFFReadScanline(tif, buffer.data(), row, 0) == 1, "a row could not be decoded");
    }
    prepared = row;
}

void LenientReader::Impl::unpack_span(std::uint32_t row, std::uint32_t x0, std::uint32_t n, std::uint16_t* dst) {
    const auto at = [&](std::uint32_t x) { return std::size_t{x} * static_cast<unsigned>(info.bits) / 8; };
    if (!info.tiled) {
        const std::size_t first = whole_strips ? (row % rows_per_strip) * row_bytes : 0;
        unpack_samples(buffer.data() + first + at(x0), n, info.bits, dst, std::endian::native, scale);
        return;
    }
    // Tile widths are multiples of 16: every tile starts on a byte boundary.
    const std::uint8_t* band = buffer.data() + (row % tile_length) * tile_row_bytes;
    for (std::uint32_t x = x0, end = x0 + n; x < end;) {
        const std::uint32_t t = x / tile_width, within = x % tile_width;
        const std::uint32_t k = std::min(tile_width - within, end - x);
        unpack_samples(band + t * tile_stride + at(within), k, info.bits, dst + (x - x0), std::endian::native,
                       scale);
        x += k;
    }
}

LenientReader::LenientReader() : impl_(std::make_unique<Impl>()) {}

LenientReader::~LenientReader() { close(); }

void LenientReader::close() noexcept {
    if (impl_->tif) TIFFClose(impl_->tif);
    impl_->tif = nullptr;
    if (impl_->own_fd) platform::close_file(impl_->fd);
    impl_->fd = platform::kNoFile;
    impl_->own_fd = false;
    impl_->pos = 0;
    impl_->file_size = 0;
    impl_->failed.reset();
    impl_->reset_image();
}

const LenientInfo& LenientReader::open(const char* file_name) {
    close();
    Impl& m = *impl_;
    // Never blocks: a FIFO is refused, not waited on.
    const platform::OpenedFile opened = platform::open_regular_file(file_name);
    if (opened.result == platform::OpenedFile::Result::not_regular) m.fail("not a regular file");
    if (opened.result != platform::OpenedFile::Result::opened)
        m.fail("cannot open the file: " + platform::error_text(opened.error));
    try {
        open(opened.handle, file_name);
    } catch (...) {
        platform::close_file(opened.handle);
        throw;
    }
    m.own_fd = true;
    return m.info;
}

const LenientInfo& LenientReader::open(platform::FileHandle fd, const char* file_name) {
    look(fd, file_name);
    begin_rows();
    return impl_->info;
}

const LenientInfo& LenientReader::look(platform::FileHandle fd, const char* file_name) { return look(fd, file_name, 0); }

const LenientInfo& LenientReader::look(platform::FileHandle fd, const char* file_name, std::uint32_t page) {
    close();
    Impl& m = *impl_;
    m.fd = fd;
    m.own_fd = false;
    try {
        const platform::FileStatus st = platform::status_of(fd);
        if (st.error != 0) m.fail("cannot find the file's size");
        if (st.kind != platform::FileKind::regular) m.fail("not a regular file");
        m.file_size = st.size;
        TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
        if (!options) m.fail("out of memory", true);
        TIFFOpenOptionsSetErrorHandlerExtR(options, &Impl::on_error, &m);
        TIFFOpenOptionsSetWarningHandlerExtR(options, &Impl::on_warning, &m);
        TIFFOpenOptionsSetMaxSingleMemAlloc(options, kMaxSingleAlloc);
        m.tif = TIFFClientOpenExt(file_name, "rm", &m, Impl::file_read, Impl::file_write, Impl::file_seek,
                                  Impl::file_close, Impl::file_size_of, Impl::file_map, Impl::file_unmap, options);
        TIFFOpenOptionsFree(options);
        m.check(m.tif != nullptr, "libtiff cannot open the file");
        if (page != 0)
            m.check(TIFFSetDirectory(m.tif, static_cast<tdir_t>(page)) == 1, "libtiff cannot find the page");
        m.check_image();
    } catch (...) {
        m.drop();
        throw;
    }
    return m.info;
}

const LenientInfo& LenientReader::next_page() {
    Impl& m = *impl_;
    if (m.failed) m.fail_again();
    if (!m.tif) m.fail("no image is open");
    m.reset_image();
    try {
        // The chain's next directory: SubIFDs (a pyramid's levels) are not
        // in it. libtiff's own loop check fails a chain that comes back.
        m.check(TIFFReadDirectory(m.tif) == 1, "libtiff cannot read the next directory");
        m.check_image();
    } catch (...) {
        m.drop();
        throw;
    }
    return m.info;
}

namespace {

// A resolution as libtiff holds it (a float) as a ratio of the same value:
// the smallest power of two as its denominator that makes it whole.
void ratio_of(float value, std::uint8_t* out) {
    std::uint32_t ratio[2] = {0, 1};
    const double v = value;
    for (int k = 0; k < 32; ++k) {
        const double scaled = std::ldexp(v, k);
        if (scaled >= 4294967296.0) {
            // Beyond a ratio's numerator: the largest one there is.
            if (k == 0) ratio[0] = UINT32_MAX;
            break;
        }
        ratio[0] = static_cast<std::uint32_t>(std::llround(scaled));
        ratio[1] = std::uint32_t{1} << k;
        if (scaled == std::floor(scaled)) break;
    }
    std::memcpy(out, ratio, 8);
}

}  // namespace

PageTags LenientReader::read_kept_tags(TagGroups groups) {
    Impl& m = *impl_;
    if (m.failed) m.fail_again();
    if (!m.tif) m.fail("no image is open");
    PageTags tags;
    TIFF* tif = m.tif;
    for (const KeptTagRule& rule : kept_tag_rules()) {
        if ((rule.group & groups) == 0) continue;
        const TIFFField* f = TIFFFindField(tif, rule.tag, TIFF_ANY);
        if (f == nullptr) continue;
        const auto type = static_cast<std::uint16_t>(TIFFFieldDataType(f));
        KeptField field{rule.tag, type, 0, {}};
        std::uint32_t count = 0;
        const void* values = nullptr;
        const char* text = nullptr;
        if (rule.tag == 282 || rule.tag == 283) {
            float v = 0;
            if (TIFFGetField(tif, rule.tag, &v) != 1) continue;
            count = 1;
            field.bytes.resize(8);
            ratio_of(v, field.bytes.data());
        } else if (rule.tag == 296) {
            std::uint16_t unit = 0;
            if (TIFFGetField(tif, rule.tag, &unit) != 1) continue;
            count = 1;
            field.bytes.resize(2);
            std::memcpy(field.bytes.data(), &unit, 2);
        } else if (TIFFFieldPassCount(f)) {
            if (TIFFFieldReadCount(f) == TIFF_VARIABLE2) {
                if (TIFFGetField(tif, rule.tag, &count, &values) != 1) continue;
            } else {
                std::uint16_t short_count = 0;
                if (TIFFGetField(tif, rule.tag, &short_count, &values) != 1) continue;
                count = short_count;
            }
            if (type == kTiffAscii) {
                text = static_cast<const char*>(values);
                values = nullptr;
            }
        } else {
            if (TIFFGetField(tif, rule.tag, &text) != 1) continue;
        }
        if (type == kTiffAscii) {
            if (text == nullptr) continue;
            // A text ends at its first zero.
            const std::size_t length = count != 0 ? static_cast<std::size_t>(std::find(text, text + count, '\0') - text)
                                                  : std::strlen(text);
            field.bytes.assign(text, text + length);
            field.bytes.push_back(0);
            // libtiff gives most texts without their count: the text's own.
            count = static_cast<std::uint32_t>(field.bytes.size());
        }
        if (std::optional<std::string> why = shape_problem(rule, type, count)) {
            tags.dropped.push_back({rule.tag, std::move(*why)});
            continue;
        }
        field.count = type == kTiffAscii ? static_cast<std::uint32_t>(field.bytes.size()) : count;
        if (values != nullptr) {
            const auto* b = static_cast<const std::uint8_t*>(values);
            field.bytes.assign(b, b + std::size_t{count} * tiff_type_size(type));
        }
        if (std::optional<std::string> why = value_problem(field)) {
            tags.dropped.push_back({rule.tag, std::move(*why)});
            continue;
        }
        tags.kept.push_back(std::move(field));
    }
    settle(tags);
    return tags;
}

void LenientReader::begin_rows() {
    Impl& m = *impl_;
    if (m.failed) m.fail_again();
    if (!m.tif) m.fail("no image is open");
    if (m.decoding) m.fail("the rows were begun already");
    try {
        m.check_layout();
        m.check_chunks(m.file_size);
    } catch (...) {
        m.drop();
        throw;
    }
    m.decoding = true;
}

void LenientReader::read_rows(std::uint16_t* dst, std::uint32_t count) {
    Impl& m = *impl_;
    if (m.failed) m.fail_again();
    if (!m.tif) m.fail("no image is open");
    if (count > m.info.height - m.next_row)
        m.fail("rows " + str(m.next_row) + " to " + str(std::uint64_t{m.next_row} + count - 1) +
               " asked for, the image has " + str(m.info.height));
    if (m.row_done != 0) m.fail("whole rows asked for inside a row");
    for (std::uint32_t i = 0; i < count; ++i, ++m.next_row) {
        m.prepare_row(m.next_row);
        m.unpack_span(m.next_row, 0, m.info.width, dst + std::size_t{i} * m.info.width);
    }
}

void LenientReader::read_row_part(std::uint16_t* dst, std::uint32_t count) {
    Impl& m = *impl_;
    if (m.failed) m.fail_again();
    if (!m.tif) m.fail("no image is open");
    const std::uint32_t width = m.info.width;
    if (m.next_row == m.info.height || count == 0 || count > width - m.row_done ||
        (count % 8 != 0 && m.row_done + count != width))
        m.fail("a row part must be a multiple of 8 samples inside the row, or end it");
    m.prepare_row(m.next_row);
    m.unpack_span(m.next_row, m.row_done, count, dst);
    m.row_done += count;
    if (m.row_done == width) {
        m.row_done = 0;
        ++m.next_row;
    }
}

void LenientReader::set_scale(SampleScale scale) noexcept { impl_->scale = scale; }

std::uint32_t LenientReader::rows_read() const noexcept { return impl_->next_row; }

std::uint32_t LenientReader::rows_per_unit() const noexcept {
    return impl_->info.tiled ? impl_->tile_length : impl_->rows_per_strip;
}

void LenientReader::jump_to_row(std::uint32_t row) {
    Impl& m = *impl_;
    if (m.failed) m.fail_again();
    if (!m.tif) m.fail("no image is open");
    const std::uint32_t unit = rows_per_unit();
    if (m.row_done != 0 || row < m.next_row || row > m.info.height || (row % unit != 0 && row != m.info.height))
        m.fail("a jump must go forward to the first row of a strip or a row of tiles");
    m.next_row = row;
}

}  // namespace korvint
