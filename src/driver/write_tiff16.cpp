#include "write_tiff16.h"

#include <bit>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <tiffio.h>
#include <unistd.h>
#include <vector>

namespace korvint {

namespace {

struct TiffCloser {
    void operator()(TIFF* tif) const noexcept { TIFFClose(tif); }
};
using TiffHandle = std::unique_ptr<TIFF, TiffCloser>;

// The temporary file beside path: same directory, so that rename() replaces
// path in one step. A fixed short name, so that any name that fits there
// also leaves room for it.
std::string temporary_template(const std::string& path) {
    std::string::size_type slash = path.find_last_of('/');
    std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    return dir + ".korvint-XXXXXX";
}

mode_t creation_mode() {
    // Same permissions as a file that open(O_CREAT, 0666) would make.
    mode_t mask = ::umask(0);
    ::umask(mask);
    return static_cast<mode_t>(0666 & ~mask);
}

// Puts the finished temporary file at path in one step. An older regular
// file there is swapped out and then removed, rather than renamed over:
// some file systems (ext4's replace-via-rename heuristic) flush the whole
// new file synchronously inside a rename over an existing one, which costs
// more than writing it. Either way the path holds the old file or the new
// one at every moment.
bool replace_output(const std::string& temp, const std::string& path) {
#if defined(__linux__) && defined(RENAME_EXCHANGE)
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, path.c_str(), RENAME_EXCHANGE) == 0) {
        ::unlink(temp.c_str());
        return true;
    }
#endif
    return ::rename(temp.c_str(), path.c_str()) == 0;
}

bool write_fields(TIFF* tif, std::uint32_t width, std::uint32_t height, std::uint16_t bits,
                  const char* description) {
    return TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, width) && TIFFSetField(tif, TIFFTAG_IMAGELENGTH, height) &&
           TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, bits) &&
           TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_NONE) &&
           TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK) &&
           TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1) && TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 1) &&
           TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG) &&
           TIFFSetField(tif, TIFFTAG_IMAGEDESCRIPTION, description) &&
           TIFFSetField(tif, TIFFTAG_ARTIST, "RQ-aVK");
}

bool write_rows(TIFF* tif, std::uint32_t width, std::uint32_t height, const std::uint16_t* samples) {
    const tmsize_t row_bytes = static_cast<tmsize_t>(width) * 2;
    std::vector<std::uint16_t> swapped;
    if constexpr (std::endian::native == std::endian::big) swapped.resize(width);
    for (std::uint32_t r = 0; r < height; ++r) {
        const std::uint16_t* row = samples + static_cast<std::size_t>(r) * width;
        if constexpr (std::endian::native == std::endian::big) {
            // The file is little-endian and the raw write passes bytes as they are.
            for (std::uint32_t i = 0; i < width; ++i)
                swapped[i] = static_cast<std::uint16_t>((row[i] << 8) | (row[i] >> 8));
            row = swapped.data();
        }
        if (TIFFWriteRawStrip(tif, r, const_cast<std::uint16_t*>(row), row_bytes) != row_bytes) return false;
    }
    return true;
}

}  // namespace

bool write_tiff16(const std::string& path, std::uint32_t width, std::uint32_t height,
                  std::uint16_t bits_per_sample, const std::uint16_t* samples, const char* description) {
    // A classic TIFF addresses its strips with 32-bit offsets. libtiff would
    // find out only after writing 4 GiB; say it before anything is written.
    if (8 + std::uint64_t{width} * 2 * height > 0xFFFFFFFFu) {
        TIFFErrorExt(nullptr, "TIFFAppendToStrip", "%s: Maximum TIFF file size exceeded", path.c_str());
        return false;
    }
    std::string temp = temporary_template(path);
    int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) {
        // Reported as libtiff reports an output it cannot create.
        TIFFErrorExt(nullptr, "TIFFOpen", "%s: Cannot open", path.c_str());
        return false;
    }
    ::fchmod(fd, creation_mode());

    // libtiff names the file in its messages as the user named the output.
    TiffHandle tif(TIFFFdOpen(fd, path.c_str(), "wl"));
    if (!tif) {
        ::close(fd);
        ::unlink(temp.c_str());
        return false;
    }
    bool ok = write_fields(tif.get(), width, height, bits_per_sample, description) &&
              write_rows(tif.get(), width, height, samples) && TIFFFlush(tif.get());
    // TIFFClose reports nothing back, so the strips and the directory are
    // flushed (and their write errors seen) before it.
    tif.reset();
    if (!ok) {
        ::unlink(temp.c_str());
        return false;
    }
    if (!replace_output(temp, path)) {
        TIFFErrorExt(nullptr, "TIFFOpen", "%s: Cannot open", path.c_str());
        ::unlink(temp.c_str());
        return false;
    }
    return true;
}

}  // namespace korvint
