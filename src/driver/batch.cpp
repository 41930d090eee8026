#include "batch.h"

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "convert.h"
#include "explain.h"
#include "json_report.h"
#include "name_list.h"
#include "paths.h"
#include "progress.h"

namespace korvint {

namespace {

// Everything the user sees, in list order: progress lines, reader lines,
// libtiff's lines, the --failed file and the summary.
class Reporter {
public:
    Reporter(const Options& options, std::FILE* out, std::FILE* err, StatusLine* status)
        : options_(options), out_(out), err_(err), status_(status) {}
    ~Reporter() {
        if (failed_ != nullptr) std::fclose(failed_);
    }
    Reporter(const Reporter&) = delete;
    Reporter& operator=(const Reporter&) = delete;

    bool open_failed_file() {
        if (!options_.failed_file) return true;
        failed_ = std::fopen(options_.failed_file->c_str(), "w");
        if (failed_ != nullptr) return true;
        say("korvint: %s: cannot create (%s)\n", options_.failed_file->c_str(), std::strerror(errno));
        return false;
    }

    // Before the first image: an output directory that is missing is said
    // once, not once for each image. Without --check nothing could be
    // written, so the run does not start (false).
    bool output_dir_ready() {
        if (options_.make_dirs || options_.output_prefix == "/") return true;
        std::string dir = options_.output_prefix.substr(0, options_.output_prefix.size() - 1);
        struct stat st {};
        if (::stat(dir.c_str(), &st) == 0 || (errno != ENOENT && errno != ENOTDIR)) return true;
        const int err = errno;
        say("korvint: %s: %s%s\n", dir.c_str(), std::strerror(err), err == ENOENT ? " (create it, or use --mkdir)" : "");
        trouble_ = true;
        missing_dir_reason_ = std::strerror(err);
        return options_.check;
    }

    // Stdout that cannot take a line ends the run: the lines are the record
    // of what was written.
    bool stdout_failed() const { return stdout_failed_; }
    int status() const { return failures_ == 0 && !trouble_ ? 0 : 1; }

    void report(const Job& job, JobResult& result) {
        using Outcome = JobResult::Outcome;
        switch (result.outcome) {
            case Outcome::ready: commit(job, result); return;  // reports through here again if it fails
            case Outcome::checked: {
                std::string line = job.name + " : ok " + std::to_string(result.width) + " x " +
                                   std::to_string(result.height) + ", " + std::to_string(result.bits) + " bits, " +
                                   compression_name(result.compression);
                if (!result.via.empty()) line += " (through libtiff: " + result.via + ")";
                if (!options_.json) print_out(line + "\n");
                ++succeeded_;
                if (!result.via.empty()) ++through_libtiff_;
                break;
            }
            case Outcome::rejected:
                say("%s : %s\n", job.name.c_str(), result.message.c_str());
                if (options_.check && !result.detail.empty())
                    say("korvint: %s: %s\n", job.name.c_str(), result.detail.c_str());
                else if (options_.keep_going && !options_.check)
                    say("korvint: %s: %s\n", job.name.c_str(), explanation(job, result).c_str());
                ++rejected_;
                record_failure(job);
                break;
            case Outcome::not_written:
                // Under --check, a missing output directory was said once.
                if (!(options_.check && !missing_dir_reason_.empty() && result.reason == missing_dir_reason_)) {
                    say("%s", result.diagnostics.text().c_str());
                    say("korvint: %s: %s%s%s%s\n", job.output.c_str(), options_.check ? "not writable" : "not written",
                        result.reason.empty() ? "" : " (", result.reason.c_str(), result.reason.empty() ? "" : ")");
                }
                ++not_written_;
                record_failure(job);
                break;
            case Outcome::up_to_date: ++up_to_date_; break;
            case Outcome::cancelled: return;
        }
        reported(job, result);
    }

    void list_read_error(int err) {
        say("korvint: %s: read error (%s)\n", options_.list.c_str(), std::strerror(err));
        trouble_ = true;
    }

    void summary() {
        if (options_.json) {
            const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
            print_out(json_summary(tally(), options_.check, seconds, status()) + "\n");
        }
        if (status_ != nullptr) {
            status_->finish(tally(), bytes_);
            return;
        }
        if (!options_.keep_going && !options_.check) return;
        std::string line = "korvint: " + std::to_string(succeeded_) + (options_.check ? " ok" : " converted");
        if (options_.lenient) line += " (" + std::to_string(through_libtiff_) + " through libtiff)";
        line += ", " + std::to_string(rejected_) + " rejected, " + std::to_string(not_written_) +
                           (options_.check ? " not writable" : " not written");
        if (options_.update) line += ", " + std::to_string(up_to_date_) + " up to date";
        std::fprintf(err_, "%s\n", line.c_str());
    }

private:
    void commit(const Job& job, JobResult& result) {
        OutputFile::Commit c = result.file.commit(options_.sync);
        if (!c.placed) {
            result.outcome = JobResult::Outcome::not_written;
            result.bytes_written = 0;
            result.reason = std::strerror(c.error);
            if (c.step == OutputFile::Commit::Step::rename)
                result.diagnostics.add("TIFFOpen", job.output + ": Cannot open");
            report(job, result);
            return;
        }
        ++succeeded_;
        if (!result.via.empty()) ++through_libtiff_;
        if (!c.leftover.empty()) {
            say("korvint: %s: the older output could not be removed from %s (%s)\n", job.output.c_str(),
                c.leftover.c_str(), std::strerror(c.error));
            trouble_ = true;
        }
        if (!c.unsynced_dir.empty()) {
            say("korvint: %s: directory not flushed to stable storage (%s)\n", c.unsynced_dir.c_str(),
                std::strerror(c.error));
            trouble_ = true;
        }
        bytes_ += result.bytes_written;
        if (!options_.json) print_out(job.name + " -> " + job.output + " \n");
        reported(job, result);
    }

    // After an image's lines: its JSON object and the status line's counts.
    void reported(const Job& job, const JobResult& result) {
        if (options_.json) {
            print_out(json_image(job, result, json_status(result.outcome),
                                 result.outcome == JobResult::Outcome::rejected ? explanation(job, result) : "") +
                      "\n");
        }
        if (status_ != nullptr) status_->update(tally(), bytes_);
    }

    const char* json_status(JobResult::Outcome outcome) const {
        using Outcome = JobResult::Outcome;
        switch (outcome) {
            case Outcome::ready: return "converted";
            case Outcome::checked: return "ok";
            case Outcome::rejected: return "rejected";
            case Outcome::not_written: return options_.check ? "not_writable" : "not_written";
            case Outcome::up_to_date: return "up_to_date";
            case Outcome::cancelled: break;
        }
        return "cancelled";
    }

    static std::string explanation(const Job& job, const JobResult& result) {
        return explain_rejection(job.name, result.message, result.detail);
    }

    Tally tally() const { return Tally{succeeded_, rejected_, not_written_, up_to_date_, through_libtiff_}; }

    // A line on stderr, above the status line when there is one.
    __attribute__((format(printf, 2, 3))) void say(const char* format, ...) {
        va_list args;
        va_start(args, format);
        if (status_ == nullptr) {
            std::vfprintf(err_, format, args);
        } else {
            char small[512];
            va_list again;
            va_copy(again, args);
            int n = std::vsnprintf(small, sizeof small, format, args);
            std::string text;
            if (n >= 0 && static_cast<std::size_t>(n) < sizeof small) {
                text = small;
            } else if (n > 0) {
                text.resize(static_cast<std::size_t>(n) + 1);
                std::vsnprintf(text.data(), text.size(), format, again);
                text.pop_back();
            }
            va_end(again);
            status_->print(err_, text);
        }
        va_end(args);
    }

    void print_out(const std::string& line) {
        if (stdout_failed_) return;
        bool ok;
        if (status_ != nullptr) {
            ok = status_->print(out_, line);
        } else {
            std::fputs(line.c_str(), out_);
            ok = std::fflush(out_) == 0 && !std::ferror(out_);
        }
        if (!ok) {
            stdout_failed_ = true;
            trouble_ = true;
            say("korvint: standard output: %s\n", std::strerror(errno));
        }
    }

    void record_failure(const Job& job) {
        ++failures_;
        if (failed_ == nullptr) return;
        std::fputs(job.name.c_str(), failed_);
        std::fputc(options_.null_names ? '\0' : '\n', failed_);
        if (std::fflush(failed_) != 0 && !failed_broken_) {
            failed_broken_ = true;
            trouble_ = true;
            say("korvint: %s: %s\n", options_.failed_file->c_str(), std::strerror(errno));
        }
    }

    const Options& options_;
    std::FILE* out_;
    std::FILE* err_;
    StatusLine* status_;
    std::FILE* failed_ = nullptr;
    std::string missing_dir_reason_;  // the output directory is missing: why
    std::uint64_t bytes_ = 0;         // written so far
    const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
    bool failed_broken_ = false;
    bool stdout_failed_ = false;
    bool trouble_ = false;  // a failure that belongs to no image
    std::size_t failures_ = 0;
    std::size_t succeeded_ = 0, rejected_ = 0, not_written_ = 0, up_to_date_ = 0, through_libtiff_ = 0;
};

// One listed name on its way through the batch.
struct Slot {
    Job job;
    // An earlier slot whose output this one must see in place (or see
    // fail) before it reads: its input is that output, or with --update
    // both write the same output.
    std::shared_ptr<Slot> after;
    bool done = false;     // converted (or given up)
    bool settled = false;  // reported, and put in place if it was written
    JobResult result;
};

// Every worker takes the next name from the list, converts it, and then
// reports every image that is ready in list order, its own included, unless
// another worker is doing that already. No thread exists only to report, so
// an image's report costs no hand-over between threads.
class Batch {
public:
    Batch(const Options& options, NameList& list, Reporter& reporter)
        : options_(options), list_(list), reporter_(reporter) {}

    void run() {
        // Images converted ahead wait in list order for their turn; a few
        // per worker keep every worker busy while a slow one finishes.
        limit_ = options_.jobs == 1 ? 1 : 2 * std::size_t{options_.jobs};
        std::vector<std::thread> others;
        for (unsigned i = 1; i < options_.jobs; ++i) others.emplace_back([this] { work(); });
        work();
        for (std::thread& t : others) t.join();
        if (list_error_ != 0 && !stopping_) reporter_.list_read_error(list_error_);
    }

private:
    void work() {
        // One image at a time needs no budget: nothing runs beside it.
        Converter converter(options_, options_.jobs > 1 ? &cores_ : nullptr);
        for (;;) {
            std::shared_ptr<Slot> slot = take();
            if (!slot) return;
            if (slot->after) {
                std::unique_lock lock(mutex_);
                changed_.wait(lock, [&] { return slot->after->settled || stopping_; });
                slot->after.reset();
            }
            JobResult result;
            if (!cancel_.load()) {
                const auto started = std::chrono::steady_clock::now();
                cores_.take();
                result = converter.convert(slot->job, &cancel_);
                cores_.give_back();
                result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
            }
            finish(*slot, std::move(result));
        }
    }

    // The next name's slot, in the window; null when there is none or the
    // run is stopping.
    std::shared_ptr<Slot> take() {
        {
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [&] { return stopping_ || list_done_ || window_.size() < limit_; });
            if (stopping_ || list_done_) return nullptr;
        }
        // One reader of the list at a time; it may wait for a pipe while the
        // others go on. Slots join the window in list order.
        std::lock_guard list_lock(list_mutex_);
        std::shared_ptr<Slot> slot = next_slot();
        std::lock_guard lock(mutex_);
        if (!slot) {
            list_done_ = true;
            changed_.notify_all();
            return nullptr;
        }
        if (stopping_) return nullptr;
        link_dependency(*slot);
        window_.push_back(slot);
        return slot;
    }

    // Called with the list lock held.
    std::shared_ptr<Slot> next_slot() {
        if (list_done_) return nullptr;
        std::string name;
        for (;;) {
            NameList::Next next = list_.next(name);
            if (next != NameList::Next::name) {
                if (next == NameList::Next::read_error) list_error_ = list_.error();
                return nullptr;
            }
            if (next_index_ == 0 && !output_dir_checked_) {
                output_dir_checked_ = true;
                if (!reporter_.output_dir_ready()) return nullptr;
            }
            std::string output = options_.output_prefix + name;
            if (options_.part) {
                // Parts are dealt by output, in order of first appearance, so
                // that parts never write the same file.
                auto [it, fresh] = part_index_.try_emplace(output, part_index_.size());
                if (it->second % options_.part->count != options_.part->index) continue;
            }
            auto slot = std::make_shared<Slot>();
            slot->job.index = next_index_++;
            slot->job.name = std::move(name);
            slot->job.output = std::move(output);
            slot->job.input = input_entries(slot->job.name);
            slot->job.output_entry = entry_of(slot->job.output, false);
            return slot;
        }
    }

    // Called with the lock held, before slot joins the window.
    void link_dependency(Slot& slot) {
        if (options_.jobs <= 1) return;
        for (auto it = window_.rbegin(); it != window_.rend(); ++it) {
            const EntryKey& written = (*it)->job.output_entry;
            if (written == slot.job.input.read || (options_.update && written == slot.job.output_entry)) {
                slot.after = *it;
                return;
            }
        }
    }

    // The slot is converted: report it and every ready slot after it, in
    // list order, unless another worker is reporting already (it will come
    // to this one).
    void finish(Slot& slot, JobResult result) {
        std::unique_lock lock(mutex_);
        slot.result = std::move(result);
        slot.done = true;
        if (reporting_) return;
        reporting_ = true;
        while (!stopping_ && !window_.empty() && window_.front()->done) {
            std::shared_ptr<Slot> front = window_.front();
            lock.unlock();
            const bool reader_stop =
                front->result.outcome == JobResult::Outcome::rejected && !options_.keep_going && !options_.check;
            reporter_.report(front->job, front->result);
            lock.lock();
            front->settled = true;
            window_.pop_front();
            if (reader_stop || reporter_.stdout_failed()) {
                // The slots converted ahead go with their temporary files.
                stopping_ = true;
                cancel_.store(true);
                window_.clear();
            }
            changed_.notify_all();
        }
        reporting_ = false;
    }

    const Options& options_;
    NameList& list_;
    Reporter& reporter_;
    std::size_t limit_ = 1;
    CoreBudget cores_{static_cast<int>(options_.jobs)};
    std::atomic<bool> cancel_{false};

    std::mutex mutex_;  // everything below but the list's own
    std::condition_variable changed_;
    std::deque<std::shared_ptr<Slot>> window_;  // listed, not yet settled, in list order
    bool reporting_ = false;
    bool stopping_ = false;
    bool list_done_ = false;

    std::mutex list_mutex_;  // the list and what is read from it
    int list_error_ = 0;
    std::size_t next_index_ = 0;
    bool output_dir_checked_ = false;
    std::unordered_map<std::string, std::size_t> part_index_;
};

}  // namespace

int run_batch(const Options& options, NameList& list, std::FILE* out, std::FILE* err) {
    std::unique_ptr<StatusLine> status;
    if (status_line_wanted(options, err)) status = std::make_unique<StatusLine>(options, out, err);
    Reporter reporter(options, out, err, status.get());
    if (!reporter.open_failed_file()) return 1;
    Batch batch(options, list, reporter);
    batch.run();
    reporter.summary();
    return reporter.status();
}

}  // namespace korvint
