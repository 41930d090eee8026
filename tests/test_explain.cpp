// Why an image was rejected, in words: every reader message with the
// details the reader gives it, including those that no file in the
// black-box tests reaches (allocations, read errors, each LZW and PackBits
// fault, BigTIFF without --lenient, the fields the reader refuses).
#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "explain.h"

namespace {

using M = korvint::ReadError::Message;
using korvint::RejectFacts;

// One row of the table: the id, detail and facts that go into a rejection, and the exact sentence
// expected back. Rows are filled by position, so a new field belongs at the end with a default, or
// every row shifts.
struct ExplainCase {
    M message;
    std::string detail;
    std::string words;
    // Left out in rows whose words need only the message and the detail, such as "out of memory
    // (70000 bytes)". A row that sets libtiff must still write {} here to reach the next position.
    RejectFacts facts = {};
    // Empty means that libtiff gave no reason. When it is set, the expected words lead with it and
    // put the detail in parentheses after it, or drop the parentheses when the detail is empty,
    // whatever the message id is.
    std::optional<std::string> libtiff = {};
};

// The facts the reader gives with a detail.
RejectFacts field(std::uint16_t tag, std::uint32_t value, const char* name = nullptr) {
    RejectFacts f;
    f.tag = tag;
    f.value = value;
    // Stays null for a value that has no name, which changes the expected words: photometric 6
    // with "YCbCr" gives "YCbCr image", while 7 without a name gives "a color model image".
    f.value_name = name;
    f.file_size = 4096;
    return f;
}
// Facts for a regular file of which only the size is known. The row that uses it expects the
// header bytes to be quoted after "not a TIFF file".
RejectFacts of_size(std::uint64_t size) {
    RejectFacts f;
    f.file_size = size;
    return f;
}
// With this flag the detail is expected to stand alone, without the "not a TIFF file" around it
// that another bad_magic row gets.
RejectFacts not_regular() {
    RejectFacts f;
    f.not_regular = true;
    return f;
}
// Places a directory against the file's size, which decides between three wordings for the same
// "absent" detail. A classic directory takes 2 bytes for its count and 12 for each entry: at byte
// 8 with 10 entries it ends at 8 + 2 + 120 = 130, so a file of 100 bytes cuts it short and one of
// 130 does not.
RejectFacts directory(std::uint64_t size, std::uint64_t at, std::optional<std::uint32_t> entries) {
    RejectFacts f;
    f.file_size = size;
    f.directory_known = true;
    f.directory_at = at;
    // Empty where the file ends before the count can be read, as with a directory at byte 5000 of
    // a 300-byte file.
    f.directory_entries = entries;
    return f;
}
RejectFacts in_strip(std::uint32_t strip) {
    RejectFacts f;
    f.file_size = 8192;
    f.strip = strip;
    // Counts rows from 0 in strips of 16, so strip 2 starts at row 32 and its last row is 32 + 16
    // - 1 = 47.
    f.strip_first_row = strip * 16;
    f.strip_rows = 16;
    return f;
}

// Strips are named as the reader's strip detail names them.
const std::string kStrip = "strip 2 of 5 (rows 32 to 47), 700 bytes at offset 4096";
// Built from kStrip when the program starts, so it has to stay below it: globals in one source
// file are initialized in the order they are written.
const std::string kDamagedLzw = "damaged LZW data in " + kStrip;
const std::string kDamagedPackBits = "damaged PackBits data in " + kStrip;
// Has to agree with the text of kStrip: strip 2 gives rows 32 to 47, and 700 bytes at offset 4096
// end at 4796, inside the 8192 bytes that in_strip sets.
const RejectFacts kInStrip = in_strip(2);
// Its 12 entries end at 8 + 2 + 144 = 154, well inside 4096 bytes, so a missing field is expected
// to read as an incomplete directory and not as a file cut short.
const RejectFacts kWhole = directory(4096, 8, 12);  // a directory the file holds

const std::vector<ExplainCase>& explain_cases() {
    // Built at the first call, from inside the test, when the strings and facts above already
    // exist. The reference returned stays valid until the program ends.
    static const std::vector<ExplainCase> cases{
        {M::file_not_found, "No such file or directory", "No such file or directory"},
        {M::file_not_found, "", "cannot be opened"},
        {M::bad_magic, "header 6e 6f 74 20", "not a TIFF file (header 6e 6f 74 20)", of_size(9)},
        {M::bad_magic, "empty file", "empty file, not a TIFF image"},
        {M::bad_magic, "not a regular file (FIFO)", "not a regular file (FIFO)", not_regular()},
        {M::bigtiff_header, "BigTIFF header (version 43)", "a BigTIFF file, which only --lenient reads"},
        {M::no_primary, "ImageWidth absent", "an incomplete image directory (ImageWidth absent)", kWhole},
        // A directory the file ends inside reads as absent entries.
        {M::no_primary, "ImageWidth absent", "file cut short: it ends inside its header, at byte 6",
         directory(6, 0xFFFFFFFFu, std::nullopt)},
        {M::no_primary, "ImageWidth absent",
         "the image directory at byte 5000 lies past the end of the file (300 bytes)", directory(300, 5000, {})},
        {M::counts_not_found, "StripByteCounts absent",
         "directory cut short at byte 100 (its 10 entries need 130 bytes)", directory(100, 8, 10)},
        // Exactly the file's bytes: not cut short.
        {M::offsets_not_found, "StripOffsets absent", "an incomplete image directory (StripOffsets absent)",
         directory(130, 8, 10)},
        {M::too_large, "ImageLength 2147483648",
         "image too large: width and height must stay below 2147483648 (ImageLength 2147483648)", field(257, 2147483648u)},
        {M::bad_photometric, "PhotometricInterpretation 6 (YCbCr)",
         "YCbCr image (PhotometricInterpretation 6): only grayscale is converted", field(262, 6, "YCbCr")},
        {M::bad_photometric, "PhotometricInterpretation 7",
         "a color model image (PhotometricInterpretation 7): only grayscale is converted", field(262, 7)},
        {M::too_many_samples, "SamplesPerPixel 2", "gray with alpha (SamplesPerPixel 2): only grayscale is converted", field(277, 2)},
        {M::too_many_samples, "SamplesPerPixel 3", "RGB (SamplesPerPixel 3): only grayscale is converted", field(277, 3)},
        {M::too_many_samples, "SamplesPerPixel 4", "RGBA or CMYK (SamplesPerPixel 4): only grayscale is converted", field(277, 4)},
        {M::too_many_samples, "SamplesPerPixel 5",
         "several samples per pixel (SamplesPerPixel 5): only grayscale is converted", field(277, 5)},
        {M::too_many_bits, "BitsPerSample 32, SampleFormat 3 (float)",
         "32 bits per sample (BitsPerSample 32, SampleFormat 3 (float)): at most 16 are converted", field(258, 32)},
        {M::bad_planar, "PlanarConfiguration 2 (separate)",
         "samples stored in separate planes (PlanarConfiguration 2 (separate))", field(284, 2, "separate")},
        {M::bad_fill_order, "FillOrder 3", "an invalid bit order (FillOrder 3)", field(266, 3)},
        {M::unknown_compression, "Compression 34712 (JPEG 2000)",
         "JPEG 2000 compression (Compression 34712): only uncompressed, LZW and PackBits are read without --lenient",
         field(259, 34712, "JPEG 2000")},
        {M::unknown_compression, "Compression 9",
         "an unknown compression (Compression 9): only uncompressed, LZW and PackBits are read without --lenient",
         field(259, 9)},
        {M::unknown_predictor, "Predictor 3 (floating point)", "an unsupported predictor (Predictor 3 (floating point))", field(317, 3, "floating point")},
        {M::description_no_memory, "70000 bytes", "out of memory (70000 bytes)"},
        {M::cells_no_memory, "", "out of memory"},
        {M::offsets_no_memory, "900000 strips", "out of memory (900000 strips)"},
        {M::offsets_not_found, "tiled image (TileOffsets present)",
         "a tiled image: only images in strips are read without --lenient", field(324, 0)},
        {M::offsets_not_found, "StripOffsets absent", "an incomplete image directory (StripOffsets absent)", kWhole},
        {M::offsets_bad_count, "StripOffsets holds 3 values for 5 strips",
         "the strip tables do not match the image's rows (StripOffsets holds 3 values for 5 strips)"},
        {M::counts_no_memory, "900000 strips", "out of memory (900000 strips)"},
        {M::counts_not_found, "StripByteCounts of type 2",
         "an incomplete image directory (StripByteCounts of type 2)", kWhole},
        {M::counts_bad_count, "StripByteCounts holds 1 value for 5 strips",
         "the strip tables do not match the image's rows (StripByteCounts holds 1 value for 5 strips)"},
        {M::too_few_codes, kStrip, "fewer bytes than its rows need in " + kStrip, kInStrip},
        {M::too_many_codes, kStrip, "more bytes than its rows need in " + kStrip, kInStrip},
        {M::too_many_codes, "", "more bytes than its rows need"},
        {M::lzw_too_few, kStrip, kDamagedLzw, kInStrip},
        {M::lzw_no_first_clear, kStrip, kDamagedLzw, kInStrip},
        {M::lzw_end_of_code, kStrip, kDamagedLzw, kInStrip},
        {M::lzw_unknown_after_clear, kStrip, kDamagedLzw, kInStrip},
        {M::lzw_too_large, kStrip, kDamagedLzw, kInStrip},
        {M::lzw_overflow, kStrip, kDamagedLzw, kInStrip},
        {M::lzw_no_end, kStrip, kDamagedLzw, kInStrip},
        {M::lzw_too_many, kStrip, kDamagedLzw, kInStrip},
        {M::mpb_too_few, kStrip, kDamagedPackBits, kInStrip},
        {M::mpb_too_many, kStrip, kDamagedPackBits, kInStrip},
        {M::unexpected_eof, "strip 0 at offset 122 with 16 bytes; the file ends at 135",
         "file cut short (strip 0 at offset 122 with 16 bytes; the file ends at 135)"},
        {M::read_failed, "Input/output error", "the file could not be read (Input/output error)"},
        // Under --lenient libtiff's reason is the one given, the reader's
        // detail kept after it.
        {M::unknown_compression, "Compression 8 (Deflate)",
         "libtiff could not read it either: ZIPDecode: Decoding error (Compression 8 (Deflate))", field(259, 8, "Deflate"),
         "ZIPDecode: Decoding error"},
        {M::lzw_too_few, "", "libtiff could not read it either: LZWDecode: Not enough data", {},
         "LZWDecode: Not enough data"},
    };
    return cases;
}

// Every message has a case, so that one added without words fails here.
TEST(Explain, EveryMessageInWords) {
    // A set, because several rows may share a message; bad_magic has three and still counts once.
    std::set<int> named;
    for (const ExplainCase& c : explain_cases()) {
        // Shown with a failure in this row. The no_primary rows share both id and detail, so there
        // only the expected words tell which one failed.
        SCOPED_TRACE(std::to_string(static_cast<int>(c.message)) + " \"" + c.detail + "\"");
        // Made anew for each row, so that no facts or libtiff reason carry over from the row
        // before.
        korvint::outcome::Rejected rejected;
        rejected.message_id = c.message;
        rejected.detail = c.detail;
        rejected.facts = c.facts;
        rejected.libtiff = c.libtiff;
        // Goes on after a mismatch, so one run shows every wrong sentence and the id below is
        // still recorded.
        EXPECT_EQ(korvint::explain_rejection(rejected), c.words);
        named.insert(static_cast<int>(c.message));
    }
    // Relies on the ids running from 0 without a gap up to read_failed as the highest: a gap would
    // fail here, and an id above read_failed would not be looked at.
    for (int id = 0; id <= static_cast<int>(M::read_failed); ++id) EXPECT_EQ(named.count(id), 1u) << "message " << id;
}

}  // namespace
