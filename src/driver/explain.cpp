#include "explain.h"

#include <korvint/platform.h>

#include <cstdint>
#include <optional>
#include <string_view>

namespace korvint {

namespace {

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// The number after "Field " in a detail such as "SamplesPerPixel 3".
std::optional<unsigned long> value_of(std::string_view detail, std::string_view field) {
    std::size_t at = detail.find(field);
    if (at == std::string_view::npos) return std::nullopt;
    at += field.size();
    if (at >= detail.size() || detail[at] != ' ') return std::nullopt;
    unsigned long v = 0;
    bool any = false;
    for (++at; at < detail.size() && detail[at] >= '0' && detail[at] <= '9'; ++at) {
        v = v * 10 + static_cast<unsigned long>(detail[at] - '0');
        any = true;
    }
    return any ? std::optional(v) : std::nullopt;
}

// The text inside the first parentheses after field's value ("Deflate" in
// "Compression 8 (Deflate)"), or empty.
std::string value_name(std::string_view detail) {
    std::size_t open = detail.find('(');
    std::size_t close = detail.find(')', open);
    if (open == std::string_view::npos || close == std::string_view::npos) return {};
    return std::string(detail.substr(open + 1, close - open - 1));
}

// "Compression 8" of "Compression 8 (Deflate)": the name is said already.
std::string without_name(const std::string& detail) { return detail.substr(0, detail.find(" (")); }

std::string with_raw(std::string words, const std::string& detail) {
    return detail.empty() ? words : words + " (" + detail + ")";
}

// The reader sees a directory that runs past the end of the file only as
// entries that are absent; the header and the entry count tell.
std::optional<std::string> cut_short_directory(const std::string& name) {
    const platform::OpenedFile file = platform::open_regular_file(name.c_str());
    if (file.result != platform::OpenedFile::Result::opened) return std::nullopt;
    const platform::FileHandle fd = file.handle;
    int error = 0;
    unsigned char h[8] = {};
    std::optional<std::string> why;
    if (file.size < 8) {
        why = "file cut short: it ends inside its header, at byte " + std::to_string(file.size);
    } else if (platform::read_at(fd, 0, h, 8, error) == 8) {
        const bool le = h[0] == 'I';
        auto u32 = [&](const unsigned char* p) {
            return le ? std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
                            std::uint32_t{p[3]} << 24
                      : std::uint32_t{p[3]} | std::uint32_t{p[2]} << 8 | std::uint32_t{p[1]} << 16 |
                            std::uint32_t{p[0]} << 24;
        };
        const std::uint64_t size = file.size;
        const std::uint64_t ifd = u32(h + 4);
        unsigned char c[2] = {};
        if (ifd + 2 > size) {
            why = "the image directory at byte " + std::to_string(ifd) + " lies past the end of the file (" +
                  std::to_string(size) + " bytes)";
        } else if (platform::read_at(fd, ifd, c, 2, error) == 2) {
            const std::uint64_t entries = le ? c[0] | c[1] << 8 : c[1] | c[0] << 8;
            const std::uint64_t end = ifd + 2 + 12 * entries;
            if (end > size)
                why = "directory cut short at byte " + std::to_string(size) + " (its " + std::to_string(entries) +
                      " entries need " + std::to_string(end) + " bytes)";
        }
    }
    platform::close_file(fd);
    return why;
}

bool is_strip_data_message(std::string_view m) {
    return m == "too few codes." || m == "too many codes." || starts_with(m, "LZW ") || starts_with(m, "MPB ");
}

}  // namespace

std::string explain_rejection(const std::string& name, const std::string& message, const std::string& detail) {
    // libtiff's reason, under --lenient, stays at the end as it came.
    std::string own = detail;
    std::string libtiff;
    if (std::size_t at = own.find("libtiff: "); at != std::string::npos) {
        libtiff = own.substr(at);
        own.erase(at >= 2 ? at - 2 : at);
    }
    const std::string own_raw = own;
    std::string words;
    const std::string_view m = message;
    if (m == "file not found.") {
        words = own.empty() ? "cannot be opened" : own;
        own.clear();
    } else if (m == "bad magic number.") {
        if (own == "empty file") words = "empty file, not a TIFF image", own.clear();
        else if (starts_with(own, "header")) words = "not a TIFF file";
        else if (starts_with(own, "BigTIFF")) words = "a BigTIFF file, which only --lenient reads", own.clear();
        else if (starts_with(own, "not a regular file")) words = own, own.clear();
        else words = "not a TIFF file";
    } else if (m == "too many samples per pixel.") {
        auto n = value_of(own, "SamplesPerPixel");
        const char* kind = !n ? "several samples per pixel" : *n == 2 ? "gray with alpha" : *n == 3 ? "RGB"
                                                            : *n == 4 ? "RGBA or CMYK" : "several samples per pixel";
        words = std::string(kind) + " (" + own + "): only grayscale is converted";
        own.clear();
    } else if (m == "bad photometric interpretation.") {
        std::string kind = value_name(own);
        words = (kind.empty() ? std::string("a color model") : kind) + " image (" + without_name(own) +
                "): only grayscale is converted";
        own.clear();
    } else if (m == "too many bits per sample.") {
        auto n = value_of(own, "BitsPerSample");
        words = (n ? std::to_string(*n) : std::string("too many")) + " bits per sample (" + own +
                "): at most 16 are converted";
        own.clear();
    } else if (m == "unknown image compression method.") {
        std::string kind = value_name(own);
        words = (kind.empty() ? std::string("an unknown") : kind) + " compression (" + without_name(own) +
                "): only uncompressed, LZW and PackBits are read without --lenient";
        own.clear();
    } else if (m == "bad planar configuration.") {
        words = "samples stored in separate planes (" + own + ")";
        own.clear();
    } else if (m == "bad fill order.") {
        words = "an invalid bit order (" + own + ")";
        own.clear();
    } else if (m == "unknown differencing predictor.") {
        words = "an unsupported predictor (" + own + ")";
        own.clear();
    } else if (m == "strip offset not found." && starts_with(own, "tiled image")) {
        words = "a tiled image: only images in strips are read without --lenient";
        own.clear();
    } else if (m == "primary image attribute not found." || m == "strip offset not found." ||
               m == "strip bytes count not found.") {
        if (auto cut = cut_short_directory(name)) {
            words = *cut;
            own.clear();
        } else {
            words = "an incomplete image directory";
        }
    } else if (m == "unexpected end of file.") {
        words = "file cut short";
    } else if (m == "read error.") {
        words = "the file could not be read";
    } else if (is_strip_data_message(m)) {
        words = m == "too few codes."    ? "fewer bytes than its rows need"
                : m == "too many codes." ? "more bytes than its rows need"
                : starts_with(m, "LZW ") ? "damaged LZW data"
                                         : "damaged PackBits data";
        if (!own.empty()) words += " in " + own;
        own.clear();
    } else if (m.find("memory allocation error.") != std::string_view::npos) {
        words = "out of memory";
    } else if (m == "too large image size.") {
        words = "image too large: width and height must stay below 2147483648";
    } else if (m == "bad number of strip offset." || m == "bad number of strip bytes count.") {
        words = "the strip tables do not match the image's rows";
    } else {
        words = std::string(m.substr(0, m.empty() ? 0 : m.size() - 1));
    }
    // Under --lenient, libtiff had its turn too, and its reason is the one
    // that matters to the user.
    if (!libtiff.empty()) return with_raw("libtiff could not read it either: " + libtiff.substr(9), own_raw);
    return with_raw(std::move(words), own);
}

}  // namespace korvint
