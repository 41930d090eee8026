// An image's outcome as the user sees it: its lines on stdout and stderr,
// its JSON object, its name in the --failed file, the counts, and the
// summary after the last image. The reporter formats and counts; the
// console writes, and the batch has put a converted output in place (or
// found it not written) before the reporter sees it.
//
// Contract: one Reporter per run, called by one thread at a time (the
// batch's reporting worker), images in list order, each within the report
// section the batch placed its output in: a signal ends the run between two
// whole lines, never after an output is placed and before its line.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include <korvint/output_file.h>

#include "console.h"
#include "failed_list.h"
#include "job.h"
#include "paths.h"
#include "plan.h"

namespace korvint {

class Reporter {
public:
    Reporter(const RunPlan& plan, Console& console, FailedList& failed);
    Reporter(const Reporter&) = delete;
    Reporter& operator=(const Reporter&) = delete;

    // Before the first image: an output directory that is missing is said
    // once, not once for each image.
    void missing_output_dir(const MissingDir& missing);

    // An image's lines, its JSON object, its counts and the --failed file.
    // placed: how a Ready output was put in place (what that left undone).
    void report(const Job& job, JobResult& result, const OutputFile::Placed& placed);

    // The list could not be read to its end.
    void list_read_error(int err);

    // The run has ended: the --failed file goes in place.
    void close_failed_list();

    // The closing line (or object, or the status line's last state).
    void summary();

    // The run's exit status so far: 1 after any failure, of an image or not
    // (stdout, the --failed file, a file or directory left behind).
    int status() const;

private:
    // An image's lines and counts, by outcome: whether it was counted.
    bool say(const Job& job, const outcome::Checked& checked);
    bool say(const Job& job, const outcome::Rejected& rejected);
    bool say(const Job& job, const outcome::NotWritten& failed);
    bool say(const Job&, const outcome::UpToDate&);
    bool say(const Job& job, const outcome::Ready& ready, const OutputFile::Placed& placed);
    bool say(const Job&, const outcome::Cancelled&);
    bool say(const Job&, const outcome::OutOfMemory&);

    // What putting a file in place left undone: an older file at a hidden
    // name, or a directory not flushed. The file itself is in place.
    void placing_leftovers(const std::string& name, const OutputFile::Placed& c);

    // After an image's lines: its JSON object and the status line's counts.
    void reported(const Job& job, const JobResult& result);

    const char* json_status(const JobResult& result) const;

    static std::string explanation(const Job& job, const outcome::Rejected& rejected);

    Tally tally() const;

    void record_failure(const Job& job);

    const RunPlan& plan_;
    const Options& options_;
    Console& console_;
    FailedList& failed_;
    std::string missing_dir_reason_;  // the output directory is missing: why
    std::uint64_t bytes_ = 0;         // written so far
    const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
    bool trouble_ = false;  // a failure that belongs to no image
    std::size_t failures_ = 0;
    // Outputs made from the first page of an input with more pages.
    std::size_t first_pages_only_ = 0;
    void say_pages(const Job& job, const PictureFacts& picture, const char* done);
    // --keep-tags under -k and --check: each field dropped, and why.
    void say_dropped(const Job& job, const PictureFacts& picture);
    std::size_t succeeded_ = 0, rejected_ = 0, not_written_ = 0, up_to_date_ = 0, through_libtiff_ = 0;
};

}  // namespace korvint
