#include "batch.h"

#include <korvint/platform.h>

#include <algorithm>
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
#include <unordered_map>
#include <variant>
#include <vector>

#include "console.h"
#include "convert.h"
#include "failed_list.h"
#include "job.h"
#include "name_list.h"
#include "paths.h"
#include "plan.h"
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
    // Memory ran out for it once: converted again on its first reader
    // alone, and (when another worker held it) only once fewer workers
    // than then are converting.
    bool one_reader = false;
    unsigned converting_then = 0;  // the other workers converting when it ran out
};


// Every worker takes the next name from the list, converts it, and then
// reports every image that is ready in list order, its own included, unless
// another worker is doing that already. No thread exists only to report, so
// an image's report costs no hand-over between threads. A worker holds a
// slot only while it converts it: one that must wait for an earlier output
// waits among the blocked ones, and any worker takes it when it may go.
//
// Memory that runs out for an image while other workers hold memory is
// not the image's to report: its worker retires, giving back its own
// memory, and the image is converted again by another once fewer workers
// are converting, and no new image starts meanwhile. When memory runs out
// for an image on the last worker, on its first reader alone, it runs out
// as it would with one job, and that is the image's outcome.
class Batch {
public:
    Batch(const RunPlan& plan, NameList& list, Console& console, Reporter& reporter)
        : plan_(plan), list_(list), console_(console), reporter_(reporter) {}

    void run() {
        // Images converted ahead wait in list order for their turn; a few
        // per worker keep every worker busy while a slow one finishes.
        limit_ = options_.jobs == 1 ? 1 : 2 * std::size_t{options_.jobs};
        // One image at a time needs no budget: nothing runs beside it.
        CoreBudget* cores = options_.jobs > 1 ? &cores_ : nullptr;
        // Every worker's converter is made here first, and a thread started
        // only for a worker that has one: this thread's first, without which
        // the run goes no further, as with one job.
        std::vector<std::unique_ptr<Converter>> converters;
        try {
            converters.reserve(options_.jobs);
            while (converters.size() < options_.jobs) converters.push_back(std::make_unique<Converter>(policy_, cores));
        } catch (const std::bad_alloc&) {
            if (converters.empty()) {
                std::lock_guard list_lock(list_mutex_);
                end_of_list(0, true);
                return;
            }
        }
        ready_ = static_cast<unsigned>(converters.size());
        // A thread that cannot be started (no memory, a process limit) is
        // one worker less, down to this thread alone.
        std::vector<platform::Thread> others;
        try {
            others.reserve(converters.size() - 1);
            for (std::size_t i = 1; i < converters.size(); ++i) {
                Converter* converter = converters[i].get();
                others.emplace_back([this, converter] {
                    std::unique_ptr<Converter> owned(converter);
                    work(owned);
                });
                converters[i].release();  // the thread's now
            }
        } catch (const std::system_error&) {
        } catch (const std::bad_alloc&) {
        }
        {
            // The workers without a thread, and their converters.
            std::lock_guard lock(mutex_);
            ready_ -= static_cast<unsigned>(converters.size() - 1 - others.size());
        }
        converters.resize(1);
        work(converters[0]);
        for (platform::Thread& t : others) t.join();
        if (list_error_ != 0 && !stopping_) reporter_.list_read_error(list_error_);
    }

    // Memory ran out where a one-at-a-time run would have stopped with it:
    // the caller ends the run as such a run ends.
    bool out_of_memory() const { return out_of_memory_ || (list_out_of_memory_ && !stopping_); }

private:
    // What becomes of an image that memory ran out for.
    enum class Retry {
        no,         // its outcome stands
        here,       // once more on this worker, on its first reader alone
        elsewhere,  // handed to another worker; this one retires
    };

    void work(std::unique_ptr<Converter>& converter) {
        for (;;) {
            std::shared_ptr<Slot> slot = take();
            if (!slot) return;
            for (;;) {
                JobResult result;
                bool ran_out = false;
                if (!cancel_.load()) {
                    const auto started = std::chrono::steady_clock::now();
                    cores_.take();
                    try {
                        result = converter->convert(slot->job, &cancel_,
                                                    slot->one_reader ? Converter::Readers::one
                                                                     : Converter::Readers::as_cores_allow);
                    } catch (const std::bad_alloc&) {
                        // Whatever the image had made went with the unwinding.
                        result = JobResult{};
                        result.outcome = outcome::OutOfMemory{};
                    }
                    cores_.give_back();
                    result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
                    ran_out = memory_ran_out(result) && !cancel_.load();
                }
                const Retry retry = ran_out ? after_running_out(slot) : Retry::no;
                if (retry == Retry::here) continue;
                if (retry == Retry::elsewhere) {
                    // Its memory is given back before the image may go on.
                    converter.reset();
                    std::lock_guard lock(mutex_);
                    --converting_;
                    changed_.notify_all();
                    return;
                }
                finish(*slot, std::move(result));
                break;
            }
        }
    }

    Retry after_running_out(const std::shared_ptr<Slot>& slot) {
        std::unique_lock lock(mutex_);
        if (stopping_) return Retry::no;  // dropped in any case
        if (ready_ > 1) {
            const auto at = std::find_if(retries_.begin(), retries_.end(), [&](const std::shared_ptr<Slot>& r) {
                return r->job.index > slot->job.index;
            });
            try {
                retries_.insert(at, slot);
                slot->one_reader = true;
                slot->converting_then = converting_ - 1;
                // This worker's memory still counts as converting until it
                // is given back.
                --ready_;
                changed_.notify_all();
                return Retry::elsewhere;
            } catch (const std::bad_alloc&) {
                // Not even that: this worker tries again itself.
            }
        }
        // The last worker: alone once the workers that retired have given
        // back their memory.
        changed_.wait(lock, [&] { return converting_ == 1; });
        if (!slot->one_reader && options_.jobs > 1) {
            // Its further readers' memory given back too, as with one job.
            slot->one_reader = true;
            return Retry::here;
        }
        return Retry::no;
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

    // The next slot to convert: an image to try again, a blocked one whose
    // earlier output is settled, or the next name in the list; null when
    // there is none left or the run is stopping, and this worker ends.
    // Counts the worker as converting.
    std::shared_ptr<Slot> take() {
        for (;;) {
            {
                std::unique_lock lock(mutex_);
                for (;;) {
                    if (stopping_) return retire();
                    if (std::shared_ptr<Slot> slot = pick(retries_, [&](const Slot& r) {
                            return converting_ < std::max(1u, r.converting_then);
                        }))
                        return slot;
                    // Nothing else starts while an image waits for memory.
                    if (retries_.empty()) {
                        if (std::shared_ptr<Slot> slot =
                                pick(blocked_, [](const Slot& b) { return b.after->settled; }))
                            return slot;
                        if (list_done_ && blocked_.empty()) return retire();
                        if (!list_done_ && window_.size() < limit_) break;
                    }
                    changed_.wait(lock);
                }
            }
            // One reader of the list at a time; it may wait for a pipe while
            // the others go on. Slots join the window in list order.
            std::lock_guard list_lock(list_mutex_);
            try {
                std::shared_ptr<Slot> slot = next_slot();
                if (!slot) {
                    end_of_list(0, false);
                    continue;
                }
                std::lock_guard lock(mutex_);
                if (stopping_) return retire();
                link_dependency(*slot);
                window_.push_back(slot);
                if (slot->after && !slot->after->settled) {
                    try {
                        blocked_.push_back(slot);
                    } catch (const std::bad_alloc&) {
                        window_.pop_back();
                        throw;
                    }
                    continue;
                }
                slot->after.reset();
                ++converting_;
                return slot;
            } catch (const std::bad_alloc&) {
                end_of_list(0, true);
            }
        }
    }

    // The first slot of queue that may go, taken out of it; called with the
    // lock held.
    template <class May>
    std::shared_ptr<Slot> pick(std::deque<std::shared_ptr<Slot>>& queue, May may) {
        for (auto it = queue.begin(); it != queue.end(); ++it) {
            if (!may(**it)) continue;
            std::shared_ptr<Slot> slot = std::move(*it);
            queue.erase(it);
            slot->after.reset();
            ++converting_;
            return slot;
        }
        return nullptr;
    }

    // This worker ends; called with the lock held.
    std::shared_ptr<Slot> retire() {
        --ready_;
        changed_.notify_all();
        return nullptr;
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
                // Without --check nothing could be written: the run does
                // not start.
                if (const MissingDir missing = missing_output_dir(options_.output_prefix, options_.make_dirs);
                    missing.error != 0) {
                    reporter_.missing_output_dir(missing);
                    if (!options_.check) return nullptr;
                }
            }
            // A name no system call takes is not found; it is kept once, to
            // be reported, and never copied or looked up.
            const bool too_long = too_long_to_open(name);
            std::string output = plan_.output_of(name, too_long);
            // Parts are dealt by output, in order of first appearance, so
            // that parts never write the same file: every spelling of one
            // output path counts as one. A name too long to open gets its
            // own entry, by its hash, as it can be written nowhere.
            if (!deal_.takes(name, output)) continue;
            auto slot = std::make_shared<Slot>();
            slot->job.index = next_index_++;
            slot->job.name = std::move(name);
            slot->job.too_long = too_long;
            if (!too_long) {
                Job& job = slot->job;
                job.output = std::move(output);
                job.below = name_below(job.name, options_.flat);
                job.target = output_target(options_.output_prefix, job.below);
                job.input = input_entries(job.name);
                job.output_entry = entry_of(job.target, false);
                if (options_.flat && no_file_name(job.below)) {
                    job.refused = kNoFileName;
                } else if (options_.flat) {
                    // Decided in list order here, so that neither -j nor -u
                    // changes which name claims an output.
                    job.refused = claims_.claim(job.name, job.output, job.input.read);
                }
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
        --converting_;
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
                // An output in place and its lines, whole: a signal ends the
                // run before or after, never between.
                platform::ReportSection section;
                const OutputFile::Placed placed = place_output(front->job, front->result, options_.sync);
                reporter_.report(front->job, front->result, placed);
            } catch (const std::bad_alloc&) {
                no_memory = true;
            }
            lock.lock();
            front->settled = true;
            window_.pop_front();
            if (no_memory) out_of_memory_ = true;
            if (reader_stop || no_memory || console_.stdout_failed()) {
                // The slots converted ahead go with their temporary files.
                stopping_ = true;
                cancel_.store(true);
                window_.clear();
                retries_.clear();
                blocked_.clear();
            }
            changed_.notify_all();
        }
        reporting_ = false;
    }

    // Kept under --flat only, so that a plain run's memory does not grow
    // with its list.
    OutputClaims claims_;

    const RunPlan& plan_;
    const Options& options_ = plan_.options;
    // What each worker's converter is asked to do: all it knows of the options.
    const ConvertPolicy policy_ = policy_of(options_);
    NameList& list_;
    Console& console_;
    Reporter& reporter_;
    std::size_t limit_ = 1;
    CoreBudget cores_{static_cast<int>(options_.jobs)};
    std::atomic<bool> cancel_{false};

    std::mutex mutex_;  // everything below but the list's own
    std::condition_variable changed_;
    std::deque<std::shared_ptr<Slot>> window_;  // listed, not yet settled, in list order
    std::deque<std::shared_ptr<Slot>> retries_;  // memory ran out for them, in list order
    std::deque<std::shared_ptr<Slot>> blocked_;  // waiting for an earlier output, in list order
    unsigned ready_ = 0;       // workers with a converter that have not ended
    unsigned converting_ = 0;  // workers holding a slot (or memory given back late)
    bool reporting_ = false;
    bool stopping_ = false;
    bool list_done_ = false;
    bool list_out_of_memory_ = false;  // the list ended there: out of memory
    bool out_of_memory_ = false;       // an image in turn ran out of memory

    std::mutex list_mutex_;  // the list and what is read from it
    int list_error_ = 0;  // under mutex_
    std::size_t next_index_ = 0;
    bool output_dir_checked_ = false;
    NameDeal deal_ = plan_.deal();
};

}  // namespace

int run_batch(const Options& options, NameList& list, std::FILE* out, std::FILE* err) {
    // Before any other thread allocates: the allocator's pools for this
    // many workers, within the address space the process may have.
    platform::bound_allocator_arenas(options.jobs);
    const RunPlan plan(options, err);
    Console console(plan, out, err);
    FailedList failed(options.failed_file, options.null_names, options.sync, console);
    if (!failed.open()) return 1;
    Reporter reporter(plan, console, failed);
    Batch batch(plan, list, console, reporter);
    batch.run();
    reporter.close_failed_list();
    // As when memory runs out on one thread: the run ends with that line
    // instead of a summary.
    if (batch.out_of_memory()) throw std::bad_alloc();
    reporter.summary();
    return reporter.status();
}

}  // namespace korvint
