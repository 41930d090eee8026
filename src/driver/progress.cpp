#include "progress.h"


#include <cerrno>
#include <new>
#include <system_error>
#include <utility>
#include <vector>

#include <korvint/platform.h>

#include "name_list.h"
#include "paths.h"

namespace korvint {

namespace {

using Clock = std::chrono::steady_clock;

// Names that a run with this plan converts, dealt as the batch deals them.
// Stops early (with -1) once *stop is set; -1 too when memory runs out, as
// the total is only a help.
long long count_names(const RunPlan& plan, NameList& list, const std::atomic<bool>& stop) noexcept {
    try {
        long long total = 0;
        NameDeal deal = plan.deal();
        std::string name;
        for (;;) {
            if (stop.load(std::memory_order_relaxed)) return -1;
            NameList::Next next = list.next(name, deal.needs_names());
            if (next == NameList::Next::read_error) return -1;
            if (next == NameList::Next::end) return total;
            if (deal.needs_names() && !deal.takes(name, plan.output_of(name, too_long_to_open(name)))) continue;
            ++total;
        }
    } catch (const std::bad_alloc&) {
        return -1;
    }
}

std::string clock_text(double seconds) {
    long s = static_cast<long>(seconds);
    char buf[32];
    if (s >= 3600) std::snprintf(buf, sizeof buf, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
    else std::snprintf(buf, sizeof buf, "%ld:%02ld", s / 60, s % 60);
    return buf;
}

std::string rate_text(double per_second) {
    char buf[32];
    std::snprintf(buf, sizeof buf, per_second < 10 ? "%.1f" : "%.0f", per_second);
    return buf;
}

std::size_t done_of(const Tally& t) { return t.succeeded + t.rejected + t.not_written + t.up_to_date; }
// The images this run read, for the rate: those up to date took no time.
std::size_t read_of(const Tally& t) { return t.succeeded + t.rejected + t.not_written; }

std::string counts_text(const Tally& t, const RunPlan& plan) {
    std::string s;
    if (t.rejected != 0) s += "  " + std::to_string(t.rejected) + " rejected";
    if (t.not_written != 0) s += "  " + std::to_string(t.not_written) + " " + plan.not_written_word();
    if (t.up_to_date != 0) s += "  " + std::to_string(t.up_to_date) + " up to date";
    return s;
}

// A failed write's error; never 0, so that a failure is never taken for success.
int error_now() { return errno != 0 ? errno : EIO; }

// The terminal the status line is on, for the signal handlers; -1 when none.
std::atomic<platform::FileHandle> g_status_fd{platform::kNoFile};

}  // namespace

void clear_status_line_for_signal() noexcept {
    const platform::FileHandle fd = g_status_fd.load();
    if (fd != platform::kNoFile) {
        // Never waits: a terminal stopped by XOFF must not hold off the end.
        platform::write_if_ready(fd, "\r\033[K", 4);
    }
}

StatusLine::StatusLine(const RunPlan& plan, std::FILE* out, std::FILE* err)
    : plan_(plan), out_(out), err_(err), out_is_terminal_(platform::is_terminal(out)) {
    const Options& options = plan.options;
    if (options.images) {
        NameList names;
        names.use_names(options.image_names);
        total_ = count_names(plan, names, counting_stop_);
    } else if (const platform::FileStatus st = options.list != "-" ? platform::status_of(options.list.c_str())
                                                                   : platform::FileStatus{};
               st.kind == platform::FileKind::regular) {
        // A second reading of the file. A list of up to a MiB (tens of
        // thousands of names) is counted at once, in a millisecond or so;
        // a longer one beside the run, whose total appears when known.
        // Without the memory or a thread to count it, the total stays unknown.
        auto count = [this] {
            try {
                NameList names;
                if (names.open(plan_.options.list, NameList::split_of(plan_.options.null_names, plan_.options.lines)))
                    total_ = count_names(plan_, names, counting_stop_);
            } catch (const std::bad_alloc&) {
            }
        };
        if (st.size <= (1 << 20)) {
            count();
        } else {
            try {
                counter_ = platform::Thread(count);
            } catch (const std::system_error&) {
            } catch (const std::bad_alloc&) {
            }
        }
    }
    g_status_fd = platform::handle_of(err_);
    // Shown at once, so that a long first image does not leave the
    // terminal silent. Without a thread for the ticks it is drawn after
    // each image instead.
    try {
        platform::ReportSection section;
        Locked lock(*this);
        draw_locked();
    } catch (const std::bad_alloc&) {
    }
    try {
        ticker_ = platform::Thread([this] { tick(); });
    } catch (const std::system_error&) {
    } catch (const std::bad_alloc&) {
    }
}

StatusLine::~StatusLine() {
    g_status_fd = platform::kNoFile;
    counting_stop_ = true;
    {
        // A run that ends without its closing line (memory ran out) leaves
        // no status line behind either.
        platform::ReportSection section;
        Locked lock(*this);
        clear_locked();
        stopping_ = true;
        stop_.notify_all();
    }
    if (ticker_.joinable()) ticker_.join();
    if (counter_.joinable()) counter_.join();
}

void StatusLine::tick() {
    // At most ten redraws a second; the text changes at least each second
    // (the elapsed time), and is written only when it did. Each drawing is
    // a report section, opened before the lock as every section is.
    for (;;) {
        {
            std::unique_lock lock(mutex_);
            if (stop_.wait_for(lock, std::chrono::milliseconds(100), [&] { return stopping_; })) return;
        }
        platform::ReportSection section;
        Locked lock(*this);
        try {
            draw_locked();
        } catch (const std::bad_alloc&) {
            // Drawn again at the next tick.
        }
    }
}

// 1204 as "1,204".
static std::string grouped(std::size_t n) {
    std::string digits = std::to_string(n), s;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        if (i != 0 && (digits.size() - i) % 3 == 0) s += ',';
        s += digits[i];
    }
    return s;
}

std::string StatusLine::status_text_locked(unsigned columns) const {
    if (plan_.options.watch) {
        // "watching 2 folders: 1,204 converted, 3 rejected, last 0:02 ago"
        const std::size_t folders = plan_.options.watch_dirs.size();
        std::string s = "watching " + std::to_string(folders) + (folders == 1 ? " folder: " : " folders: ");
        s.append(grouped(tally_.succeeded)).append(" converted");
        if (tally_.rejected != 0) s.append(", ").append(grouped(tally_.rejected)).append(" rejected");
        if (tally_.not_written != 0)
            s.append(", ").append(grouped(tally_.not_written)).append(" ").append(plan_.not_written_word());
        if (last_done_)
            s.append(", last ")
                .append(clock_text(std::chrono::duration<double>(Clock::now() - *last_done_).count()))
                .append(" ago");
        if (columns > 1 && s.size() >= columns) s.resize(columns - 1u);
        return s;
    }
    const double elapsed = std::chrono::duration<double>(Clock::now() - start_).count();
    const std::size_t done = done_of(tally_);
    const long long total = total_.load();
    // The pieces in their order on the line. Where the terminal is too
    // narrow for all of them, the least useful go first: MB/s, img/s, the
    // elapsed time, the ETA, the percent. The counts (done of total, and
    // every failure) always stay.
    struct Piece {
        std::string text;
        int drop;  // the order in which it gives way; 0: never
    };
    std::vector<Piece> pieces;
    char buf[64];
    if (total >= 0) {
        const int width = static_cast<int>(std::to_string(total).size());
        std::snprintf(buf, sizeof buf, "[%*zu/%lld]", width, done, total);
        pieces.push_back({buf, 0});
        std::snprintf(buf, sizeof buf, " %3lld%%", total == 0 ? 100LL : static_cast<long long>(done) * 100 / total);
        pieces.push_back({buf, 5});
    } else {
        std::snprintf(buf, sizeof buf, "[%zu]", done);
        pieces.push_back({buf, 0});
    }
    const double rate = elapsed > 0 ? static_cast<double>(read_of(tally_)) / elapsed : 0;
    pieces.push_back({"  " + rate_text(rate) + " img/s", 2});
    if (!plan_.options.check)
        pieces.push_back({"  " + rate_text(static_cast<double>(bytes_) / 1e6 / std::max(elapsed, 1e-9)) + " MB/s", 1});
    pieces.push_back({"  " + clock_text(elapsed), 3});
    if (total >= 0) {
        const long long left = total - static_cast<long long>(done);
        pieces.push_back({" ETA " + (read_of(tally_) == 0 || rate <= 0
                                         ? std::string("-:--")
                                         : clock_text(static_cast<double>(std::max(left, 0LL)) / rate)),
                          4});
    }
    pieces.push_back({counts_text(tally_, plan_), 0});

    // A line wider than the terminal would wrap, and the carriage return
    // would then redraw only its last part.
    std::size_t size = 0;
    for (const Piece& p : pieces) size += p.text.size();
    for (int drop = 1; columns > 1 && size >= columns && drop <= 5; ++drop) {
        for (Piece& p : pieces) {
            if (p.drop != drop) continue;
            size -= p.text.size();
            p.text.clear();
        }
    }
    std::string s;
    s.reserve(size);
    for (const Piece& p : pieces) s += p.text;
    // The counts alone still too wide: their end is cut.
    if (columns > 1 && s.size() >= columns) s.resize(columns - 1u);
    return s;
}

std::string StatusLine::fitted_locked() {
    // The counts change with every image; the text is made anew at most ten
    // times a second, and drawn again as it was in between.
    const auto now = Clock::now();
    if (!last_drawn_.empty() && now - drawn_at_ < std::chrono::milliseconds(100)) return last_drawn_;
    drawn_at_ = now;
    return status_text_locked(platform::terminal_columns(err_));
}

void StatusLine::draw_locked() {
    if (stopping_) return;
    std::string text = fitted_locked();
    if (shown_ && text == last_drawn_) return;
    put_locked("\r" + text + "\033[K");
    last_drawn_ = std::move(text);
    shown_ = true;
}

void StatusLine::clear_locked() {
    if (!shown_) return;
    put_locked("\r\033[K");
    shown_ = false;
}

// The status line's own writes: a pipe without a reader ends the run as
// any other line's write would, once the lock is given back.
void StatusLine::put_locked(const std::string& text) {
    if ((std::fputs(text.c_str(), err_) == EOF || std::fflush(err_) != 0) && errno == EPIPE) pipe_broken_ = true;
}

StatusLine::Locked::~Locked() {
    const bool broken = std::exchange(line_.pipe_broken_, false);
    lock_.unlock();
    if (broken) platform::end_if_pipe_signal();
}

int StatusLine::print(std::FILE* stream, std::initializer_list<std::string_view> pieces) {
    platform::ReportSection section;
    Locked lock(*this);
    std::size_t size = 0;
    for (std::string_view piece : pieces) size += piece.size();
    // A name too long to open makes the text at least this long.
    const bool joined = size < platform::max_path();
    auto write_pieces = [&] {
        if (joined) {
            std::string all;
            all.reserve(size);
            for (std::string_view piece : pieces) all += piece;
            return std::fwrite(all.data(), 1, all.size(), stream) == all.size();
        }
        bool written = true;
        for (std::string_view piece : pieces)
            if (std::fwrite(piece.data(), 1, piece.size(), stream) != piece.size()) written = false;
        return written;
    };
    bool ok;
    int err = 0;
    if (stream == err_ && shown_ && !stopping_) {
        // Cleared, printed and drawn again, in one write when joined.
        std::string status = fitted_locked();
        if (joined) {
            std::string all = "\r\033[K";
            all.reserve(size + status.size() + 8);
            for (std::string_view piece : pieces) all += piece;
            all += "\r" + status + "\033[K";
            ok = std::fputs(all.c_str(), err_) != EOF;
        } else {
            ok = std::fputs("\r\033[K", err_) != EOF;
            ok = write_pieces() && ok;
            ok = std::fputs(("\r" + status + "\033[K").c_str(), err_) != EOF && ok;
        }
        ok = std::fflush(err_) == 0 && ok && !std::ferror(err_);
        if (!ok) err = error_now();
        last_drawn_ = std::move(status);
        return err;
    }
    // Lines to a stdout that is no terminal cannot tear the status line.
    const bool clears = shown_ && (stream == err_ || out_is_terminal_);
    if (clears) clear_locked();
    ok = write_pieces();
    ok = std::fflush(stream) == 0 && ok && !std::ferror(stream);
    if (!ok) err = error_now();
    if (clears) draw_locked();
    return err;
}

void StatusLine::update(const Tally& tally, std::uint64_t bytes) {
    platform::ReportSection section;
    Locked lock(*this);
    if (done_of(tally) != done_of(tally_)) last_done_ = Clock::now();
    tally_ = tally;
    bytes_ = bytes;
    if (!ticker_.joinable()) draw_locked();
}

void StatusLine::finish(const Tally& tally, std::uint64_t bytes) {
    platform::ReportSection section;
    Locked lock(*this);
    g_status_fd = platform::kNoFile;
    tally_ = tally;
    bytes_ = bytes;
    clear_locked();
    stopping_ = true;
    stop_.notify_all();
    const double elapsed = std::chrono::duration<double>(Clock::now() - start_).count();
    const std::size_t read = read_of(tally_);
    // The rate is of the images read; a run that read none (all up to
    // date) has none to give.
    std::string timing = " in " + clock_text(elapsed);
    if (read != 0) {
        timing += " (" + rate_text(elapsed > 0 ? static_cast<double>(read) / elapsed : 0) + " img/s";
        if (!plan_.options.check)
            timing += ", " + rate_text(static_cast<double>(bytes_) / 1e6 / std::max(elapsed, 1e-9)) + " MB/s";
        timing += ")";
    }
    const std::string line = summary_text(tally_, plan_, timing);
    put_locked(line + "\n");
}

}  // namespace korvint
