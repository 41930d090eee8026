// The run's two streams and the status line between them: every line the
// user sees goes through here, whole, flushed as it is written. Workers
// never write; the reporter hands the console its lines.
//
// A line is a platform::ReportSection: a signal ends the run between two
// whole lines. A pipe without a reader ends the run as it would where
// SIGPIPE is not blocked. Failures come back as error codes, never through
// errno.
#pragma once

#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <memory>
#include <string_view>

#include "plan.h"
#include "shown_name.h"

namespace korvint {

class StatusLine;

class Console {
public:
    // With the status line drawn on err when the plan wants one.
    Console(const RunPlan& plan, std::FILE* out, std::FILE* err);
    ~Console();
    Console(const Console&) = delete;
    Console& operator=(const Console&) = delete;

    // A name (or a line that may hold one) as this stream shows it:
    // escaped on a terminal, byte for byte elsewhere. Decided once per run.
    ShownName on_out(std::string_view text) const { return shown_name(text, out_is_terminal_); }
    ShownName on_err(std::string_view text) const { return shown_name(text, err_is_terminal_); }

    // Whole lines in pieces, joined as they are written, on stdout and
    // flushed: 0, or the error. Stdout that cannot take a line has failed
    // for the rest of the run (the lines are the record of what was
    // written): that is said on stderr once, and nothing more goes there.
    int out(std::initializer_list<std::string_view> pieces);
    bool stdout_failed() const { return out_error_ != 0; }

    // Whole lines on stderr, above the status line when there is one: 0,
    // or the error. A short text goes in one write, so that it is not torn
    // by another process's lines on the same stderr; a longer one (a name
    // too long to open) piece by piece, not copied.
    int err(std::initializer_list<std::string_view> pieces);

    // The status line's counts after another image (nothing without one).
    void counts(const Tally& tally, std::uint64_t bytes);
    // The run's last counts: the status line becomes the closing line.
    // False when there is no status line, and the closing line is the
    // caller's.
    bool finish(const Tally& tally, std::uint64_t bytes);

    // Which stream a --failed FILE may be, and whether a status line is drawn.
    std::FILE* out_stream() const { return out_; }
    std::FILE* err_stream() const { return err_; }
    bool has_status_line() const { return status_ != nullptr; }
    // A person reads stderr: lines that help only there (the way forward
    // where the run stops) are shown, never in pipes and files.
    bool err_is_terminal() const { return err_is_terminal_; }

private:
    std::FILE* out_;
    std::FILE* err_;
    std::unique_ptr<StatusLine> status_;
    const bool out_is_terminal_;
    const bool err_is_terminal_;
    int out_error_ = 0;  // stdout failed: why
};

}  // namespace korvint
