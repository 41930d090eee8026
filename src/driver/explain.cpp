/*
 * Turns a reader's refusal, a message id with a raw detail, into words for the user.
 * explain_rejection first splits off what libtiff said, then picks words by the id, and last adds
 * in parentheses the raw detail those words have not used up. The helpers pull a number or a name
 * out of the detail, and general words are used when it holds none. When directory entries are
 * missing, the file itself is opened again to tell a truncated directory from an incomplete one.
 */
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
    // A space must follow the field at its first occurrence, and at least one digit after that;
    // otherwise there is no value and the caller falls back to general words.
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
    // A search starting at npos finds nothing, so a detail without an opening parenthesis leaves
    // both positions at npos.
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
    // Null means there is nothing to say about truncation: the file could not be opened, a read
    // came back short, or the directory fits. The caller then uses its general wording.
    const platform::OpenedFile file = platform::open_regular_file(name.c_str());
    if (file.result != platform::OpenedFile::Result::opened) return std::nullopt;
    const platform::FileHandle fd = file.handle;
    int error = 0;
    unsigned char h[8] = {};
    // Every branch below only sets this and goes on to the single close_file at the end; a return
    // in between would leak the handle.
    std::optional<std::string> why;
    if (file.size < 8) {
        why = "file cut short: it ends inside its header, at byte " + std::to_string(file.size);
    } else if (platform::read_at(fd, 0, h, 8, error) == 8) {
        const bool le = h[0] == 'I';
        auto u32 = [&](const unsigned char* p) {
            // Each byte is widened before the shift: as a plain int, a top byte of 128 or more
            // would be shifted into the sign bit.
            return le ? std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
                            std::uint32_t{p[3]} << 24
                      : std::uint32_t{p[3]} | std::uint32_t{p[2]} << 8 | std::uint32_t{p[1]} << 16 |
                            std::uint32_t{p[0]} << 24;
        };
        const std::uint64_t size = file.size;
        // Kept in 64 bits so that adding to an offset near 4 GiB cannot wrap and seem to lie
        // inside the file.
        const std::uint64_t ifd = u32(h + 4);
        unsigned char c[2] = {};
        if (ifd + 2 > size) {
            why = "the image directory at byte " + std::to_string(ifd) + " lies past the end of the file (" +
                  std::to_string(size) + " bytes)";
        } else if (platform::read_at(fd, ifd, c, 2, error) == 2) {
            const std::uint64_t entries = le ? c[0] | c[1] << 8 : c[1] | c[0] << 8;
            // Two bytes of count, then 12 for each entry: a directory at byte 8 with 10 entries
            // ends at 8 + 2 + 120 = 130, so a file of 100 bytes is cut short. The four-byte link
            // after the entries is not counted.
            const std::uint64_t end = ifd + 2 + 12 * entries;
            if (end > size)
                why = "directory cut short at byte " + std::to_string(size) + " (its " + std::to_string(entries) +
                      " entries need " + std::to_string(end) + " bytes)";
        }
    }
    platform::close_file(fd);
    return why;
}

// A strip's fault, and which strip when the detail says.
std::string in_strip(std::string words, const std::string& strip) {
    return strip.empty() ? words : words + " in " + strip;
}

}  // namespace

std::string explain_rejection(const std::string& name, ReadError::Message message, const std::string& detail) {
    // libtiff's reason, under --lenient, stays at the end as it came.
    std::string own = detail;
    std::string libtiff;
    if (std::size_t at = own.find("libtiff: "); at != std::string::npos) {
        libtiff = own.substr(at);
        // The two characters before it are the "; " that joins the two reasons. "Compression 8
        // (Deflate); libtiff: bad code" has the mark at 25 and keeps the first 23 characters; a
        // detail that starts with the mark leaves nothing.
        own.erase(at >= 2 ? at - 2 : at);
    }
    // Copied before the switch because said() empties own, while the libtiff line at the end still
    // shows the full detail.
    const std::string own_raw = own;
    std::string words;
    // Said in words of their own, the raw values dropped: what the words
    // name already.
    auto said = [&](std::string w) {
        // w is a separate string, complete before own is cleared, so a case may build its words
        // from own or pass own itself.
        words = std::move(w);
        own.clear();
    };
    using M = ReadError::Message;
    // Cases that call said() drop the raw detail; those that assign words directly keep it for the
    // parentheses. There is no default, so a message without a case would leave words empty.
    switch (message) {
        case M::file_not_found: said(own.empty() ? "cannot be opened" : own); break;
        case M::bad_magic:
            if (own == "empty file") said("empty file, not a TIFF image");
            else if (starts_with(own, "not a regular file")) said(own);
            else words = "not a TIFF file";
            break;
        case M::bigtiff_header: said("a BigTIFF file, which only --lenient reads"); break;
        case M::too_many_samples: {
            // "SamplesPerPixel 3" becomes "RGB (SamplesPerPixel 3): only grayscale is converted".
            auto n = value_of(own, "SamplesPerPixel");
            const char* kind = !n ? "several samples per pixel" : *n == 2 ? "gray with alpha" : *n == 3 ? "RGB"
                                                                : *n == 4 ? "RGBA or CMYK" : "several samples per pixel";
            said(std::string(kind) + " (" + own + "): only grayscale is converted");
            break;
        }
        case M::bad_photometric: {
            std::string kind = value_name(own);
            said((kind.empty() ? std::string("a color model") : kind) + " image (" + without_name(own) +
                 "): only grayscale is converted");
            break;
        }
        case M::too_many_bits: {
            auto n = value_of(own, "BitsPerSample");
            said((n ? std::to_string(*n) : std::string("too many")) + " bits per sample (" + own +
                 "): at most 16 are converted");
            break;
        }
        case M::unknown_compression: {
            std::string kind = value_name(own);
            // "Compression 8 (Deflate)" starts the line as "Deflate compression (Compression 8)":
            // the name leads, and is cut from the parentheses so that it is not said twice.
            said((kind.empty() ? std::string("an unknown") : kind) + " compression (" + without_name(own) +
                 "): only uncompressed, LZW and PackBits are read without --lenient");
            break;
        }
        case M::bad_planar: said("samples stored in separate planes (" + own + ")"); break;
        case M::bad_fill_order: said("an invalid bit order (" + own + ")"); break;
        case M::unknown_predictor: said("an unsupported predictor (" + own + ")"); break;
        case M::offsets_not_found:
            // Missing strip offsets have two readings: the detail says when the image is tiled,
            // and otherwise they count as one more absent entry, handled with the cases below.
            if (starts_with(own, "tiled image")) {
                said("a tiled image: only images in strips are read without --lenient");
                break;
            }
            [[fallthrough]];
        case M::no_primary:
        case M::counts_not_found:
            // Looked up by name, so this describes the file as it is when the line is made, not as
            // the reader had it open.
            if (auto cut = cut_short_directory(name)) said(*cut);
            else words = "an incomplete image directory";
            break;
        case M::unexpected_eof: words = "file cut short"; break;
        case M::read_failed: words = "the file could not be read"; break;
        case M::too_few_codes: said(in_strip("fewer bytes than its rows need", own)); break;
        case M::too_many_codes: said(in_strip("more bytes than its rows need", own)); break;
        case M::lzw_too_few:
        case M::lzw_no_first_clear:
        case M::lzw_end_of_code:
        case M::lzw_unknown_after_clear:
        case M::lzw_too_large:
        case M::lzw_overflow:
        case M::lzw_no_end:
        case M::lzw_too_many: said(in_strip("damaged LZW data", own)); break;
        case M::mpb_too_few:
        case M::mpb_too_many: said(in_strip("damaged PackBits data", own)); break;
        case M::description_no_memory:
        case M::cells_no_memory:
        case M::offsets_no_memory:
        case M::counts_no_memory: words = "out of memory"; break;
        case M::too_large: words = "image too large: width and height must stay below 2147483648"; break;
        case M::offsets_bad_count:
        case M::counts_bad_count: words = "the strip tables do not match the image's rows"; break;
    }
    // Under --lenient, libtiff had its turn too, and its reason is the one
    // that matters to the user.
    if (!libtiff.empty()) return with_raw("libtiff could not read it either: " + libtiff.substr(9), own_raw);
    return with_raw(std::move(words), own);
}

}  // namespace korvint
