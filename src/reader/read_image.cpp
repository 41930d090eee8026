// read_image: the whole image in one call, over a reader of its own.
#include <korvint/reader.h>
#include <memory>
#include <new>
#include <string>

#include "loader.h"
#include "messages.h"

namespace korvint {

void read_image(const char* file_name, std::int32_t* width_out, std::int32_t* height_out, std::int32_t* bits_out,
                ImageRows* rows_out, std::optional<std::string>* description_out) {
    using detail::ReaderState;
    try {
        detail::ReaderStatePtr state = detail::make_reader_state();
        ReaderState& s = *state;
        detail::open_image(s, file_name);
        const ImageInfo& info = s.info;
        if (width_out != nullptr) *width_out = static_cast<std::int32_t>(info.width);
        if (height_out != nullptr) *height_out = static_cast<std::int32_t>(info.height);
        if (bits_out != nullptr) *bits_out = info.bits;
        if (description_out != nullptr) {
            detail::read_description(s);
            *description_out = std::move(s.info.description);
        }
        if (rows_out == nullptr) return;

        const auto width = static_cast<std::int32_t>(info.width);
        const auto height = static_cast<std::int32_t>(info.height);
        if (!rows_out->allocate(width, height))
            detail::fatal_error(s, detail::Id::cells_no_memory,
                                std::to_string(width) + " x " + std::to_string(height) + " cells");
        detail::begin_rows(s);
        // Fresh cells are zero already: at 0 bits only the strips' own tests
        // are left to run, and the cells stay untouched (and uncommitted).
        if (info.bits == 0) detail::skip_rows(s, info.height);
        else detail::read_rows(s, rows_out->row(0), info.height);
    } catch (const ReadError&) {
        throw;
    } catch (const std::bad_alloc&) {
        throw ReadError(file_name, detail::Id::cells_no_memory);
    }
}

}  // namespace korvint
