#include "batch.h"

#include <korvint/platform.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "convert.h"
#include "job.h"
#include "name_list.h"
#include "paths.h"
#include "progress.h"
#include "report.h"

namespace korvint {

namespace {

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
                if (!part_deal_->takes(name, output)) continue;
            }
            auto slot = std::make_shared<Slot>();
            slot->job.index = next_index_++;
            slot->job.name = std::move(name);
            slot->job.too_long = too_long;
            if (!too_long) {
                slot->job.output = std::move(output);
                slot->job.target = output_target(options_.output_prefix, slot->job.name);
                slot->job.input = input_entries(slot->job.name);
                slot->job.output_entry = entry_of(slot->job.target, false);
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
    std::optional<PartDeal> part_deal_ =
        options_.part ? std::optional<PartDeal>(std::in_place, options_.part->index, options_.part->count) : std::nullopt;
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
