// read_image: the whole image in one call, over an ImageReader of its own.
#include <korvint/reader.h>
#include <new>
#include <string>

#include "messages.h"

namespace korvint {

void read_image(const char* file_name, std::uint32_t* width_out, std::uint32_t* height_out, int* bits_out,
                ImageRows* rows_out, std::optional<std::string>* description_out) {
    try {
        ImageReader reader;
        const ImageInfo& info = reader.open(file_name, false);
        if (width_out != nullptr) *width_out = info.width;
        if (height_out != nullptr) *height_out = info.height;
        if (bits_out != nullptr) *bits_out = info.bits;
        if (description_out != nullptr) *description_out = reader.read_description().description;
        if (rows_out == nullptr) return;

        // The whole image is allocated before its strip tables are looked up.
        if (!rows_out->allocate(info.width, info.height))
            throw ReadError(file_name, detail::Id::cells_no_memory,
                            std::to_string(info.width) + " x " + std::to_string(info.height) + " cells");
        reader.begin_rows();
        // Fresh cells are zero already: at 0 bits only the strips' own tests
        // are left to run, and the cells stay untouched (and uncommitted).
        if (info.bits == 0) reader.skip_rows(info.height);
        else reader.read_rows(rows_out->row(0), info.height);
    } catch (const ReadError&) {
        throw;
    } catch (const std::bad_alloc&) {
        // The reader's own state, or the description handed out.
        throw ReadError(file_name, detail::Id::cells_no_memory);
    }
}

}  // namespace korvint
