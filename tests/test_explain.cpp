// Why an image was rejected, in words: every reader message with the
// details the reader gives it, including those that no file in the
// black-box tests reaches (allocations, read errors, each LZW and PackBits
// fault, BigTIFF without --lenient, the fields the reader refuses).
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "explain.h"

namespace {

using M = korvint::ReadError::Message;

// One row of the table: message and detail are handed to explain_rejection, and its result must
// equal words exactly, so a change of a comma or bracket there has to be made here too. A message
// may have several rows, because the wording can depend on the detail as well as on the message.
struct ExplainCase {
    // Also the key by which the test counts which messages have a row.
    M message;
    // May be empty: file_not_found then gives "cannot be opened" instead of repeating the detail.
    // It may also carry a "libtiff: " part. "Compression 8 (Deflate); libtiff: ZIPDecode: Decoding
    // error" is expected back with the text after "libtiff: " first and "Compression 8 (Deflate)"
    // in brackets at the end.
    std::string detail;
    // The reason alone, without the program name and file name that precede it on stderr.
    std::string words;
};

// Strips are named as the reader's strip detail names them.
const std::string kStrip = "strip 2 of 5 (rows 32 to 47), 700 bytes at offset 4096";
// Shared by the lzw_ rows that have a strip detail: the user reads the same words whichever LZW
// fault was met. It is built from kStrip, so it must stay below it, as these strings are
// initialized in the order they are defined.
const std::string kDamagedLzw = "damaged LZW data in " + kStrip;
// The same for both mpb_ messages, too few and too many.
const std::string kDamagedPackBits = "damaged PackBits data in " + kStrip;

// The table is built on the first call and lives until the program ends, so the reference stays
// valid. Its rows copy the strings above, which must be initialized by then.
const std::vector<ExplainCase>& explain_cases() {
    // The order of rows does not matter and repeated messages are welcome, since coverage is
    // counted by message number.
    static const std::vector<ExplainCase> cases{
        {M::file_not_found, "No such file or directory", "No such file or directory"},
        {M::file_not_found, "", "cannot be opened"},
        {M::bad_magic, "header 6e 6f 74 20", "not a TIFF file (header 6e 6f 74 20)"},
        {M::bad_magic, "empty file", "empty file, not a TIFF image"},
        {M::bad_magic, "not a regular file (FIFO)", "not a regular file (FIFO)"},
        {M::bigtiff_header, "BigTIFF header (version 43)", "a BigTIFF file, which only --lenient reads"},
        {M::no_primary, "ImageWidth absent", "an incomplete image directory (ImageWidth absent)"},
        {M::too_large, "ImageLength 2147483648",
         "image too large: width and height must stay below 2147483648 (ImageLength 2147483648)"},
        {M::bad_photometric, "PhotometricInterpretation 6 (YCbCr)",
         "YCbCr image (PhotometricInterpretation 6): only grayscale is converted"},
        {M::bad_photometric, "PhotometricInterpretation 7",
         "a color model image (PhotometricInterpretation 7): only grayscale is converted"},
        {M::too_many_samples, "SamplesPerPixel 2", "gray with alpha (SamplesPerPixel 2): only grayscale is converted"},
        {M::too_many_samples, "SamplesPerPixel 3", "RGB (SamplesPerPixel 3): only grayscale is converted"},
        {M::too_many_samples, "SamplesPerPixel 4", "RGBA or CMYK (SamplesPerPixel 4): only grayscale is converted"},
        {M::too_many_samples, "SamplesPerPixel 5",
         "several samples per pixel (SamplesPerPixel 5): only grayscale is converted"},
        {M::too_many_bits, "BitsPerSample 32, SampleFormat 3 (float)",
         "32 bits per sample (BitsPerSample 32, SampleFormat 3 (float)): at most 16 are converted"},
        {M::bad_planar, "PlanarConfiguration 2 (separate)",
         "samples stored in separate planes (PlanarConfiguration 2 (separate))"},
        {M::bad_fill_order, "FillOrder 3", "an invalid bit order (FillOrder 3)"},
        {M::unknown_compression, "Compression 34712 (JPEG 2000)",
         "JPEG 2000 compression (Compression 34712): only uncompressed, LZW and PackBits are read without --lenient"},
        {M::unknown_compression, "Compression 9",
         "an unknown compression (Compression 9): only uncompressed, LZW and PackBits are read without --lenient"},
        {M::unknown_predictor, "Predictor 3 (floating point)", "an unsupported predictor (Predictor 3 (floating point))"},
        {M::description_no_memory, "70000 bytes", "out of memory (70000 bytes)"},
        {M::cells_no_memory, "", "out of memory"},
        {M::offsets_no_memory, "900000 strips", "out of memory (900000 strips)"},
        {M::offsets_not_found, "tiled image (TileOffsets present)",
         "a tiled image: only images in strips are read without --lenient"},
        {M::offsets_not_found, "StripOffsets absent", "an incomplete image directory (StripOffsets absent)"},
        {M::offsets_bad_count, "StripOffsets holds 3 values for 5 strips",
         "the strip tables do not match the image's rows (StripOffsets holds 3 values for 5 strips)"},
        {M::counts_no_memory, "900000 strips", "out of memory (900000 strips)"},
        {M::counts_not_found, "StripByteCounts of type 2",
         "an incomplete image directory (StripByteCounts of type 2)"},
        {M::counts_bad_count, "StripByteCounts holds 1 value for 5 strips",
         "the strip tables do not match the image's rows (StripByteCounts holds 1 value for 5 strips)"},
        {M::too_few_codes, kStrip, "fewer bytes than its rows need in " + kStrip},
        {M::too_many_codes, kStrip, "more bytes than its rows need in " + kStrip},
        {M::too_many_codes, "", "more bytes than its rows need"},
        {M::lzw_too_few, kStrip, kDamagedLzw},
        {M::lzw_no_first_clear, kStrip, kDamagedLzw},
        {M::lzw_end_of_code, kStrip, kDamagedLzw},
        {M::lzw_unknown_after_clear, kStrip, kDamagedLzw},
        {M::lzw_too_large, kStrip, kDamagedLzw},
        {M::lzw_overflow, kStrip, kDamagedLzw},
        {M::lzw_no_end, kStrip, kDamagedLzw},
        {M::lzw_too_many, kStrip, kDamagedLzw},
        {M::mpb_too_few, kStrip, kDamagedPackBits},
        {M::mpb_too_many, kStrip, kDamagedPackBits},
        {M::unexpected_eof, "strip 0 at offset 122 with 16 bytes; the file ends at 135",
         "file cut short (strip 0 at offset 122 with 16 bytes; the file ends at 135)"},
        {M::read_failed, "Input/output error", "the file could not be read (Input/output error)"},
        // Under --lenient libtiff's reason is the one given, the reader's
        // detail kept after it.
        {M::unknown_compression, "Compression 8 (Deflate); libtiff: ZIPDecode: Decoding error",
         "libtiff could not read it either: ZIPDecode: Decoding error (Compression 8 (Deflate))"},
        {M::lzw_too_few, "libtiff: LZWDecode: Not enough data", "libtiff could not read it either: LZWDecode: Not enough data"},
    };
    return cases;
}

// The name is one that does not exist: a directory that is not cut short
// is said to be incomplete (a file cut short is the black-box tests').
// Every message has a case, so that one added without words fails here.
TEST(Explain, EveryMessageInWords) {
    // A set, so that several rows for one message count once: unknown_compression has three rows,
    // yet count() gives 1 for it.
    std::set<int> named;
    for (const ExplainCase& c : explain_cases()) {
        // All rows fail at the same source line, so the trace adds the message number and the
        // detail to tell which row it was. It lasts for one pass of the loop.
        SCOPED_TRACE(std::to_string(static_cast<int>(c.message)) + " \"" + c.detail + "\"");
        // EXPECT rather than ASSERT: a wrong row does not hide the results of those after it.
        EXPECT_EQ(korvint::explain_rejection("no-such-dir/none.tif", c.message, c.detail), c.words);
        // Recorded even when the words differ, so the check below reports only messages without a
        // row.
        named.insert(static_cast<int>(c.message));
    }
    // Relies on the enumerators running from 0 without gaps and on read_failed being the last. A
    // gap would be reported as a message without a row, and an enumerator placed after read_failed
    // would not be checked until this bound is moved.
    for (int id = 0; id <= static_cast<int>(M::read_failed); ++id) EXPECT_EQ(named.count(id), 1u) << "message " << id;
}

}  // namespace
