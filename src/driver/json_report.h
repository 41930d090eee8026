// --json: one object per image and a closing summary, each on one line
// (JSON Lines), for scripts; and the words both reports use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "job.h"
#include "plan.h"

namespace korvint {

// The usual name of a TIFF compression ("LZW", "Deflate", ...; see
// korvint/compression_names.h), or "Compression N": the check line's and
// the JSON object's.
std::string compression_label(std::uint16_t compression);

// A JSON string literal for arbitrary bytes. Valid UTF-8 is kept as it is
// (control characters escaped); otherwise every byte becomes the code point
// of the same value (\u0080 .. \u00ff for the high ones) and *raw is set,
// so that a reader gets the bytes back by encoding the text as Latin-1.
std::string json_string(const std::string& bytes, bool* raw = nullptr);

// The image's object, without a line end. status is one of converted,
// rejected, not_written, up_to_date, ok, not_writable. output_prefix makes
// the output of a name too long to open, which the job does not hold.
// The fields an object carries only when their option asks for them.
struct JsonAsked {
    // --scale=bits adds "scale": how the image's values were mapped ("bits";
    // "none" at 0 bits, which stay 0; null without a picture).
    bool full_range = false;
    bool keep_tags = false;  // --keep-tags adds "kept" and "dropped"
};
std::string json_image(const Job& job, const JobResult& result, const char* status, const std::string& explanation,
                       const std::string& output_prefix, const JsonAsked& asked = {});

// The closing object: the counts, named in the plan's words, and the
// elapsed time.
std::string json_summary(const Tally& tally, const RunPlan& plan, double seconds, int status);

// The one object of a run that ends before its first image because the
// list cannot be opened: what failed ("cannot open"), the list as given
// (list_bytes when it is not UTF-8, as name_bytes), the reason and the
// exit status.
std::string json_list_error(const char* error, const std::string& list, const std::string& reason, int status);

}  // namespace korvint
