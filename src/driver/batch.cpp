#include "batch.h"

#include <korvint/output_file.h>
#include <korvint/platform.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "convert.h"
#include "job.h"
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
        // A temporary --failed file closes with its OutputFile.
        if (failed_fd_ != platform::kNoFile && !failed_file_.is_pending()) platform::close_file(failed_fd_);
    }
    Reporter(const Reporter&) = delete;
    Reporter& operator=(const Reporter&) = delete;

    // The --failed file is written to a temporary file beside it and put in
    // place when the run ends, so that a list read from it (or from standard
    // input redirected from it) is read whole. Making the temporary file
    // proves early that FILE's directory takes a new file.
    bool open_failed_file() {
        if (!options_.failed_file) return true;
        const std::string& name = *options_.failed_file;
        const platform::FileStatus st = platform::status_of(name.c_str());
        if (st.error == 0 && st.kind != platform::FileKind::regular) {
            if (st.kind == platform::FileKind::directory) return cannot_create(EISDIR);
            // A device or a pipe (/dev/stdout, say) holds nothing to keep:
            // written as the failures come.
            int error = 0;
            failed_fd_ = platform::open_existing_for_writing(name.c_str(), error);
            return failed_fd_ != platform::kNoFile || cannot_create(error);
        }
        // Written through symbolic links, to the file they lead to.
        const std::string target = resolve_links(name);
        if (const int rc = failed_file_.create(target); rc != 0) return cannot_create(rc);
        failed_fd_ = failed_file_.handle();
        return true;
    }

    // The run has ended: the --failed file goes in place.
    void close_failed_file() {
        if (failed_fd_ == platform::kNoFile) return;
        const std::string& name = *options_.failed_file;
        if (!failed_file_.is_pending()) {
            const platform::FileHandle fd = failed_fd_;
            failed_fd_ = platform::kNoFile;
            if (const int rc = platform::close_written(fd); rc != 0) failed_file_error(rc);
            return;
        }
        failed_fd_ = platform::kNoFile;
        if (failed_broken_) {
            failed_file_.discard();  // FILE keeps what it held
            return;
        }
        const OutputFile::Sealed sealed = failed_file_.seal(options_.sync);
        if (!sealed.ok) {
            failed_file_error(sealed.error);
            return;
        }
        OutputFile::Placed c = failed_file_.place(options_.sync);
        if (!c.placed) {
            failed_file_error(c.error);
            return;
        }
        report_placing_leftovers(name, c);
    }

    // What putting a file in place left undone: an older file at a hidden
    // name, or a directory not flushed. The file itself is in place.
    void report_placing_leftovers(const std::string& name, const OutputFile::Placed& c) {
        if (!c.leftover.empty()) {
            err_line("korvint: " + name + ": the older output could not be removed from " + c.leftover + " (" +
                     platform::error_text(c.error) + ")\n");
            trouble_ = true;
        }
        if (!c.unsynced_dir.empty()) {
            err_line("korvint: " + c.unsynced_dir + ": directory not flushed to stable storage (" +
                     platform::error_text(c.error) + ")\n");
            trouble_ = true;
        }
    }

    // Before the first image: an output directory that is missing is said
    // once, not once for each image. Without --check nothing could be
    // written, so the run does not start (false).
    bool output_dir_ready() {
        // A prefix of one separator is the root, which is always there.
        if (options_.make_dirs || options_.output_prefix.size() == 1) return true;
        std::string dir = options_.output_prefix.substr(0, options_.output_prefix.size() - 1);
        const platform::FileStatus st = platform::status_of(dir.c_str());
        if (st.error == 0 || (st.error != ENOENT && st.error != ENOTDIR)) return true;
        const int err = st.error;
        err_line("korvint: " + dir + ": " + platform::error_text(err) + (err == ENOENT ? " (create it, or use --mkdir)" : "") +
                 "\n");
        trouble_ = true;
        missing_dir_reason_ = platform::error_text(err);
        return options_.check;
    }

    // Stdout that cannot take a line ends the run: the lines are the record
    // of what was written.
    bool stdout_failed() const { return stdout_failed_; }
    int status() const { return failures_ == 0 && !trouble_ ? 0 : 1; }

    void report(const Job& job, JobResult& result) {
        if (!result.unsynced_dir.empty()) {
            err_line("korvint: " + result.unsynced_dir + ": directory not flushed to stable storage (" +
                     platform::error_text(result.unsynced_error) + ")\n");
            result.unsynced_dir.clear();
            trouble_ = true;
        }
        if (auto* ready = std::get_if<outcome::Ready>(&result.outcome)) {
            place(job, result, *ready);  // reports through here again if it fails
            return;
        }
        // say() for each outcome: whether the image was counted.
        if (std::visit([&](const auto& what) { return say(job, what); }, result.outcome)) reported(job, result);
    }

    void list_read_error(int err) {
        err_line("korvint: " + options_.list + ": read error (" + platform::error_text(err) + ")\n");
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
        err_line(line + "\n");
    }

private:
    // An image's lines and counts, by outcome.
    bool say(const Job& job, const outcome::Checked& checked) {
        const PictureFacts& p = checked.picture;
        std::string line = job.name + " : ok " + std::to_string(p.width) + " x " + std::to_string(p.height) + ", " +
                           std::to_string(p.bits) + " bits, " + compression_name(p.compression);
        if (!checked.via.empty()) line += " (through libtiff: " + checked.via + ")";
        if (!options_.json) print_out(line + "\n");
        ++succeeded_;
        if (!checked.via.empty()) ++through_libtiff_;
        return true;
    }
    bool say(const Job& job, const outcome::Rejected& rejected) {
        err_text({job.name.c_str(), " : ", rejected.message.c_str(), "\n"});
        if (options_.check && !rejected.detail.empty())
            err_text({"korvint: ", job.name.c_str(), ": ", rejected.detail.c_str(), "\n"});
        else if (options_.keep_going && !options_.check)
            err_text({"korvint: ", job.name.c_str(), ": ", explanation(job, rejected).c_str(), "\n"});
        ++rejected_;
        record_failure(job);
        return true;
    }
    bool say(const Job& job, const outcome::NotWritten& failed) {
        // Under --check, a missing output directory was said once.
        if (!(options_.check && !missing_dir_reason_.empty() && failed.reason == missing_dir_reason_)) {
            err_line(failed.diagnostics.text());
            err_text({"korvint: ", job.output.c_str(), ": ", options_.check ? "not writable" : "not written",
                      failed.reason.empty() ? "" : " (", failed.reason.c_str(), failed.reason.empty() ? "" : ")",
                      "\n"});
        }
        ++not_written_;
        record_failure(job);
        return true;
    }
    bool say(const Job&, const outcome::UpToDate&) {
        ++up_to_date_;
        return true;
    }
    bool say(const Job&, const outcome::Ready&) { return false; }  // placed first
    bool say(const Job&, const outcome::Cancelled&) { return false; }
    bool say(const Job&, const outcome::OutOfMemory&) { return false; }

    void place(const Job& job, JobResult& result, outcome::Ready& ready) {
        // Sealed by the worker; only the replacing is in list order.
        const OutputFile::Placed c = ready.file.place(options_.sync);
        if (!c.placed) {
            outcome::NotWritten failed{{}, platform::error_text(c.error), std::move(ready.via)};
            if (c.step == OutputFile::Step::rename) failed.diagnostics.add(kOpenModule, job.output + kCannotOpen);
            result.outcome = std::move(failed);
            report(job, result);
            return;
        }
        ++succeeded_;
        if (!ready.via.empty()) ++through_libtiff_;
        report_placing_leftovers(job.output, c);
        bytes_ += ready.bytes_written;
        if (!options_.json) print_out(job.name + " -> " + job.output + " \n");
        reported(job, result);
    }

    // After an image's lines: its JSON object and the status line's counts.
    void reported(const Job& job, const JobResult& result) {
        if (options_.json) {
            const auto* rejected = std::get_if<outcome::Rejected>(&result.outcome);
            print_out(json_image(job, result, json_status(result),
                                 rejected != nullptr ? explanation(job, *rejected) : "", options_.output_prefix) +
                      "\n");
        }
        if (status_ != nullptr) status_->update(tally(), bytes_);
    }

    const char* json_status(const JobResult& result) const {
        return std::visit(Overloaded{
                              [](const outcome::Ready&) { return "converted"; },
                              [](const outcome::Checked&) { return "ok"; },
                              [](const outcome::Rejected&) { return "rejected"; },
                              [&](const outcome::NotWritten&) { return options_.check ? "not_writable" : "not_written"; },
                              [](const outcome::UpToDate&) { return "up_to_date"; },
                              [](const outcome::Cancelled&) { return "cancelled"; },
                              [](const outcome::OutOfMemory&) { return "cancelled"; },
                          },
                          result.outcome);
    }

    static std::string explanation(const Job& job, const outcome::Rejected& rejected) {
        return explain_rejection(job.name, rejected.message, rejected.detail);
    }

    Tally tally() const { return Tally{succeeded_, rejected_, not_written_, up_to_date_, through_libtiff_}; }

    void print_out(const std::string& line) {
        if (stdout_failed_) return;
        bool ok;
        if (status_ != nullptr) {
            ok = status_->print(out_, {line});
        } else {
            std::fputs(line.c_str(), out_);
            ok = std::fflush(out_) == 0 && !std::ferror(out_);
        }
        if (!ok) {
            const int err = errno;
            if (err == EPIPE) platform::end_if_pipe_signal();
            stdout_failed_ = true;
            trouble_ = true;
            err_line(std::string("korvint: standard output: ") + platform::error_text(err) + "\n");
        }
    }

    // A line on stderr, above the status line when there is one. A pipe
    // without a reader ends the run as it would where SIGPIPE is not
    // blocked.
    void err_line(const std::string& line) {
        if (status_ != nullptr) {
            if (!status_->print(err_, {line}) && errno == EPIPE) platform::end_if_pipe_signal();
            return;
        }
        if (std::fputs(line.c_str(), err_) == EOF && errno == EPIPE) platform::end_if_pipe_signal();
    }

    // A line in pieces, a name among them written as it is, never copied:
    // names may be long.
    void err_text(std::initializer_list<std::string_view> pieces) {
        if (status_ != nullptr) {
            if (!status_->print(err_, pieces) && errno == EPIPE) platform::end_if_pipe_signal();
            return;
        }
        for (std::string_view piece : pieces)
            if (std::fwrite(piece.data(), 1, piece.size(), err_) != piece.size() && errno == EPIPE)
                platform::end_if_pipe_signal();
    }

    bool cannot_create(int err) {
        err_line("korvint: " + *options_.failed_file + ": cannot create (" + platform::error_text(err) + ")\n");
        return false;
    }

    void failed_file_error(int err) {
        if (err == EPIPE) platform::end_if_pipe_signal();
        trouble_ = true;
        err_line("korvint: " + *options_.failed_file + ": " + platform::error_text(err) + "\n");
    }

    void record_failure(const Job& job) {
        ++failures_;
        if (failed_fd_ == platform::kNoFile || failed_broken_) return;
        // The name and its end in one write, the name not copied.
        const char end = options_.null_names ? '\0' : '\n';
        platform::Slice pieces[2] = {{job.name.data(), job.name.size()}, {&end, 1}};
        if (const int rc = platform::write_slices(failed_fd_, pieces, 2); rc != 0) {
            failed_broken_ = true;
            failed_file_error(rc);
        }
    }

    const Options& options_;
    std::FILE* out_;
    std::FILE* err_;
    StatusLine* status_;
    OutputFile failed_file_;  // the temporary --failed file, until the end
    platform::FileHandle failed_fd_ = platform::kNoFile;  // where failures are written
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
        // A thread that cannot be started (no memory, a process limit) is
        // one worker less, down to this thread alone.
        std::vector<std::thread> others;
        try {
            others.reserve(options_.jobs - 1);
            for (unsigned i = 1; i < options_.jobs; ++i) others.emplace_back([this] { work(false); });
        } catch (const std::system_error&) {
        } catch (const std::bad_alloc&) {
        }
        work(true);
        for (std::thread& t : others) t.join();
        if (list_error_ != 0 && !stopping_) reporter_.list_read_error(list_error_);
    }

    // Memory ran out where a one-at-a-time run would have stopped with it:
    // the caller ends the run as such a run ends.
    bool out_of_memory() const { return out_of_memory_ || (list_out_of_memory_ && !stopping_); }

private:
    void work(bool calling_thread) {
        // One image at a time needs no budget: nothing runs beside it.
        std::optional<Converter> converter;
        try {
            converter.emplace(policy_, options_.jobs > 1 ? &cores_ : nullptr);
        } catch (const std::bad_alloc&) {
            // Another worker retires; without this one the list goes no further.
            if (calling_thread) {
                std::lock_guard list_lock(list_mutex_);
                end_of_list(0, true);
            }
            return;
        }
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
                try {
                    result = converter->convert(slot->job, &cancel_);
                } catch (const std::bad_alloc&) {
                    // Whatever the image had made went with the unwinding.
                    result = JobResult{};
                    result.outcome = outcome::OutOfMemory{};
                }
                cores_.give_back();
                result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
            }
            finish(*slot, std::move(result));
        }
    }

    // No more names: the list ended, could not be read, or memory ran out
    // on the way to the next one. Called with the list lock held.
    void end_of_list(int error, bool no_memory) {
        std::lock_guard lock(mutex_);
        list_done_ = true;
        if (error != 0) list_error_ = error;
        if (no_memory) list_out_of_memory_ = true;
        changed_.notify_all();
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
        std::shared_ptr<Slot> slot;
        try {
            slot = next_slot();
            if (!slot) {
                end_of_list(0, false);
                return nullptr;
            }
            std::lock_guard lock(mutex_);
            if (stopping_) return nullptr;
            link_dependency(*slot);
            window_.push_back(slot);
            return slot;
        } catch (const std::bad_alloc&) {
            end_of_list(0, true);
            return nullptr;
        }
    }

    // Called with the list lock held.
    std::shared_ptr<Slot> next_slot() {
        if (list_done_) return nullptr;
        std::string name;
        for (;;) {
            NameList::Next next = list_.next(name);
            if (next != NameList::Next::name) {
                if (next == NameList::Next::read_error) end_of_list(list_.error(), false);
                return nullptr;
            }
            if (next_index_ == 0 && !output_dir_checked_) {
                output_dir_checked_ = true;
                if (!reporter_.output_dir_ready()) return nullptr;
            }
            // A name no system call takes is not found; it is kept once, to
            // be reported, and never copied or looked up.
            const bool too_long = too_long_to_open(name);
            std::string output = too_long ? std::string() : options_.output_prefix + name;
            if (options_.part) {
                // Parts are dealt by output, in order of first appearance, so
                // that parts never write the same file: every spelling of one
                // output path counts as one. A name too long to open gets its
                // own entry, by its hash, as it can be written nowhere.
                auto [it, fresh] = part_index_.try_emplace(part_key(name, output), part_index_.size());
                if (it->second % options_.part->count != options_.part->index) continue;
            }
            auto slot = std::make_shared<Slot>();
            slot->job.index = next_index_++;
            slot->job.name = std::move(name);
            slot->job.too_long = too_long;
            if (!too_long) {
                slot->job.output = std::move(output);
                slot->job.input = input_entries(slot->job.name);
                slot->job.output_entry = entry_of(slot->job.output, false);
            }
            return slot;
        }
    }

    // Called with the lock held, before slot joins the window.
    void link_dependency(Slot& slot) {
        if (options_.jobs <= 1 || slot.job.too_long) return;
        for (auto it = window_.rbegin(); it != window_.rend(); ++it) {
            if ((*it)->job.too_long) continue;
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
                front->result.is<outcome::Rejected>() && !options_.keep_going && !options_.check;
            bool no_memory = front->result.is<outcome::OutOfMemory>();
            try {
                reporter_.report(front->job, front->result);
            } catch (const std::bad_alloc&) {
                no_memory = true;
            }
            lock.lock();
            front->settled = true;
            window_.pop_front();
            if (no_memory) out_of_memory_ = true;
            if (reader_stop || no_memory || reporter_.stdout_failed()) {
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
    // What each worker's converter is asked to do: all it knows of the options.
    const ConvertPolicy policy_{.check = options_.check,
                                .update = options_.update,
                                .lenient = options_.lenient,
                                .make_dirs = options_.make_dirs,
                                .sync = options_.sync};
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
    bool list_out_of_memory_ = false;  // the list ended there: out of memory
    bool out_of_memory_ = false;       // an image in turn ran out of memory

    std::mutex list_mutex_;  // the list and what is read from it
    int list_error_ = 0;  // under mutex_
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
    reporter.close_failed_file();
    // As when memory runs out on one thread: the run ends with that line
    // instead of a summary.
    if (batch.out_of_memory()) throw std::bad_alloc();
    reporter.summary();
    return reporter.status();
}

}  // namespace korvint
