// Writes the uncompressed example images into the directory given as the
// only argument. make_examples.sh builds this program and derives the
// compressed examples from its output with tiffcp.
//
// Every image is single-sample grayscale; together they cover 1, 4, 8, 12
// and 16 bits per sample, both byte orders and fill order 2, and some carry
// an ImageDescription while others have none.

#include <tiffio.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <numbers>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

struct TiffCloser {
    void operator()(TIFF* tif) const noexcept { TIFFClose(tif); }
};
using TiffHandle = std::unique_ptr<TIFF, TiffCloser>;

struct Layout {
    const char* name;
    std::uint32_t width;
    std::uint32_t height;
    std::uint16_t bits;
    bool big_endian;
    bool lsb_first;            // FillOrder 2: libtiff reverses the stored bytes
    std::uint32_t rows_per_strip;
    const char* description;   // nullptr: no ImageDescription tag
};

// A sample function gives the value (already in range for the bit depth) of
// column x in row y.
template <typename SampleFn>
void write_image(const std::string& dir, const Layout& l, SampleFn sample) {
    const std::string path = dir + "/" + l.name;
    TiffHandle tif(TIFFOpen(path.c_str(), l.big_endian ? "wb" : "wl"));
    if (!tif) throw std::runtime_error("cannot create " + path);

    auto set = [&](int ok, const char* field) {
        if (!ok) throw std::runtime_error(path + ": cannot set " + field);
    };
    set(TIFFSetField(tif.get(), TIFFTAG_IMAGEWIDTH, l.width), "ImageWidth");
    set(TIFFSetField(tif.get(), TIFFTAG_IMAGELENGTH, l.height), "ImageLength");
    set(TIFFSetField(tif.get(), TIFFTAG_BITSPERSAMPLE, l.bits), "BitsPerSample");
    set(TIFFSetField(tif.get(), TIFFTAG_SAMPLESPERPIXEL, 1), "SamplesPerPixel");
    set(TIFFSetField(tif.get(), TIFFTAG_COMPRESSION, COMPRESSION_NONE), "Compression");
    set(TIFFSetField(tif.get(), TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK), "Photometric");
    set(TIFFSetField(tif.get(), TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG), "PlanarConfiguration");
    set(TIFFSetField(tif.get(), TIFFTAG_ROWSPERSTRIP, l.rows_per_strip), "RowsPerStrip");
    if (l.lsb_first) {
        set(TIFFSetField(tif.get(), TIFFTAG_FILLORDER, FILLORDER_LSB2MSB), "FillOrder");
    }
    if (l.description) {
        set(TIFFSetField(tif.get(), TIFFTAG_IMAGEDESCRIPTION, l.description), "ImageDescription");
    }

    // Rows are handed to libtiff in the host's form: 16-bit samples as
    // native integers (libtiff swaps them for a big-endian file), smaller
    // ones packed most significant bit first, each row starting on a byte.
    const std::size_t row_bytes = (static_cast<std::size_t>(l.width) * l.bits + 7) / 8;
    std::vector<std::uint8_t> row(row_bytes);
    for (std::uint32_t y = 0; y < l.height; ++y) {
        std::fill(row.begin(), row.end(), 0);
        if (l.bits == 16) {
            for (std::uint32_t x = 0; x < l.width; ++x) {
                const std::uint16_t v = static_cast<std::uint16_t>(sample(x, y));
                std::memcpy(row.data() + 2 * x, &v, 2);
            }
        } else {
            std::size_t bit = 0;
            for (std::uint32_t x = 0; x < l.width; ++x) {
                const unsigned v = sample(x, y);
                for (int b = l.bits - 1; b >= 0; --b, ++bit) {
                    if ((v >> b) & 1u) row[bit / 8] |= static_cast<std::uint8_t>(0x80u >> (bit % 8));
                }
            }
        }
        if (TIFFWriteScanline(tif.get(), row.data(), y, 0) < 0) {
            throw std::runtime_error(path + ": cannot write row " + std::to_string(y));
        }
    }
    if (!TIFFFlush(tif.get())) throw std::runtime_error(path + ": cannot write the directory");
}

double distance(double x, double y, double cx, double cy) {
    return std::hypot(x - cx, y - cy);
}

unsigned clamp_to(double v, unsigned max) {
    if (v <= 0) return 0;
    if (v >= max) return max;
    return static_cast<unsigned>(std::lround(v));
}

// A 5 x 7 bitmap of the letters K O R V I N T, one string per row.
constexpr const char* glyphs[7][7] = {
    {"X...X", "X..X.", "X.X..", "XX...", "X.X..", "X..X.", "X...X"},  // K
    {".XXX.", "X...X", "X...X", "X...X", "X...X", "X...X", ".XXX."},  // O
    {"XXXX.", "X...X", "X...X", "XXXX.", "X.X..", "X..X.", "X...X"},  // R
    {"X...X", "X...X", "X...X", "X...X", "X...X", ".X.X.", "..X.."},  // V
    {".XXX.", "..X..", "..X..", "..X..", "..X..", "..X..", ".XXX."},  // I
    {"X...X", "XX..X", "X.X.X", "X..XX", "X...X", "X...X", "X...X"},  // N
    {"XXXXX", "..X..", "..X..", "..X..", "..X..", "..X..", "..X.."},  // T
};

// Lettering at scale 4, glyph cells of 6 x 7 units: the word sits on a
// background that darkens from top to bottom.
unsigned lettering(std::uint32_t x, std::uint32_t y) {
    constexpr int scale = 4, left = 6, top = 10;
    const int gx = (static_cast<int>(x) - left) / scale;
    const int gy = (static_cast<int>(y) - top) / scale;
    if (static_cast<int>(x) >= left && static_cast<int>(y) >= top && gy < 7) {
        const int letter = gx / 6, column = gx % 6;
        if (letter < 7 && column < 5 && glyphs[letter][gy][column] == 'X') return 240;
    }
    return 80 - y;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_examples OUTPUT_DIRECTORY\n");
        return 2;
    }
    const std::string dir = argv[1];
    constexpr double pi = std::numbers::pi;

    try {
        write_image(dir, {"gradient8.tif", 128, 96, 8, false, false, 16, "diagonal gradient, 8 bits"},
                    [](std::uint32_t x, std::uint32_t y) { return (x + 2 * y) * 255 / (127 + 2 * 95); });

        write_image(dir, {"circle1-mm.tif", 96, 72, 1, true, false, 8, nullptr},
                    [](std::uint32_t x, std::uint32_t y) {
                        const double d = distance(x + 0.5, y + 0.5, 48, 36);
                        return (d < 28 && d > 18) || d < 8 ? 1u : 0u;
                    });

        write_image(dir, {"rings4-lsb.tif", 120, 90, 4, false, true, 90, nullptr},
                    [](std::uint32_t x, std::uint32_t y) {
                        // Sawtooth rings: each ring climbs through all 16 levels.
                        return static_cast<unsigned>(distance(x, y, 60, 45) * 16 / 12) % 16;
                    });

        write_image(dir, {"ripple12-mm.tif", 160, 120, 12, true, false, 10, "ripples, 12 bits, big-endian"},
                    [&](std::uint32_t x, std::uint32_t y) {
                        const double d = distance(x, y, 80, 60);
                        return clamp_to(2047.5 + 2047.5 * std::cos(d * pi / 12) * std::exp(-d / 90), 4095);
                    });

        write_image(dir, {"ramp16.tif", 200, 150, 16, false, false, 1, "horizontal ramp, 16 bits"},
                    [](std::uint32_t x, std::uint32_t y) {
                        // Full range left to right, with a faint band every 30 rows.
                        const unsigned v = x * 65535 / 199;
                        return (y / 15) % 2 ? v ^ 0x0800u : v;
                    });

        // Source of the PackBits example; make_examples.sh compresses it.
        write_image(dir, {"lettering8.tif", 180, 48, 8, false, false, 48, nullptr}, lettering);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "make_examples: %s\n", e.what());
        return 1;
    }
    return 0;
}
