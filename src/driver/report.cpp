/*
 * Turns each image's outcome into lines for people, JSON records, counts and the run's status.
 * report() picks a say() overload by the outcome's type; when that returns true, reported() writes
 * the JSON record and hands the new counts to the console. A rejected or unwritten image is
 * counted as a failure and put on the failed list, while faults that belong to no single image set
 * trouble_. summary() and status() read this shared state as it stands, so an event told after
 * summary() is missing from the JSON summary.
 */
#include "report.h"

#include <cerrno>
#include <variant>

#include <korvint/platform.h>

#include "explain.h"
#include "json_report.h"
#include "name_list.h"

namespace korvint {

Reporter::Reporter(const RunPlan& plan, Console& console, FailedList& failed)
    : plan_(plan), options_(plan.options), console_(console), failed_(failed) {}

void Reporter::missing_output_dir(const MissingDir& missing) {
    console_.err({"korvint: ", console_.on_err(missing.dir), ": ", platform::error_text(missing.error),
                  missing.error == ENOENT ? " (create it, or use --mkdir)" : "", "\n"});
    trouble_ = true;
    // Kept for say() on NotWritten, which under --check compares each output's reason with this
    // text and leaves out the repeats.
    missing_dir_reason_ = platform::error_text(missing.error);
}

// One cause is enough for 1: nine images converted and one rejected give 1, and so do ten
// converted with an older output left behind. Up-to-date and cancelled images add nothing here.
int Reporter::status() const {
    return failures_ == 0 && !trouble_ && !console_.stdout_failed() && !failed_.failed() ? 0 : 1;
}

void Reporter::report(const Job& job, JobResult& result, const OutputFile::Placed& placed) {
    // Held until the function returns: the end of the run waits for report sections, so it does
    // not fall between an image's line and its JSON record.
    platform::ReportSection section;
    if (!result.unsynced_dir.empty()) {
        console_.err({"korvint: ", console_.on_err(result.unsynced_dir), ": directory not flushed to stable storage (",
                      platform::error_text(result.unsynced_error), ")\n"});
        // Emptied once said, so that reporting the same result again does not repeat the line.
        result.unsynced_dir.clear();
        trouble_ = true;
    }
    // Only Ready needs placed. Every other type goes through the generic lambda, so a new kind of
    // outcome without a say() of its own does not compile.
    const bool counted = std::visit(Overloaded{
                                        [&](const outcome::Ready& ready) { return say(job, ready, placed); },
                                        [&](const auto& what) { return say(job, what); },
                                    },
                                    result.outcome);
    // A cancelled image or one that ran out of memory returns false, and gets neither a JSON
    // record nor a change in the counts.
    if (counted) reported(job, result);
}

void Reporter::list_read_error(int err) {
    // kNotUtf16 is the list's own code, not a system error, so it is given its words here before
    // error_text() is asked.
    console_.err({"korvint: ", console_.on_err(options_.list), ": read error (",
                  err == NameList::kNotUtf16 ? std::string("not valid UTF-16") : platform::error_text(err), ")\n"});
    trouble_ = true;
}

void Reporter::close_failed_list() {
    const OutputFile::Placed placed = failed_.close();
    // The failed list is told of like an image's output, under its own name; what is found sets
    // trouble_, so a status() taken before this call can miss it.
    if (placed.placed) placing_leftovers(*options_.failed_file, placed);
}

void Reporter::summary() {
    platform::ReportSection section;
    if (options_.json) {
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
        // status() is taken before this line is written: if writing it fails, only a later
        // status() can tell.
        console_.out({json_summary(tally(), plan_, seconds, status()) + "\n"});
    }
    // When finish() returns true, both the summary text and the note on first pages are left out.
    if (console_.finish(tally(), bytes_)) return;
    if (plan_.summary_line) console_.err({summary_text(tally(), plan_, "") + "\n"});
    if (first_pages_only_ != 0)
        console_.err({"korvint: note: ", std::to_string(first_pages_only_),
                      first_pages_only_ == 1 ? " image has" : " images have",
                      " more than one page; only the first page of each was converted (use --pages=all)\n"});
}

bool Reporter::say(const Job& job, const outcome::Checked& checked) {
    const PictureFacts& p = checked.picture;
    // For a 640 by 480 image of one bit, the name is followed by " : ok 640 x 480, 1 bit, " and
    // the compression.
    std::string line = std::string(console_.on_out(job.name)) + " : ok " + std::to_string(p.width) + " x " +
                       std::to_string(p.height) + ", " + std::to_string(p.bits) + (p.bits == 1 ? " bit, " : " bits, ") +
                       compression_label(p.compression);
    if (!checked.via.empty()) line += " (through libtiff: " + checked.via + ")";
    if (!options_.json) console_.out({line + "\n"});
    say_pages(job, p, "checked");
    say_dropped(job, p);
    ++succeeded_;
    // A part of succeeded_, not a count beside it: such an image is in both.
    if (!checked.via.empty()) ++through_libtiff_;
    return true;
}

// The first line is always printed. The second is the detail under --check, if there is one;
// otherwise the explanation, with -k or on a terminal.
bool Reporter::say(const Job& job, const outcome::Rejected& rejected) {
    const ShownName name = console_.on_err(job.name);
    console_.err({name, " : ", rejected.message(), "\n"});
    // What the file holds, and libtiff's reason, may name it again.
    if (const std::string detail = rejected.shown_detail(); options_.check && !detail.empty())
        console_.err({"korvint: ", name, ": ", console_.on_err(detail), "\n"});
    else if (!options_.check && (options_.keep_going || console_.err_is_terminal())) {
        // Where the run stops, a person at the terminal gets -k's words too,
        // and there, where --lenient would read the image, that it would;
        // pipes and files keep their lines.
        const bool hint = console_.err_is_terminal() && !options_.lenient && lenient_would_read(rejected);
        console_.err({"korvint: ", name, ": ", console_.on_err(explanation(job, rejected)),
                      hint ? " (korvint --lenient reads it)" : "", "\n"});
    }
    ++rejected_;
    record_failure(job);
    return true;
}

bool Reporter::say(const Job& job, const outcome::NotWritten& failed) {
    // Under --check, a missing output directory was said once.
    if (!(options_.check && !missing_dir_reason_.empty() && failed.reason == missing_dir_reason_)) {
        // libtiff's lines name the output.
        for (const std::string& line : failed.diagnostics.lines) {
            // An empty line has no newline to take off, so the length cannot fall below zero.
            const std::string_view text(line.data(), line.size() - (line.ends_with('\n') ? 1 : 0));
            console_.err({console_.on_err(text), "\n"});
        }
        if (!failed.missing_dir.empty()) {
            // As for a missing output directory: what to do about it.
            console_.err({"korvint: ", console_.on_err(job.output), ": ", plan_.not_written_word(), " (", failed.reason,
                          "; create ", console_.on_err(failed.missing_dir), ", or use --mkdir)\n"});
        } else {
            // The reason may name the input or a link on the way.
            console_.err({"korvint: ", console_.on_err(job.output), ": ", plan_.not_written_word(),
                          failed.reason.empty() ? "" : " (", console_.on_err(failed.reason),
                          failed.reason.empty() ? "" : ")", "\n"});
        }
    }
    // Counted even when the message was left out: ten outputs in one missing directory under
    // --check give one message but ten failures.
    ++not_written_;
    record_failure(job);
    return true;
}

bool Reporter::say(const Job&, const outcome::UpToDate&) {
    ++up_to_date_;
    return true;
}

bool Reporter::say(const Job& job, const outcome::Ready& ready, const OutputFile::Placed& placed) {
    ++succeeded_;
    if (!ready.via.empty()) ++through_libtiff_;
    // Leftovers make the status 1, but the image still counts as converted and stays off the
    // failed list.
    placing_leftovers(job.output, placed);
    bytes_ += ready.bytes_written;
    if (!options_.json) console_.out({console_.on_out(job.name), " -> ", console_.on_out(job.output), " \n"});
    // Three pages read of three are not counted; one read of three is, for the note in summary().
    if (ready.picture.more_pages && ready.picture.pages_read == 1) ++first_pages_only_;
    if (options_.keep_going) {
        say_pages(job, ready.picture, "converted");
        say_dropped(job, ready.picture);
    }
    return true;
}

void Reporter::say_dropped(const Job& job, const PictureFacts& picture) {
    if (options_.json) return;
    for (const DroppedField& field : picture.dropped_tags)
        console_.err({"korvint: ", console_.on_err(job.name), ": ", kept_tag_name(field.tag), " not kept (",
                      field.reason, ")\n"});
}

void Reporter::say_pages(const Job& job, const PictureFacts& picture, const char* done) {
    if (!picture.more_pages || picture.pages_read > 1 || options_.json) return;
    // A chain that loops, or is longer than the walk goes, is not counted.
    const std::string count = picture.pages ? std::to_string(*picture.pages) + " pages" : "more than one page";
    console_.err({"korvint: ", console_.on_err(job.name), ": ", count, "; only the first was ", done,
                  " (--pages=all converts every page)\n"});
    if (picture.ome_xml_kept)
        console_.err({"korvint: ", console_.on_err(job.name),
                      ": its OME-XML description is copied as it is (it describes every page)\n"});
}

// False keeps report() from counting the image; the overload below does the same.
bool Reporter::say(const Job&, const outcome::Cancelled&) { return false; }

bool Reporter::say(const Job&, const outcome::OutOfMemory&) { return false; }

void Reporter::placing_leftovers(const std::string& name, const OutputFile::Placed& c) {
    if (!c.leftover.empty()) {
        console_.err({"korvint: ", console_.on_err(name), ": the older output could not be removed from ",
                      console_.on_err(c.leftover), " (", platform::error_text(c.error), ")\n"});
        trouble_ = true;
    }
    if (!c.unsynced_dir.empty()) {
        console_.err({"korvint: ", console_.on_err(c.unsynced_dir), ": directory not flushed to stable storage (",
                      platform::error_text(c.error), ")\n"});
        trouble_ = true;
    }
}

void Reporter::reported(const Job& job, const JobResult& result) {
    if (options_.json) {
        const auto* rejected = std::get_if<outcome::Rejected>(&result.outcome);
        // The counts already include this image, as say() ran first. Only a rejection has an
        // explanation; other outcomes pass an empty one.
        console_.out({json_image(job, result, json_status(result),
                                 rejected != nullptr ? explanation(job, *rejected) : "", options_.output_prefix,
                                 {.full_range = options_.scale == Options::Scale::bits,
                                  .keep_tags = options_.keep_tags != 0}) +
                      "\n"});
    }
    console_.counts(tally(), bytes_);
}

const char* Reporter::json_status(const JobResult& result) const {
    // std::visit needs an answer for every type, including the two that report() does not pass on
    // to reported().
    return std::visit(Overloaded{
                          [](const outcome::Ready&) { return "converted"; },
                          [](const outcome::Checked&) { return "ok"; },
                          [](const outcome::Rejected&) { return "rejected"; },
                          [&](const outcome::NotWritten&) { return plan_.not_written_json(); },
                          [](const outcome::UpToDate&) { return "up_to_date"; },
                          [](const outcome::Cancelled&) { return "cancelled"; },
                          [](const outcome::OutOfMemory&) { return "cancelled"; },
                      },
                      result.outcome);
}

std::string Reporter::explanation(const Job&, const outcome::Rejected& rejected) {
    // The pages' own refusal says what it is; its detail says where.
    std::string words = rejected.pages_refused.empty()
                            ? explain_rejection(rejected)
                            : (rejected.detail.empty() ? rejected.pages_refused : rejected.detail);
    // Zero means that the refusal is not tied to pages, so no page words go in front.
    if (rejected.pages == 0) return words;
    return rejected.page_words() + ": " + words;
}

// Filled by position: the order here must follow the fields of Tally.
Tally Reporter::tally() const { return Tally{succeeded_, rejected_, not_written_, up_to_date_, through_libtiff_}; }

void Reporter::record_failure(const Job& job) {
    ++failures_;
    // The input's name is recorded, not the output's, for a file that could not be written too.
    failed_.record(job.name);
}

}  // namespace korvint
