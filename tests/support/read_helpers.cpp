#include "support/read_helpers.h"

#include "support/tiff_io.h"

namespace tiff_test {

std::vector<std::uint16_t> ReadOutcome::samples() const {
    if (error || rows.width() == 0) return {};
    auto s = rows.samples();
    return {s.begin(), s.end()};
}

ReadOutcome read_path(const std::string& path, ReadWants wants) {
    ReadOutcome out;
    try {
        korvint::read_image(path.c_str(), &out.width, &out.height, &out.bits,
                            wants.rows ? &out.rows : nullptr,
                            wants.description ? &out.description : nullptr);
    } catch (const korvint::ReadError& e) {
        out.error = e.message();
        out.error_file = e.file_name();
    }
    return out;
}

std::string scratch_path(const std::string& name) {
    static TempDir dir;
    return dir.file(name);
}

ReadOutcome read_bytes(const Bytes& bytes, ReadWants wants) {
    const std::string path = scratch_path("crafted.tif");
    write_file(path, bytes);
    return read_path(path, wants);
}

}  // namespace tiff_test
