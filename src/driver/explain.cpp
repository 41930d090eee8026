/*
 * Turns a refused image into one sentence for the user, and tells whether a second try through
 * libtiff could succeed. The message id picks the wording, the numeric facts fill it in, and the
 * reader's raw detail follows in parentheses unless the wording has used it up. When libtiff has
 * refused the image as well, its reason replaces the whole sentence and no further try is
 * suggested. Both functions work from the refusal alone and keep no state between calls.
 */
#include "explain.h"

#include <cstdint>
#include <optional>

#include <korvint/lenient_reader.h>

namespace korvint {

namespace {

// The TIFF tag of a tiled image's offsets. Found in facts.tag, it separates an image stored in
// tiles from one whose strip offsets are simply absent.
constexpr std::uint16_t kTileOffsets = 324;

std::string with_raw(std::string words, const std::string& detail) {
    return detail.empty() ? words : words + " (" + detail + ")";
}

// The field and its value without the value's name ("Compression 8"): the
// words name it already.
std::string field_and_value(const char* field, const RejectFacts& facts) {
    return std::string(field) + ' ' + std::to_string(facts.value);
}

// A directory that runs past the end of the file, which the reader sees
// only as entries that are absent: the header and the entry count tell.
std::optional<std::string> cut_short_directory(const RejectFacts& facts) {
    // Without a known directory nothing can be said about truncation, and the caller falls back to
    // its general wording.
    if (!facts.directory_known) return std::nullopt;
    const std::uint64_t size = facts.file_size;
    // A classic TIFF header takes 8 bytes, the last four holding the first directory's offset, so
    // a shorter file has no complete offset to judge.
    if (size < 8) return "file cut short: it ends inside its header, at byte " + std::to_string(size);
    // Held in 64 bits, because an offset near 4294967295 plus 2 would wrap in 32 bits and pass the
    // test below.
    const std::uint64_t ifd = facts.directory_at;
    if (ifd + 2 > size)
        return "the image directory at byte " + std::to_string(ifd) + " lies past the end of the file (" +
               std::to_string(size) + " bytes)";
    if (!facts.directory_entries) return std::nullopt;
    const std::uint64_t entries = *facts.directory_entries;
    // Two bytes of entry count, then 12 bytes an entry. With the directory at byte 8 and 10
    // entries, the end is 8 + 2 + 120 = 130, so a file of 100 bytes is reported as cut short at
    // byte 100.
    const std::uint64_t end = ifd + 2 + 12 * entries;
    if (end <= size) return std::nullopt;
    return "directory cut short at byte " + std::to_string(size) + " (its " + std::to_string(entries) +
           " entries need " + std::to_string(end) + " bytes)";
}

// A strip's fault, and which strip: the reader's detail names it.
std::string in_strip(std::string words, const RejectFacts& facts, const std::string& detail) {
    return facts.strip ? words + " in " + detail : words;
}

}  // namespace

std::string explain_rejection(const outcome::Rejected& rejected) {
    const RejectFacts& facts = rejected.facts;
    std::string own = rejected.detail;
    std::string words;
    // Said in words of their own, the raw values dropped: what the words
    // name already.
    auto said = [&](std::string w) {
        // w is a copy, so a case may pass own itself and still have it cleared here.
        words = std::move(w);
        own.clear();
    };
    using M = ReadError::Message;
    // Every message id needs a case: one without would leave words empty and show the raw detail
    // alone. Cases that assign words directly keep that detail in parentheses; those that go
    // through said drop it.
    switch (rejected.message_id) {
        case M::file_not_found: said(own.empty() ? "cannot be opened" : own); break;
        case M::bad_magic:
            // Tested before the size, so that something other than a regular file is not called an
            // empty one.
            if (facts.not_regular) said(own);
            else if (facts.file_size == 0) said("empty file, not a TIFF image");
            else words = "not a TIFF file";
            break;
        case M::bigtiff_header: said("a BigTIFF file, which only --lenient reads"); break;
        case M::too_many_samples: {
            const std::uint32_t n = facts.value;
            const char* kind = n == 2 ? "gray with alpha" : n == 3 ? "RGB" : n == 4 ? "RGBA or CMYK"
                                                                           : "several samples per pixel";
            said(std::string(kind) + " (" + own + "): only grayscale is converted");
            break;
        }
        case M::bad_photometric:
            said((facts.value_name ? std::string(facts.value_name) : std::string("a color model")) + " image (" +
                 field_and_value("PhotometricInterpretation", facts) + "): only grayscale is converted");
            break;
        case M::too_many_bits:
            said(std::to_string(facts.value) + " bits per sample (" + own + "): at most 16 are converted");
            break;
        case M::unknown_compression:
            said((facts.value_name ? std::string(facts.value_name) : std::string("an unknown")) + " compression (" +
                 field_and_value("Compression", facts) +
                 "): only uncompressed, LZW and PackBits are read without --lenient");
            break;
        case M::bad_planar: said("samples stored in separate planes (" + own + ")"); break;
        case M::bad_fill_order: said("an invalid bit order (" + own + ")"); break;
        case M::unknown_predictor: said("an unsupported predictor (" + own + ")"); break;
        case M::offsets_not_found:
            // A tiled image has no strip offsets by design, so this comes before the absence is
            // taken as a sign of truncation.
            if (facts.tag == kTileOffsets) {
                said("a tiled image: only images in strips are read without --lenient");
                break;
            }
            [[fallthrough]];
        case M::no_primary:
        case M::counts_not_found:
            if (auto cut = cut_short_directory(facts)) said(*cut);
            else words = "an incomplete image directory";
            break;
        case M::unexpected_eof: words = "file cut short"; break;
        case M::read_failed: words = "the file could not be read"; break;
        case M::too_few_codes: said(in_strip("fewer bytes than its rows need", facts, own)); break;
        case M::too_many_codes: said(in_strip("more bytes than its rows need", facts, own)); break;
        case M::lzw_too_few:
        case M::lzw_no_first_clear:
        case M::lzw_end_of_code:
        case M::lzw_unknown_after_clear:
        case M::lzw_too_large:
        case M::lzw_overflow:
        case M::lzw_no_end:
        case M::lzw_too_many: said(in_strip("damaged LZW data", facts, own)); break;
        case M::mpb_too_few:
        case M::mpb_too_many: said(in_strip("damaged PackBits data", facts, own)); break;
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
    if (rejected.libtiff) return with_raw("libtiff could not read it either: " + *rejected.libtiff, rejected.detail);
    return with_raw(std::move(words), own);
}

bool lenient_would_read(const outcome::Rejected& rejected) {
    const std::optional<FallbackReason> reason = fallback_for(rejected.kind());
    // Once libtiff has refused the image, suggesting --lenient would be no help.
    if (!reason || rejected.libtiff) return false;
    const RejectFacts& facts = rejected.facts;
    switch (*reason) {
        // The refusal's kind alone does not prove tiles; the tag does.
        case FallbackReason::tiled: return facts.tag == kTileOffsets;
        case FallbackReason::compression: return lenient_decodes(static_cast<std::uint16_t>(facts.value));
        case FallbackReason::planar_configuration: return facts.value == 2;
        case FallbackReason::bigtiff:
        case FallbackReason::spare_strip_bytes:
        // For these the kind is enough, with no fact left to compare.
        case FallbackReason::lzw_without_end_code: return true;
    }
    return false;
}

}  // namespace korvint
