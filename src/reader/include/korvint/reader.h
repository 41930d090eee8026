// The korvint TIFF reader: one strict decoder for single-sample grayscale
// strips (uncompressed, LZW, PackBits; 0 to 16 bits per sample).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>

namespace korvint {

// Every reader failure: the image's name as it was passed in and one fixed
// message ("too few codes.", "bad magic number.", ...). Nothing else escapes
// read_image except this.
class ReadError : public std::runtime_error {
public:
    ReadError(std::string file_name, const std::string& message)
        : std::runtime_error(message), file_name_(std::move(file_name)) {}
    const std::string& file_name() const noexcept { return file_name_; }
    const char* message() const noexcept { return what(); }

private:
    std::string file_name_;
};

// The decoded image: width x height unsigned 16-bit samples in one
// contiguous block, row 0 first, each sample right-aligned (an 8-bit image
// keeps the values 0 to 255).
class ImageRows {
public:
    ImageRows() = default;

    std::int32_t width() const noexcept { return width_; }
    std::int32_t height() const noexcept { return height_; }

    std::uint16_t* row(std::int32_t r) noexcept { return cells_.get() + offset(r); }
    const std::uint16_t* row(std::int32_t r) const noexcept { return cells_.get() + offset(r); }

    // All samples in row order, no gaps between rows.
    std::span<const std::uint16_t> samples() const noexcept {
        return {cells_.get(), static_cast<std::size_t>(width_) * static_cast<std::size_t>(height_)};
    }

    // Allocates zeroed cells for width x height samples; false when the block
    // cannot be had (the size overflows or the allocation fails).
    bool allocate(std::int32_t width, std::int32_t height) noexcept;

private:
    static constexpr std::size_t kMapThreshold = std::size_t{4} << 20;
    struct FreeCells {
        std::size_t bytes;  // of a mapping; 0 for a heap block
        void operator()(std::uint16_t* p) const noexcept;
    };
    std::size_t offset(std::int32_t r) const noexcept {
        return static_cast<std::size_t>(r) * static_cast<std::size_t>(width_);
    }

    std::int32_t width_ = 0;
    std::int32_t height_ = 0;
    std::unique_ptr<std::uint16_t[], FreeCells> cells_;
};

// Reads the first image of a TIFF file. Each out-pointer may be null; with
// rows_out null no pixel data is read and the strip attributes are not
// looked up; with description_out null ImageDescription is not looked up.
// description_out receives nullopt when the file has no ASCII description.
// Throws ReadError on every failure. Not reentrant: the reader keeps one
// process-wide state.
void read_image(const char* file_name, std::int32_t* width_out, std::int32_t* height_out,
                std::int32_t* bits_out, ImageRows* rows_out,
                std::optional<std::string>* description_out);

}  // namespace korvint
