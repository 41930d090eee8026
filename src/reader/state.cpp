#include "state.h"

#include <cstdlib>
#include <korvint/reader.h>

namespace korvint {

bool ImageRows::allocate(std::int32_t width, std::int32_t height) noexcept {
    cells_.reset();
    width_ = height_ = 0;
    if (width < 0 || height < 0) return false;
    std::size_t count = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    if (count > SIZE_MAX / sizeof(std::uint16_t)) return false;
    // calloc leaves large blocks to the kernel's zero pages: memory is only
    // committed as rows are filled from real data.
    void* p = std::calloc(count == 0 ? 1 : count, sizeof(std::uint16_t));
    if (p == nullptr) return false;
    cells_.reset(static_cast<std::uint16_t*>(p));
    width_ = width;
    height_ = height;
    return true;
}

void ImageRows::FreeCells::operator()(std::uint16_t* p) const noexcept { std::free(p); }

namespace detail {

ReaderState& reader_state() noexcept {
    static ReaderState state;
    return state;
}

void fatal_error(const char* message) {
    const char* name = reader_state().file_name;
    throw ReadError(name != nullptr ? name : "", message);
}

}  // namespace detail
}  // namespace korvint
