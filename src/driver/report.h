// Everything the user sees, in list order: progress lines, reader lines,
// libtiff's lines, the JSON objects, the --failed file and the summary;
// and putting each written output in place, so that what is said and what
// is on disk agree at every moment. An image's report (its placing and its
// lines) and every line is a platform::ReportSection: a signal ends the
// run between two whole lines, never after an output is placed and before
// its line.
//
// Contract: one Reporter per run, called by one thread at a time (the
// batch's reporting worker), images in list order: open_failed_file and
// output_dir_ready before the first image, close_failed_file and summary
// after the last.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <string>
#include <string_view>

#include <korvint/output_file.h>
#include <korvint/platform.h>

#include "job.h"
#include "json_report.h"
#include "options.h"
#include "shown_name.h"

namespace korvint {

class StatusLine;

class Reporter {
public:
    Reporter(const Options& options, std::FILE* out, std::FILE* err, StatusLine* status);
    ~Reporter();
    Reporter(const Reporter&) = delete;
    Reporter& operator=(const Reporter&) = delete;

    // The --failed file is written to a temporary file beside it and put in
    // place when the run ends, so that a list read from it (or from standard
    // input redirected from it) is read whole. Making the temporary file
    // proves early that FILE's directory takes a new file. A FILE that is
    // this run's stdout or stderr gets the names through that stream, among
    // its other lines: replacing it would lose them.
    bool open_failed_file();

    // The run has ended: the --failed file goes in place.
    void close_failed_file();

    // What putting a file in place left undone: an older file at a hidden
    // name, or a directory not flushed. The file itself is in place.
    void report_placing_leftovers(const std::string& name, const OutputFile::Placed& c);

    // Before the first image: an output directory that is missing is said
    // once, not once for each image. Without --check nothing could be
    // written, so the run does not start (false).
    bool output_dir_ready();

    // Stdout that cannot take a line ends the run: the lines are the record
    // of what was written.
    bool stdout_failed() const;
    // The exit status so far: 1 after any failure, of an image or not.
    int status() const;

    // An image's lines, its JSON object, its counts and the --failed file;
    // a Ready output is put in place first (and reported as not written
    // when that fails).
    void report(const Job& job, JobResult& result);

    // The list could not be read to its end.
    void list_read_error(int err);

    // The closing line (or object, or the status line's last state).
    void summary();

private:
    // An image's lines and counts, by outcome.
    bool say(const Job& job, const outcome::Checked& checked);
    bool say(const Job& job, const outcome::Rejected& rejected);
    bool say(const Job& job, const outcome::NotWritten& failed);
    bool say(const Job&, const outcome::UpToDate&);
    bool say(const Job&, const outcome::Ready&);  // placed first
    bool say(const Job&, const outcome::Cancelled&);
    bool say(const Job&, const outcome::OutOfMemory&);

    // Puts a sealed output in place.
    void place(const Job& job, JobResult& result, outcome::Ready& ready);

    // After an image's lines: its JSON object and the status line's counts.
    void reported(const Job& job, const JobResult& result);

    const char* json_status(const JobResult& result) const;

    static std::string explanation(const Job& job, const outcome::Rejected& rejected);

    Tally tally() const;

    // A name (or a line that may hold one) as this stream shows it:
    // escaped on a terminal, byte for byte elsewhere.
    ShownName on_out(std::string_view text) const { return shown_name(text, out_is_terminal_); }
    ShownName on_err(std::string_view text) const { return shown_name(text, err_is_terminal_); }

    void print_out(const std::string& line) { print_out({line}); }
    // Whole lines in pieces, joined as they are written.
    void print_out(std::initializer_list<std::string_view> pieces);

    // A line on stderr, above the status line when there is one. A pipe
    // without a reader ends the run as it would where SIGPIPE is not
    // blocked.
    void err_line(const std::string& line);

    // A line in pieces, a name among them written as it is, never copied:
    // names may be long.
    void err_text(std::initializer_list<std::string_view> pieces);

    bool cannot_create(int err);

    void failed_file_error(int err);

    void record_failure(const Job& job);

    const Options& options_;
    std::FILE* out_;
    std::FILE* err_;
    // Decided once for the run: whether names are shown escaped.
    const bool out_is_terminal_;
    const bool err_is_terminal_;
    StatusLine* status_;
    OutputFile failed_file_;  // the temporary --failed file, until the end
    platform::FileHandle failed_fd_ = platform::kNoFile;  // where failures are written
    std::FILE* failed_stream_ = nullptr;  // or out_ or err_, when FILE is that stream's file
    std::string missing_dir_reason_;  // the output directory is missing: why
    std::uint64_t bytes_ = 0;         // written so far
    const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
    bool failed_broken_ = false;
    bool stdout_failed_ = false;
    bool trouble_ = false;  // a failure that belongs to no image
    std::size_t failures_ = 0;
    std::size_t succeeded_ = 0, rejected_ = 0, not_written_ = 0, up_to_date_ = 0, through_libtiff_ = 0;
};

}  // namespace korvint
