#include <cstdlib>
#include <korvint/reader.h>

#include "system.h"

namespace korvint {

bool ImageRows::allocate(std::int32_t width, std::int32_t height) noexcept {
    cells_.reset();
    width_ = height_ = 0;
    if (width < 0 || height < 0) return false;
    std::size_t count = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    if (count > SIZE_MAX / sizeof(std::uint16_t)) return false;
    std::size_t bytes = count * sizeof(std::uint16_t);
    if (bytes >= kMapThreshold) {
        // Large images get their own mapping, backed by huge pages where the
        // kernel allows: far fewer page faults while the rows are filled.
        // Memory is only committed as rows are filled from real data.
        void* p = detail::sys::map_pages(bytes);
        if (p == nullptr) return false;
        cells_ = std::unique_ptr<std::uint16_t[], FreeCells>(static_cast<std::uint16_t*>(p), FreeCells{bytes});
    } else {
        void* p = std::calloc(count == 0 ? 1 : count, sizeof(std::uint16_t));
        if (p == nullptr) return false;
        cells_ = std::unique_ptr<std::uint16_t[], FreeCells>(static_cast<std::uint16_t*>(p), FreeCells{0});
    }
    width_ = width;
    height_ = height;
    return true;
}

void ImageRows::FreeCells::operator()(std::uint16_t* p) const noexcept {
    if (bytes != 0) detail::sys::release_pages(p, bytes);
    else std::free(p);
}

}  // namespace korvint
