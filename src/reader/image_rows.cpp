#include <cstdint>
#include <cstdlib>
#include <korvint/reader.h>

#include "system.h"

namespace korvint {

bool ImageRows::allocate(std::uint32_t width, std::uint32_t height) noexcept {
    cells_.reset();
    width_ = height_ = 0;
    const std::uint64_t cells = std::uint64_t{width} * height;
    if (cells > SIZE_MAX / sizeof(std::uint16_t)) return false;
    const auto count = static_cast<std::size_t>(cells);
    const std::size_t bytes = count * sizeof(std::uint16_t);
    if (bytes >= kMapThreshold) {
        // Large images get their own mapping, backed by huge pages where the
        // kernel allows: far fewer page faults while the rows are filled.
        // Memory is only committed as rows are filled from real data, and a
        // block no heap would hand out (a 0-bit image of any size) is only
        // reserved. Small blocks stay on the heap, where the sanitizers see
        // every cell.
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
