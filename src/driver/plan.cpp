/*
 * Turns the options into a run's fixed choices, whether the status line is drawn and which names
 * --part leaves it, and words the summary from the counts.
 */
#include "plan.h"

#include <korvint/platform.h>

namespace korvint {

bool status_line_wanted(Options::Progress progress, bool err_takes_escapes) noexcept {
    switch (progress) {
        case Options::Progress::never: return false;
        case Options::Progress::always: return true;
        case Options::Progress::automatic: return err_takes_escapes;
    }
    // Reached only by a value that is none of the enumerators.
    return false;
}

NameDeal::NameDeal(const std::optional<Part>& part) {
    if (part) part_.emplace(part->index, part->count);
}

// The terminal is asked only under automatic. The options are kept by reference, so they must
// outlive the plan.
RunPlan::RunPlan(const Options& options, std::FILE* err)
    : options(options), status_line(status_line_wanted(options.progress, options.progress == Options::Progress::automatic &&
                                                                   platform::terminal_takes_escapes(err))) {}

std::string summary_text(const Tally& tally, const RunPlan& plan, std::string_view timing) {
    std::string line = "korvint: " + std::to_string(tally.succeeded) + " " + plan.succeeded_word();
    if (plan.options.lenient) line += " (" + std::to_string(tally.through_libtiff) + " through libtiff)";
    // timing brings its own leading space, or is empty: "korvint: 3 converted in 0:01, 1 rejected,
    // 0 not written".
    line += timing;
    line += ", " + std::to_string(tally.rejected) + " rejected, " + std::to_string(tally.not_written) + " " +
            plan.not_written_word();
    if (plan.options.update) line += ", " + std::to_string(tally.up_to_date) + " up to date";
    return line;
}

}  // namespace korvint
