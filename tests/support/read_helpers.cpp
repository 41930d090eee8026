/*
 * Turns crafted bytes or an existing file into one korvint::read_image call and collects the
 * results, or the thrown ReadError, in a ReadOutcome. Reads from bytes go through one fixed file
 * name in a shared scratch directory, so each overwrites the last. read_one_strip wraps a strip in
 * a one-row image and takes the same path.
 */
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
        // Only ReadError becomes an outcome; any other exception leaves this function.
        out.error = e.message();
        out.error_file = e.file_name();
        out.error_detail = e.detail();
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

StripRead req(std::size_t n, Order order) {
    StripRead r;
    r.request = n;
    r.order = order;
    return r;
}

StripRead budget(std::size_t n, std::uint32_t byte_count, std::size_t cut) {
    StripRead r = req(n);
    r.byte_count = byte_count;
    r.cut = cut;
    return r;
}

ReadOutcome read_one_strip(const Bytes& strip, std::uint16_t compression, const StripRead& r) {
    GrayImage g;
    g.width = r.request == 0 ? 1 : static_cast<std::uint32_t>(r.request);
    g.bits = r.request == 0 ? 0 : 8;
    g.compression = compression;
    g.fill_order = r.fill_order;
    g.strips = {strip};
    TiffBuilder b = gray_image(r.order, g);
    if (r.byte_count) b.strip_byte_counts({*r.byte_count});
    Bytes file = b.bytes();
    // The strips come last in this layout and no tail is set, so a cut up to the strip's size
    // leaves header and directory whole.
    file.resize(file.size() - r.cut);
    return read_bytes(file);
}

}  // namespace tiff_test
