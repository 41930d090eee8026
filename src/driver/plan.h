// What a run is, decided once from its options: which listed names it
// takes, the words its lines and summaries use, and whether the status
// line is shown. The reporter and the status line take it, so that a rule
// (the summary's words, "not written" or "not writable") lives in one place.
#pragma once

#include <cstddef>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "options.h"
#include "paths.h"

namespace korvint {

// The counts a run reports, so far or at its end.
struct Tally {
    std::size_t succeeded = 0, rejected = 0, not_written = 0, up_to_date = 0, through_libtiff = 0;
};

// Which listed names this run takes: all of them, or those --part deals it.
// Stateful (a name's output is dealt once, at its first appearance): one
// for each reading of the list.
class NameDeal {
public:
    explicit NameDeal(const std::optional<Part>& part);
    // Only --part needs the names themselves.
    bool needs_names() const { return part_.has_value(); }
    // output: the name's output (empty when the name is too long to open).
    bool takes(const std::string& name, const std::string& output) { return !part_ || part_->takes(name, output); }

private:
    std::optional<PartDeal> part_;
};

// Whether a run draws the status line on its stderr: as --progress says;
// for auto, when stderr is a terminal that acts on the line's escape
// sequences (platform::terminal_takes_escapes), as a Windows console that
// refuses virtual-terminal processing does not.
bool status_line_wanted(Options::Progress progress, bool err_takes_escapes) noexcept;

struct RunPlan {
    // err: the stream the status line would be drawn on.
    RunPlan(const Options& options, std::FILE* err);

    const Options& options;
    const bool status_line;  // status_line_wanted for stderr
    // The summary line after the last image: under -k or --check (the
    // status line's closing line takes its place).
    const bool summary_line = options.keep_going || options.check;

    NameDeal deal() const { return NameDeal(options.part); }
    // A listed name's output: empty when the name is too long to open.
    std::string output_of(const std::string& name, bool too_long) const {
        return too_long ? std::string() : options.output_prefix + name_below(name, options.flat);
    }

    // The words for an image done (the JSON's too), and for one whose
    // output is not in place (in lines, and in JSON).
    const char* succeeded_word() const { return options.check ? "ok" : "converted"; }
    const char* not_written_word() const { return options.check ? "not writable" : "not written"; }
    const char* not_written_json() const { return options.check ? "not_writable" : "not_written"; }
};

// "korvint: N converted, R rejected, W not written", with the counts this
// run keeps; timing (" in 0:01 (...)", or empty) after the first count.
// Without its line end.
std::string summary_text(const Tally& tally, const RunPlan& plan, std::string_view timing);

}  // namespace korvint
