// The live status line on a terminal: images done of the total, rate,
// elapsed time and ETA, redrawn in place; every other line is printed
// above it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <algorithm>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <korvint/platform.h>

#include "plan.h"

namespace korvint {

// Erases the status line, if one is shown, from a signal handler (only
// poll(2) and write(2)), so that a run ended by Ctrl-C leaves a clean line
// behind; given up at once when the terminal cannot take it (stopped by
// XOFF), so that it never holds off the end.
void clear_status_line_for_signal() noexcept;

class StatusLine {
    using Clock = std::chrono::steady_clock;

public:
    // Draws on err; lines printed to out are cleared around only when out
    // is a terminal too (elsewhere they cannot tear the line).
    // A list in a regular file is counted before the run, or beside it for
    // a list of more than a MiB, by a reading of its own dealt as plan deals.
    StatusLine(const RunPlan& plan, std::FILE* out, std::FILE* err);
    ~StatusLine();
    StatusLine(const StatusLine&) = delete;
    StatusLine& operator=(const StatusLine&) = delete;

    // Prints text (whole lines, given in pieces) on stream above the status
    // line and flushes it: 0, or the error when the stream failed.
    // The pieces are joined into one write when they are short; a longer
    // text (a name too long to open) is written piece by piece, not copied.
    int print(std::FILE* stream, std::initializer_list<std::string_view> pieces);
    // The counts after another image.
    void update(const Tally& tally, std::uint64_t bytes);
    // The status line becomes the closing line (the summary with the time
    // and rate); nothing is drawn after it.
    void finish(const Tally& tally, std::uint64_t bytes);

private:
    // The lock, and after it is given back the end of the run when a write
    // under it met a pipe without a reader: not before, as a thread waiting
    // for the lock may be in a report section, which the end waits for.
    class Locked {
    public:
        explicit Locked(StatusLine& line) : line_(line), lock_(line.mutex_) {}
        ~Locked();
        Locked(const Locked&) = delete;
        Locked& operator=(const Locked&) = delete;

    private:
        StatusLine& line_;
        std::unique_lock<std::mutex> lock_;
    };

    void tick();
    void draw_locked();
    std::string fitted_locked();
    void clear_locked();
    void put_locked(const std::string& text);
    // The status line's text, fitted to columns (0: unknown).
    std::string status_text_locked(unsigned columns) const;

    const RunPlan& plan_;
    std::FILE* out_;
    std::FILE* err_;
    bool out_is_terminal_ = false;
    const Clock::time_point start_ = Clock::now();

    std::mutex mutex_;  // everything below
    std::condition_variable stop_;
    bool stopping_ = false;
    bool shown_ = false;  // the line is on the screen
    bool pipe_broken_ = false;  // a write met a pipe without a reader
    Tally tally_;
    std::uint64_t bytes_ = 0;
    // A watch's line: when the last image was done (none yet: the start).
    std::optional<Clock::time_point> last_done_;
    std::string last_drawn_;
    Clock::time_point drawn_at_{};

    // The names of a regular-file list, counted ahead on a thread of their
    // own; unknown (-1) for a pipe or standard input.
    std::atomic<long long> total_{-1};
    std::atomic<bool> counting_stop_{false};
    platform::Thread counter_;
    platform::Thread ticker_;
};

}  // namespace korvint
