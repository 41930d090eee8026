// TEMPORARY: the streaming reader's interface over read_image, until the
// reader library provides it. Deleted when it does.
#pragma once

#include <korvint/reader.h>

#include <cstring>
#include <mutex>
#include <tiffio.h>
#include <optional>
#include <string>

namespace korvint {

struct ImageInfo {
    std::uint32_t width = 0, height = 0;
    int bits = 0;
    std::uint16_t compression = 1;
    std::optional<std::string> description;
};

// read_image keeps one process-wide state: one call at a time.
inline std::mutex& shim_mutex() {
    static std::mutex m;
    return m;
}

class ImageReader {
public:
    // Finds the size, bit depth and optional description through read_image, then opens the file a
    // second time for its compression tag. The returned reference points into this object, so the
    // next open() overwrites what it shows.
    const ImageInfo& open(const char* file_name, bool want_description = true) {
        name_ = file_name;
        std::int32_t w = 0, h = 0, b = 0;
        info_ = {};
        std::lock_guard lock(shim_mutex());
        read_image(file_name, &w, &h, &b, nullptr, want_description ? &info_.description : nullptr);
        info_.width = static_cast<std::uint32_t>(w);
        info_.height = static_cast<std::uint32_t>(h);
        info_.bits = b;
        // libtiff's handlers are process-wide, so they are silenced and put back while the lock is
        // still held. When TIFFOpen fails, compression keeps its default of 1.
        TIFFErrorHandler eh = TIFFSetErrorHandler(nullptr), wh = TIFFSetWarningHandler(nullptr);
        if (TIFF* t = TIFFOpen(file_name, "r")) {
            TIFFGetFieldDefaulted(t, TIFFTAG_COMPRESSION, &info_.compression);
            TIFFClose(t);
        }
        TIFFSetErrorHandler(eh);
        TIFFSetWarningHandler(wh);
        return info_;
    }
    // Decodes the whole image into rows_, using the name kept by open(), which must come first.
    void begin_rows() {
        std::int32_t w = 0, h = 0, b = 0;
        std::lock_guard lock(shim_mutex());
        read_image(name_.c_str(), &w, &h, &b, &rows_, nullptr);
        done_ = 0;
    }
    // Copies from rows held contiguously: 8 rows of width 100 are 8 * 100 * 2 = 1600 bytes. The
    // caller keeps done_ + count within the height.
    void read_rows(std::uint16_t* dst, std::uint32_t count) {
        std::memcpy(dst, rows_.row(static_cast<std::int32_t>(done_)), std::size_t{count} * info_.width * 2);
        done_ += count;
    }
    void skip_rows(std::uint32_t count) { done_ += count; }
    void close() noexcept { rows_ = ImageRows(); }

private:
    std::string name_;
    ImageInfo info_;
    ImageRows rows_;
    std::uint32_t done_ = 0;
};

}  // namespace korvint
