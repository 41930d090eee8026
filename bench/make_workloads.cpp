// Writes the source images for bench/run.
//
//   make_workloads OUTDIR [--small N] [--skip-large] [--huge SIDE] [--stacks]
//                         [--big-1bit]
//
// Seven 8000 x 6000 images, 16 rows per strip, one sample per pixel,
// min-is-black, and N (default 2000; 0: none) small 256 x 256 8-bit LZW
// images in OUTDIR/small/ with their names listed one per line in
// OUTDIR/small.lst (relative to OUTDIR, so the list works from any directory
// that mirrors it).  --huge adds two SIDE x SIDE 8-bit uncompressed images
// with the same content, w8-huge-strips64.tif (64 rows per strip) and
// w8-huge-onestrip.tif (the whole image in one strip).  --stacks adds two
// multi-page stacks of 1024 x 1024 pages, s16-lzw-pred.tif (200 pages, 16-bit
// LZW with the horizontal predictor) and s8-packbits.tif (100 pages, 8-bit
// PackBits), and the same pages again as one-page files in s16-lzw-pred/ and
// s8-packbits/ with their lists s16-lzw-pred-pages.lst and
// s8-packbits-pages.lst.  --big-1bit adds w1-big.tif, a 48000 x 46000 1-bit
// uncompressed image whose 16-bit output (4.4 GB) needs a BigTIFF.
//
// The content is a smooth field (tilted sinusoids, a gradient and a bright
// blob, clipped where it overshoots, as in an over-exposed photograph) plus
// small noise from a fixed-seed hash, so the compressed sizes and the decoder
// paths they exercise (literal runs, repeats, long LZW strings) look like
// those of real pictures and every run writes identical files.

#include <tiffio.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <numbers>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr uint32_t kWidth = 8000;
constexpr uint32_t kHeight = 6000;
constexpr uint32_t kRowsPerStrip = 16;
constexpr uint32_t kSmallSide = 256;

[[noreturn]] void die(const std::string& what)
{
    std::fprintf(stderr, "make_workloads: %s\n", what.c_str());
    std::exit(1);
}

uint64_t splitmix64(uint64_t x)
{
    x += 0x9E3779B97F4A7C15ULL;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
    return x ^ (x >> 31);
}

// Roughly Gaussian noise with unit standard deviation, a pure function of
// (seed, index): sum of four 16-bit uniforms, rescaled.
double noise(uint64_t seed, uint64_t index)
{
    const uint64_t h = splitmix64(seed * 0x100000001B3ULL ^ index);
    const double sum = static_cast<double>(h & 0xFFFF) + static_cast<double>((h >> 16) & 0xFFFF) +
                       static_cast<double>((h >> 32) & 0xFFFF) + static_cast<double>(h >> 48);
    return (sum / 65536.0 - 2.0) * std::numbers::sqrt3;
}

double uniform(uint64_t& state)
{
    state = splitmix64(state);
    return static_cast<double>(state >> 11) / 9007199254740992.0;
}

// A smooth field over a width x height grid, evaluated one row at a time.
// Every term is separable (sin(a+b) = sin a cos b + cos a sin b, and the
// Gaussian blob is a product), so a row costs a few multiply-adds per pixel.
class Field {
public:
    // span < 1 shows only part of the scene, as in a crop: smoother content.
    Field(uint32_t width, uint32_t height, uint64_t seed, double span = 1.0)
        : width_(width), height_(height), span_(span)
    {
        uint64_t s = seed;
        for (Wave& w : waves_) {
            w.amp = 0.08 + 0.17 * uniform(s);
            w.fu = (0.3 + 4.0 * uniform(s)) * (uniform(s) < 0.5 ? -1.0 : 1.0);
            w.fv = 0.2 + 3.0 * uniform(s);
            w.phase = 2.0 * std::numbers::pi * uniform(s);
        }
        // One fine ripple, as from texture in the scene, with a period of a
        // few hundred pixels whatever the image size.
        waves_.back().amp = 0.04;
        waves_.back().fu = static_cast<double>(width) / span / (180.0 + 170.0 * uniform(s));
        waves_.back().fv = static_cast<double>(height) / span / (220.0 + 170.0 * uniform(s));
        gradient_u_ = 0.3 * (uniform(s) - 0.5);
        gradient_v_ = 0.3 * (uniform(s) - 0.5);
        blob_u_ = 0.2 + 0.6 * uniform(s);
        blob_v_ = 0.2 + 0.6 * uniform(s);
        blob_width_ = 0.08 + 0.1 * uniform(s);
        blob_amp_ = 0.35 + 0.2 * uniform(s);
        contrast_ = 1.3 + 0.3 * uniform(s);

        for (Wave& w : waves_) {
            w.sin_u.resize(width_);
            w.cos_u.resize(width_);
            for (uint32_t x = 0; x < width_; ++x) {
                const double a = 2.0 * std::numbers::pi * w.fu * u(x);
                w.sin_u[x] = std::sin(a);
                w.cos_u[x] = std::cos(a);
            }
        }
        blob_col_.resize(width_);
        for (uint32_t x = 0; x < width_; ++x) {
            const double d = (u(x) - blob_u_) / blob_width_;
            blob_col_[x] = std::exp(-d * d);
        }
    }

    // Values are centred on 0.5 and overshoot [0, 1] in places; the caller
    // clips, which leaves flat saturated areas.
    void row(uint32_t y, std::vector<double>& out) const
    {
        out.resize(width_);
        const double vy = span_ * static_cast<double>(y) / static_cast<double>(height_);
        const double base = 0.5 + gradient_v_ * (vy - 0.5);
        for (uint32_t x = 0; x < width_; ++x)
            out[x] = base + gradient_u_ * (u(x) - 0.5);
        for (const Wave& w : waves_) {
            const double b = 2.0 * std::numbers::pi * w.fv * vy + w.phase;
            const double sb = w.amp * std::sin(b);
            const double cb = w.amp * std::cos(b);
            for (uint32_t x = 0; x < width_; ++x)
                out[x] += w.sin_u[x] * cb + w.cos_u[x] * sb;
        }
        const double d = (vy - blob_v_) / blob_width_;
        const double blob_row = blob_amp_ * std::exp(-d * d);
        for (uint32_t x = 0; x < width_; ++x)
            out[x] = 0.5 + contrast_ * (out[x] + blob_row * blob_col_[x] - 0.5);
    }

private:
    struct Wave {
        double amp = 0, fu = 0, fv = 0, phase = 0;
        std::vector<double> sin_u, cos_u;
    };

    double u(uint32_t x) const { return span_ * static_cast<double>(x) / static_cast<double>(width_); }

    uint32_t width_, height_;
    double span_;
    std::vector<Wave> waves_ = std::vector<Wave>(4);
    double gradient_u_ = 0, gradient_v_ = 0;
    double blob_u_ = 0, blob_v_ = 0, blob_width_ = 1, blob_amp_ = 0, contrast_ = 1;
    std::vector<double> blob_col_;
};

// One row of samples at the given depth: field scaled to the full range plus
// noise of `sigma` levels, rounded and clipped.
void quantize_row(const Field& field, uint32_t y, uint32_t width, unsigned bits, double sigma, uint64_t seed,
                  std::vector<double>& scratch, std::vector<uint16_t>& out)
{
    field.row(y, scratch);
    out.resize(width);
    const double top = static_cast<double>((1u << bits) - 1);
    const uint64_t first = static_cast<uint64_t>(y) * width;
    for (uint32_t x = 0; x < width; ++x) {
        double v = scratch[x] * top;
        if (sigma > 0)
            v += sigma * noise(seed, first + x);
        v = std::clamp(std::round(v), 0.0, top);
        out[x] = static_cast<uint16_t>(v);
    }
}

struct TiffFile {
    TIFF* tif;
    std::string path;

    TiffFile(const std::filesystem::path& p, const char* mode) : tif(TIFFOpen(p.c_str(), mode)), path(p.string())
    {
        if (tif == nullptr)
            die("cannot create " + path);
    }
    TiffFile(const TiffFile&) = delete;
    TiffFile& operator=(const TiffFile&) = delete;
    ~TiffFile()
    {
        if (tif != nullptr)
            TIFFClose(tif);
    }
    void close()
    {
        TIFFClose(tif);
        tif = nullptr;
    }
};

void set_common_tags(TIFF* tif, uint32_t width, uint32_t height, unsigned bits, uint16_t compression,
                     const char* description, uint32_t rows_per_strip = kRowsPerStrip)
{
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, width);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, height);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, bits);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, compression);
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, rows_per_strip);
    TIFFSetField(tif, TIFFTAG_IMAGEDESCRIPTION, description);
}

struct CodedImage {
    const char* name;
    const char* mode;  // "wl" or "wb": byte order of the file
    unsigned bits;     // 8 or 16
    uint16_t compression;
    uint16_t predictor;
    double sigma;      // noise, in sample levels
    uint64_t seed;
    double span = 1.0;  // of the scene shown (see Field)
};

// One 8- or 16-bit page into an open file, compressed (or not) by libtiff's
// own encoders.
void write_coded_page(TiffFile& f, const CodedImage& image, uint32_t width, uint32_t height)
{
    set_common_tags(f.tif, width, height, image.bits, image.compression, image.name);
    if (image.predictor != PREDICTOR_NONE)
        TIFFSetField(f.tif, TIFFTAG_PREDICTOR, image.predictor);

    const Field field(width, height, image.seed, image.span);
    std::vector<double> scratch;
    std::vector<uint16_t> row;
    const size_t bytes_per_sample = image.bits / 8;
    std::vector<uint8_t> strip(static_cast<size_t>(width) * kRowsPerStrip * bytes_per_sample);
    for (uint32_t y0 = 0, s = 0; y0 < height; y0 += kRowsPerStrip, ++s) {
        const uint32_t rows = std::min(kRowsPerStrip, height - y0);
        for (uint32_t r = 0; r < rows; ++r) {
            quantize_row(field, y0 + r, width, image.bits, image.sigma, image.seed, scratch, row);
            uint8_t* dst = strip.data() + static_cast<size_t>(r) * width * bytes_per_sample;
            if (image.bits == 8)
                std::transform(row.begin(), row.end(), dst, [](uint16_t v) { return static_cast<uint8_t>(v); });
            else
                std::copy(row.begin(), row.end(), reinterpret_cast<uint16_t*>(dst));  // libtiff wants native order
        }
        const tmsize_t size = static_cast<tmsize_t>(rows) * width * bytes_per_sample;
        if (TIFFWriteEncodedStrip(f.tif, s, strip.data(), size) < 0)
            die("cannot write " + f.path);
    }
}

void write_coded(const std::filesystem::path& dir, const CodedImage& image, uint32_t width, uint32_t height)
{
    TiffFile f(dir / image.name, image.mode);
    write_coded_page(f, image, width, height);
}

// A stack of `pages` pages, each with content of its own (as the planes of
// an acquisition differ), and the same pages as one-page files listed in
// NAME-pages.lst.
void write_stack(const std::filesystem::path& dir, const char* name, unsigned bits, uint16_t compression,
                 uint16_t predictor, unsigned pages, uint64_t seed)
{
    constexpr uint32_t kSide = 1024;
    const std::string stem = std::string(name).substr(0, std::string(name).size() - 4);
    const std::filesystem::path page_dir = dir / stem;
    std::filesystem::create_directories(page_dir);
    const std::filesystem::path list_path = dir / (stem + "-pages.lst");
    std::FILE* list = std::fopen(list_path.c_str(), "w");
    if (list == nullptr)
        die("cannot create " + list_path.string());
    TiffFile stack(dir / name, "wl");
    const double sigma = bits == 8 ? 0.8 : 12.0;
    for (unsigned p = 0; p < pages; ++p) {
        char page_name[32];
        std::snprintf(page_name, sizeof page_name, "p%03u.tif", p);
        const CodedImage image{name, "wl", bits, compression, predictor, sigma, seed + p, 0.5};
        write_coded_page(stack, image, kSide, kSide);
        if (TIFFWriteDirectory(stack.tif) == 0)
            die("cannot write " + stack.path);
        TiffFile one(page_dir / page_name, "wl");
        write_coded_page(one, image, kSide, kSide);
        std::fprintf(list, "%s/%s\n", stem.c_str(), page_name);
    }
    if (std::fclose(list) != 0)
        die("cannot write " + list_path.string());
}

// Sub-byte or odd depths: the strips are packed here and stored raw, so the
// bit layout is exactly the one we mean (most significant bit first, every
// row on a byte boundary, then each byte's bits reversed for fill order 2).
void write_packed(const std::filesystem::path& dir, const char* name, unsigned bits, bool fill_order_2,
                  double sigma, uint64_t seed, uint32_t width = kWidth, uint32_t height = kHeight)
{
    TiffFile f(dir / name, "wl");
    set_common_tags(f.tif, width, height, bits, COMPRESSION_NONE, name);
    if (fill_order_2)
        TIFFSetField(f.tif, TIFFTAG_FILLORDER, FILLORDER_LSB2MSB);

    uint8_t reversed[256];
    for (unsigned b = 0; b < 256; ++b) {
        unsigned r = 0;
        for (unsigned i = 0; i < 8; ++i)
            r |= ((b >> i) & 1u) << (7 - i);
        reversed[b] = static_cast<uint8_t>(r);
    }

    const Field field(width, height, seed);
    std::vector<double> scratch;
    std::vector<uint16_t> row;
    const size_t row_bytes = (static_cast<size_t>(width) * bits + 7) / 8;
    std::vector<uint8_t> strip(row_bytes * kRowsPerStrip);
    for (uint32_t y0 = 0, s = 0; y0 < height; y0 += kRowsPerStrip, ++s) {
        const uint32_t rows = std::min(kRowsPerStrip, height - y0);
        std::fill(strip.begin(), strip.end(), 0);
        for (uint32_t r = 0; r < rows; ++r) {
            quantize_row(field, y0 + r, width, bits, sigma, seed, scratch, row);
            uint8_t* dst = strip.data() + r * row_bytes;
            size_t bit = 0;
            for (uint16_t v : row) {
                for (int i = static_cast<int>(bits) - 1; i >= 0; --i, ++bit)
                    if ((v >> i) & 1u)
                        dst[bit / 8] |= static_cast<uint8_t>(0x80u >> (bit % 8));
            }
            if (fill_order_2)
                for (size_t i = 0; i < row_bytes; ++i)
                    dst[i] = reversed[dst[i]];
        }
        if (TIFFWriteRawStrip(f.tif, s, strip.data(), static_cast<tmsize_t>(rows * row_bytes)) < 0)
            die(std::string("cannot write ") + name);
    }
}

// The two huge images, written row by row in one pass over the content.
// Their size is the point (memory that follows the strip or the image shows),
// so the writer itself keeps a small buffer: libtiff would otherwise size its
// buffer to a whole strip, 900 MB for the single-strip file.
void write_huge(const std::filesystem::path& dir, uint32_t side)
{
    const char* const names[] = {"w8-huge-strips64.tif", "w8-huge-onestrip.tif"};
    const uint32_t rows_per_strip[] = {64, side};
    std::vector<std::unique_ptr<TiffFile>> files;
    for (size_t i = 0; i < 2; ++i) {
        files.push_back(std::make_unique<TiffFile>(dir / names[i], "wl"));
        set_common_tags(files[i]->tif, side, side, 8, COMPRESSION_NONE, names[i], rows_per_strip[i]);
        if (TIFFWriteBufferSetup(files[i]->tif, nullptr, 1 << 20) == 0)
            die("cannot set up the write buffer of " + files[i]->path);
    }

    const double sigma = 0.8;
    const uint64_t seed = 18;
    const Field field(side, side, seed);
    std::vector<double> scratch;
    std::vector<uint16_t> row;
    std::vector<uint8_t> bytes(side);
    for (uint32_t y = 0; y < side; ++y) {
        quantize_row(field, y, side, 8, sigma, seed, scratch, row);
        std::transform(row.begin(), row.end(), bytes.begin(), [](uint16_t v) { return static_cast<uint8_t>(v); });
        for (auto& f : files)
            if (TIFFWriteScanline(f->tif, bytes.data(), y, 0) < 0)
                die("cannot write " + f->path);
    }
    for (auto& f : files) {
        // TIFFClose reports no failure; flushing first does.
        if (TIFFFlush(f->tif) == 0)
            die("cannot write " + f->path);
        f->close();
    }
}

void write_small(const std::filesystem::path& dir, unsigned count)
{
    const std::filesystem::path small = dir / "small";
    std::filesystem::create_directories(small);
    const std::filesystem::path list_path = dir / "small.lst";
    std::FILE* list = std::fopen(list_path.c_str(), "w");
    if (list == nullptr)
        die("cannot create " + list_path.string());
    for (unsigned i = 0; i < count; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "s%04u.tif", i);
        uint64_t s = 0x5EED0000ULL + i;
        // Varied content: each image has its own field, noise level and
        // (through the per-image seed) clipping.
        const double sigma = 0.3 + 1.2 * uniform(s);
        const double span = 0.1 + 0.9 * uniform(s);
        const CodedImage image{name, "wl", 8, COMPRESSION_LZW, PREDICTOR_NONE, sigma, s, span};
        write_coded(small, image, kSmallSide, kSmallSide);
        std::fprintf(list, "small/%s\n", name);
    }
    if (std::fclose(list) != 0)
        die("cannot write " + list_path.string());
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2)
        die("usage: make_workloads OUTDIR [--small N] [--skip-large] [--huge SIDE] [--stacks] [--big-1bit]");
    const std::filesystem::path dir = argv[1];
    unsigned small_count = 2000;
    bool large = true;
    uint32_t huge_side = 0;
    bool stacks = false, big_1bit = false;
    for (int i = 2; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--small" && i + 1 < argc)
            small_count = static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 10));
        else if (arg == "--skip-large")
            large = false;
        else if (arg == "--huge" && i + 1 < argc) {
            huge_side = static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 10));
            // The 16-bit output of a SIDE x SIDE image must fit a classic TIFF.
            if (huge_side == 0 || huge_side > 46000)
                die("--huge needs a side from 1 to 46000");
        }
        else if (arg == "--stacks")
            stacks = true;
        else if (arg == "--big-1bit")
            big_1bit = true;
        else
            die("unknown argument " + std::string(arg));
    }
    std::filesystem::create_directories(dir);

    if (large) {
        // Noise levels: about 1 level at 8 bits, as from a good sensor; the
        // 16-bit images carry the same relative noise as 12-bit data would.
        const CodedImage coded[] = {
            {"w8-lzw.tif", "wl", 8, COMPRESSION_LZW, PREDICTOR_NONE, 0.8, 11},
            {"w8-lzw-pred.tif", "wl", 8, COMPRESSION_LZW, PREDICTOR_HORIZONTAL, 0.8, 12},
            {"w8-packbits.tif", "wl", 8, COMPRESSION_PACKBITS, PREDICTOR_NONE, 0.8, 13},
            {"w16-lzw-pred-le.tif", "wl", 16, COMPRESSION_LZW, PREDICTOR_HORIZONTAL, 12.0, 14},
            {"w16-raw-be.tif", "wb", 16, COMPRESSION_NONE, PREDICTOR_NONE, 12.0, 15},
        };
        for (const CodedImage& image : coded) {
            write_coded(dir, image, kWidth, kHeight);
            std::printf("%s\n", image.name);
            std::fflush(stdout);
        }
        write_packed(dir, "w1-raw-fo2.tif", 1, true, 0.05, 16);
        std::printf("w1-raw-fo2.tif\n");
        std::fflush(stdout);
        write_packed(dir, "w12-raw.tif", 12, false, 1.5, 17);
        std::printf("w12-raw.tif\n");
        std::fflush(stdout);
    }
    if (huge_side != 0) {
        write_huge(dir, huge_side);
        std::printf("w8-huge-strips64.tif\nw8-huge-onestrip.tif\n");
        std::fflush(stdout);
    }
    if (stacks) {
        write_stack(dir, "s16-lzw-pred.tif", 16, COMPRESSION_LZW, PREDICTOR_HORIZONTAL, 200, 100);
        write_stack(dir, "s8-packbits.tif", 8, COMPRESSION_PACKBITS, PREDICTOR_NONE, 100, 400);
        std::printf("s16-lzw-pred.tif (200 pages)\ns8-packbits.tif (100 pages)\n");
        std::fflush(stdout);
    }
    if (big_1bit) {
        write_packed(dir, "w1-big.tif", 1, false, 0.05, 19, 48000, 46000);
        std::printf("w1-big.tif\n");
        std::fflush(stdout);
    }
    if (small_count != 0) {
        write_small(dir, small_count);
        std::printf("small.lst (%u images)\n", small_count);
    }
    return 0;
}
