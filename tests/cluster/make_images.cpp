// Writes the small grayscale images of the cluster test through libtiff's own
// encoders, many in one process (one tool run per image would take longer
// than the rest of the test).
//
//   make_images < "INDEX PATH" lines
//
// INDEX picks the size, the bits per sample, the compression and the samples,
// so the same index always gives the same image.
#include <tiffio.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

namespace {

struct Kind {
    int bits;
    int compression;
    int predictor;  // 0: none written
    std::uint32_t rows_per_strip;  // 0: the whole image in one strip
};

// The layouts the reader meets most.
constexpr Kind kKinds[] = {
    {8, COMPRESSION_NONE, 0, 4},   {8, COMPRESSION_LZW, 0, 0},  {8, COMPRESSION_PACKBITS, 0, 2},
    {16, COMPRESSION_NONE, 0, 0},  {16, COMPRESSION_LZW, 2, 5}, {8, COMPRESSION_LZW, 2, 0},
};

bool write_image(unsigned long index, const char* path) {
    const Kind& kind = kKinds[index % (sizeof kKinds / sizeof kKinds[0])];
    const std::uint32_t width = 5 + index % 29, height = 3 + index % 13;
    std::unique_ptr<TIFF, void (*)(TIFF*)> tif(TIFFOpen(path, "w"), TIFFClose);
    if (!tif) return false;
    TIFF* t = tif.get();
    bool ok = TIFFSetField(t, TIFFTAG_IMAGEWIDTH, width) && TIFFSetField(t, TIFFTAG_IMAGELENGTH, height) &&
              TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, kind.bits) && TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1) &&
              TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK) &&
              TIFFSetField(t, TIFFTAG_COMPRESSION, kind.compression) &&
              TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, kind.rows_per_strip ? kind.rows_per_strip : height);
    if (ok && kind.predictor) ok = TIFFSetField(t, TIFFTAG_PREDICTOR, kind.predictor);
    if (!ok) return false;

    // Samples from a generator seeded by the index: every image differs.
    std::uint64_t state = 0x9e3779b97f4a7c15ull * (index + 1);
    auto next = [&state] {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    };
    const std::size_t row_bytes = width * static_cast<std::size_t>(kind.bits / 8);
    std::vector<unsigned char> row(row_bytes);
    for (std::uint32_t y = 0; y < height; ++y) {
        for (unsigned char& b : row) b = static_cast<unsigned char>(next() >> 56);
        if (TIFFWriteScanline(t, row.data(), y, 0) < 0) return false;
    }
    return TIFFFlush(t) == 1;
}

}  // namespace

int main() {
    unsigned long index;
    char path[4096];
    while (std::scanf("%lu %4095s", &index, path) == 2) {
        if (!write_image(index, path)) {
            std::fprintf(stderr, "make_images: cannot write %s\n", path);
            return 1;
        }
    }
    return 0;
}
