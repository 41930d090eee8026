// One listed image and what became of it: the converter makes a JobResult
// on a worker; the batch reports it and puts its output in place, in list
// order. Each outcome carries only what is true of it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <korvint/output_file.h>
#include <korvint/reader.h>
#include <korvint/kept_tags.h>
#include <korvint/tiff16_writer.h>

#include "paths.h"

namespace korvint {

struct Job {
    std::size_t index = 0;  // position in the list, from 0
    std::string name;       // the name as listed
    std::string output;     // its output path as shown: the output directory and below
    // What of the name the output takes below the output directory
    // (name_below): the name itself, or under --flat its last component.
    std::string below;
    // Why the output must not be written, decided when the name was listed
    // (another input's output has its name; --flat with no file name);
    // empty when nothing was.
    std::string refused;
    // Where the output is written (output_target of below): the name's ".." taken
    // back on the text, so that the system resolves none of them.
    std::string target;
    // The directory entries of both, looked up when the name was listed:
    // the input's own and the one reading it reaches, and the output's.
    InputEntries input;
    EntryKey output_entry;
    // Longer than any path the system opens: not found, without a look at
    // the file system (and without the entries above).
    bool too_long = false;
};

// What an image is, as --check reports it.
struct PictureFacts {
    std::uint32_t width = 0, height = 0;
    int bits = 0;
    std::uint16_t compression = 1;
    // Whether the input has pages after the first (a further directory, or
    // an ImageJ description of more than one image), and how many it has
    // when they were counted (--json, --check, -k; nullopt otherwise, or
    // when the chain could not be counted).
    bool more_pages = false;
    std::optional<std::uint32_t> pages{};
    // Of such an input, an OME-XML description copied as it is: it still
    // describes every page.
    bool ome_xml_kept = false;
    // --keep-tags: the fields the output keeps (their tags) and those
    // dropped for their type, count or values, in tag order.
    std::vector<std::uint16_t> kept_tags{};
    std::vector<DroppedField> dropped_tags{};
    // The pages read (--pages=all: every one; else the first alone).
    std::uint32_t pages_read = 1;
};

// Why libtiff was asked for an image (--lenient): the kinds of the strict
// reader's refusals that libtiff may read.
enum class FallbackReason {
    tiled,                 // no strip offsets, and libtiff finds it tiled
    compression,           // a compression other than ours: "Compression N"
    bigtiff,
    planar_configuration,  // PlanarConfiguration 2
    spare_strip_bytes,
    lzw_without_end_code,
};

// The reason for a refusal of this kind, or none: libtiff is not asked.
std::optional<FallbackReason> fallback_for(ReadError::Kind kind) noexcept;
// How the outcomes say it (`via`): "tiled", "Compression 8", "BigTIFF", ...
std::string via_text(FallbackReason reason, std::uint16_t compression);

// The outcomes. `via`, where there is one: read through libtiff
// (--lenient), and why, e.g. "Compression 8" (via_text); empty when the
// strict reader read it.
namespace outcome {

// Written to a temporary file, sealed (flushed, closed), waiting to be put
// in place.
struct Ready {
    OutputFile file;
    PictureFacts picture;
    std::uint64_t bytes_written = 0;
    std::string via;
};

// --check: the image reads and its output could be written.
struct Checked {
    PictureFacts picture;
    std::string via;
};

// The reader failed: which message, and what the file holds there, as the
// reader's text (detail) and as numbers (facts). The message's text (the
// reader's line) and its kind (what decides the fallback to libtiff) are
// the id's.
struct Rejected {
    ReadError::Message message_id = ReadError::Message::unexpected_eof;
    std::string detail;
    RejectFacts facts;
    // --lenient: why libtiff was asked after the strict reader refused it,
    // and libtiff's reason for refusing it too (its own text).
    std::optional<FallbackReason> fallback;
    std::optional<std::string> libtiff;
    // libtiff (--lenient) ran out of memory after the strict reader refused
    // the image: with more memory it might have read it.
    bool out_of_memory = false;
    // --pages=all, an input of several pages: the page that failed (from 1)
    // and how many there are; 0 and 0 otherwise.
    std::uint32_t page = 0, pages = 0;
    // The pages cannot be read as a whole (a directory chain that loops or
    // is too long, an ImageJ stack short of planes): the refusal's own line,
    // said in place of the reader's message; the detail says where. Not a
    // refusal libtiff is asked about.
    std::string pages_refused;

    const char* message() const noexcept {
        return pages_refused.empty() ? ReadError::text_of(message_id) : pages_refused.c_str();
    }
    ReadError::Kind kind() const noexcept {
        return pages_refused.empty() ? ReadError::kind_of(message_id) : ReadError::Kind::malformed;
    }
    // "page 7 of 40" for a page of a stack, else empty.
    std::string page_words() const {
        if (pages == 0 || page == 0) return {};
        std::string words = "page ";
        words.append(std::to_string(page)).append(" of ").append(std::to_string(pages));
        return words;
    }
    // The detail as shown (--check's line, --json's "detail"): the page,
    // the reader's, then libtiff's reason.
    std::string shown_detail() const {
        std::string shown = page_words();
        auto add = [&](const std::string& part) {
            if (!shown.empty()) shown += "; ";
            shown += part;
        };
        if (!detail.empty()) add(detail);
        if (libtiff) add("libtiff: " + *libtiff);
        return shown;
    }
};

// The image reads but its output cannot be written: libtiff's lines and
// the reason for the closing line (the OS's, or one of ours).
struct NotWritten {
    Diagnostics diagnostics;
    std::string reason;
    std::string via;
    // A directory on the way to the output is missing and --mkdir was not
    // given: the output's directory, which the closing line tells the user
    // to create (the reason stays the OS's, as --json gives it).
    std::string missing_dir;
};

struct UpToDate {};     // --update: skipped
struct Cancelled {};    // dropped before it finished
struct OutOfMemory {};  // memory ran out outside the reader: the run stops here

}  // namespace outcome

struct JobResult {
    std::variant<outcome::Cancelled, outcome::Ready, outcome::Checked, outcome::Rejected, outcome::NotWritten,
                 outcome::UpToDate, outcome::OutOfMemory>
        outcome;
    // The time its conversion took (for the reports).
    double seconds = 0;
    // --sync --mkdir: a directory that holds a directory made for this
    // output and could not be flushed, and why (whatever became of the
    // image).
    std::string unsynced_dir;
    int unsynced_error = 0;

    template <class Outcome>
    bool is() const {
        return std::holds_alternative<Outcome>(outcome);
    }
};

// std::visit with one lambda for each outcome.
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// Whether memory ran out for the image rather than anything in it: outside
// the readers, inside the strict reader (its own allocation messages),
// inside libtiff reading it or writing its output.
inline bool memory_ran_out(const JobResult& result) {
    if (result.is<outcome::OutOfMemory>()) return true;
    if (const auto* rejected = std::get_if<outcome::Rejected>(&result.outcome))
        return rejected->kind() == ReadError::Kind::no_memory || rejected->out_of_memory;
    if (const auto* unwritten = std::get_if<outcome::NotWritten>(&result.outcome))
        return unwritten->diagnostics.out_of_memory;
    return false;
}

}  // namespace korvint
