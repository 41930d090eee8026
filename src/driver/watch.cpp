#include "watch.h"

#include <korvint/platform.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <initializer_list>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "console.h"
#include "convert.h"
#include "failed_list.h"
#include "job.h"
#include "paths.h"
#include "plan.h"
#include "report.h"

namespace korvint {

namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool ends_with_any_case(std::string_view name, std::string_view suffix) {
    if (name.size() <= suffix.size()) return false;
    name.remove_prefix(name.size() - suffix.size());
    for (std::size_t i = 0; i < suffix.size(); ++i)
        if (lower(name[i]) != suffix[i]) return false;
    return true;
}

// One bracket expression at p[0] == '[': whether c is in it, and where it
// ends (npos: no closing bracket, and '[' is itself).
std::size_t bracket(std::string_view p, char c, bool& in) {
    std::size_t i = 1;
    const bool negated = i < p.size() && (p[i] == '!' || p[i] == '^');
    if (negated) ++i;
    bool found = false;
    for (bool first = true; i < p.size() && (first || p[i] != ']'); first = false) {
        char lo = p[i++];
        char hi = lo;
        if (i + 1 < p.size() && p[i] == '-' && p[i + 1] != ']') {
            hi = p[i + 1];
            i += 2;
        }
        if (lo <= c && c <= hi) found = true;
    }
    if (i >= p.size()) return std::string_view::npos;
    in = found != negated;
    return i + 1;
}

bool glob_match(std::string_view p, std::string_view s) {
    // Backtracking over the last '*' only: linear enough for names.
    std::size_t pi = 0, si = 0, star = std::string_view::npos, star_s = 0;
    while (si < s.size()) {
        if (pi < p.size() && p[pi] == '*') {
            star = pi++;
            star_s = si;
            continue;
        }
        if (pi < p.size()) {
            if (p[pi] == '?') {
                ++pi;
                ++si;
                continue;
            }
            if (p[pi] == '[') {
                bool in = false;
                const std::size_t end = bracket(p.substr(pi), s[si], in);
                if (end != std::string_view::npos) {
                    if (in) {
                        pi += end;
                        ++si;
                        continue;
                    }
                } else if (s[si] == '[') {
                    ++pi;
                    ++si;
                    continue;
                }
            } else if (p[pi] == s[si]) {
                ++pi;
                ++si;
                continue;
            }
        }
        if (star == std::string_view::npos) return false;
        pi = star + 1;
        si = ++star_s;
    }
    while (pi < p.size() && p[pi] == '*') ++pi;
    return pi == p.size();
}

using Clock = std::chrono::steady_clock;

// What the stability rule compares between two looks at a file.
struct Look {
    std::uint64_t size = 0;
    std::int64_t modified_s = 0, modified_ns = 0;
    bool operator==(const Look&) const = default;
};

Look look_of(const platform::FileStatus& st) { return {st.size, st.modified_s, st.modified_ns}; }

// The later of a file's modification and its entry's change (a file moved
// into the folder keeps its modification time).
std::int64_t touched_ns(const platform::FileStatus& st) {
    const std::int64_t m = st.modified_s * 1000000000 + st.modified_ns;
    const std::int64_t c = st.changed_s * 1000000000 + st.changed_ns;
    return m > c ? m : c;
}

std::int64_t wall_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The folders the watch holds, one entry each.
struct Folder {
    std::size_t root = 0;  // which DIR it is in
    std::string rel;       // its path below that DIR ("" for DIR itself)
    bool listed = false;   // listed every interval: no events come for it
};

struct Root {
    std::string path;
    bool gone = false;  // said to be gone; looked for every interval
};

// A file offered, waiting to settle.
struct Pending {
    std::string path;  // as the folder's path and the names below it spell it
    std::string below;  // what its output takes below the output directory
    Look look;
    Clock::time_point since;  // when look was first seen
};

struct Task {
    Job job;
    Look look;  // as it was when it settled
};

struct Done {
    Job job;
    Look look;
    JobResult result;
};

// A rejected image held for an interval: reported if it stays the same,
// tried again if it changes (a file cut short and completed later).
struct Held {
    Job job;
    Look look;
    JobResult result;
    Clock::time_point since;
};

class Watch {
public:
    Watch(const RunPlan& plan, Console& console, Reporter& reporter)
        : plan_(plan), options_(plan.options), console_(console), reporter_(reporter) {}
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;
    // Also when the loop ends by an exception (memory ran out in it): the
    // workers are stopped and waited for, never left running.
    ~Watch() { stop_workers(); }

    bool out_of_memory() const { return out_of_memory_; }

    // Before the watch: false (said) when it cannot start.
    bool prepare() {
        if (!prepare_output_dir()) return false;
        for (std::string dir : options_.watch_dirs) {
            // "scans/" is "scans": the events' paths are the folder's joined
            // with a name.
            while (dir.size() > platform::root_length(dir) + 1 && platform::is_separator(dir.back())) dir.pop_back();
            const platform::FileStatus st = platform::status_of(dir.c_str());
            if (st.error == 0 && output_id_ && st.id == *output_id_) {
                say({"korvint: ", console_.on_err(dir), ": is the output directory; watch the folder above it\n"});
                return false;
            }
            roots_.push_back({dir, false});
        }
        return true;
    }

    // Until a stop is asked for (or stdout fails, or memory runs out).
    void run() {
        events_ = !options_.poll && watcher_.has_events();
        if (!options_.poll && !events_)
            say({"korvint: this system tells of no new files: listing the folders every ",
                 seconds_text(options_.poll_ms), " s\n"});
        settle_ = std::chrono::milliseconds(options_.poll || !events_ ? options_.poll_ms : kEventSettleMs);
        interval_ = std::chrono::milliseconds(options_.poll_ms);

        start_workers();
        for (std::size_t i = 0; i < roots_.size(); ++i) start_root(i);
        next_listing_ = Clock::now() + interval_;
        last_listing_ns_ = wall_ns();

        std::vector<platform::Watcher::Event> events;
        while (!platform::stop_requested() && !console_.stdout_failed() && !out_of_memory_) {
            const bool busy = !pending_.empty() || !held_.empty() || !in_flight_.empty();
            events.clear();
            watcher_.wait(busy ? 50 : 250, events);
            for (platform::Watcher::Event& e : events) take(e);
            collect();
            settle();
            if (Clock::now() >= next_listing_) {
                list_due();
                next_listing_ = Clock::now() + interval_;
            }
        }
        stop_workers();
        collect();
    }

private:
    static constexpr unsigned kEventSettleMs = 500;

    static std::string seconds_text(unsigned ms) {
        std::string s = std::to_string(ms / 1000);
        if (ms % 1000 != 0) {
            char frac[8];
            std::snprintf(frac, sizeof frac, ".%03u", ms % 1000);
            std::string f = frac;
            while (f.back() == '0') f.pop_back();
            s += f;
        }
        return s;
    }

    void say(std::initializer_list<std::string_view> pieces) {
        platform::ReportSection section;
        console_.err(pieces);
    }

    // The output directory, made with --mkdir; its identity, so that no
    // listing enters it (made later, by the first output, it would be
    // watched as a new folder, and its outputs converted again into it).
    bool prepare_output_dir() {
        std::string dir = options_.output_prefix;
        while (dir.size() > 1 && platform::is_separator(dir.back())) dir.pop_back();
        if (const MissingDir missing = missing_output_dir(options_.output_prefix, options_.make_dirs);
            missing.error != 0) {
            reporter_.missing_output_dir(missing);
            return false;
        }
        // A failure here is the first output's to say, as in a batch.
        if (options_.make_dirs) (void)make_parent_dirs(platform::join(dir, "."), options_.sync);
        const platform::FileStatus st = platform::status_of(dir.c_str());
        if (st.error == 0 && st.kind == platform::FileKind::directory) output_id_ = st.id;
        return true;
    }

    // ---- Folders ---------------------------------------------------------------

    void start_root(std::size_t root) {
        const std::string& path = roots_[root].path;
        const platform::FileStatus st = platform::status_of(path.c_str());
        if (st.error != 0 || st.kind != platform::FileKind::directory) {
            root_gone(root);
            return;
        }
        add_folder(path, root, "");
        list_folder(path, std::nullopt);
    }

    // Watches a folder (or lists it every interval where no events come).
    void add_folder(const std::string& path, std::size_t root, const std::string& rel) {
        Folder folder{root, rel, !events_};
        if (events_) {
            const int rc = watcher_.add(path);
            if (rc == ENOSPC) {
                if (!limit_said_) {
                    limit_said_ = true;
                    say({"korvint: ", console_.on_err(path),
                         ": the system's limit of watched folders is reached: it and any further folder are "
                         "listed every ",
                         seconds_text(options_.poll_ms), " s instead\n"});
                }
                folder.listed = true;
            } else if (rc != 0) {
                return;  // gone again already, or unreadable: its listing says so
            }
        }
        folders_[path] = std::move(folder);
    }

    bool is_root(const std::string& path, std::size_t& root) const {
        const auto it = folders_.find(path);
        if (it == folders_.end() || !it->second.rel.empty()) return false;
        root = it->second.root;
        return true;
    }

    void root_gone(std::size_t root) {
        Root& r = roots_[root];
        if (!r.gone)
            say({"korvint: ", console_.on_err(r.path), ": the folder is gone; watching for it to come back\n"});
        r.gone = true;
        for (auto it = folders_.begin(); it != folders_.end();) {
            if (it->second.root == root) {
                watcher_.remove(it->first);
                it = folders_.erase(it);
            } else {
                ++it;
            }
        }
    }

    // A folder below a root gone: it and what was below it are forgotten.
    void folder_gone(const std::string& path) {
        const auto at = folders_.find(path);
        if (at == folders_.end()) return;
        const std::size_t root = at->second.root;
        const std::string rel = at->second.rel;
        for (auto it = folders_.begin(); it != folders_.end();) {
            const std::string& r = it->second.rel;
            const bool below = it->second.root == root &&
                               (r == rel || (r.size() > rel.size() && r.compare(0, rel.size(), rel) == 0 &&
                                             platform::is_separator(r[rel.size()])));
            if (below) {
                watcher_.remove(it->first);
                it = folders_.erase(it);
            } else {
                ++it;
            }
        }
    }

    // Lists a folder: its files touched since since_ns (all of them
    // without), and with --recursive the subfolders it has that the watch
    // does not hold yet, added and listed whole.
    void list_folder(const std::string& path, std::optional<std::int64_t> since_ns) {
        const auto at = folders_.find(path);
        if (at == folders_.end()) return;
        const std::size_t root = at->second.root;
        const std::string rel = at->second.rel;
        std::vector<platform::DirEntry> entries;
        const int rc = platform::list_directory(path.c_str(), entries);
        if (rc == ENOENT || rc == ENOTDIR) {
            if (rel.empty()) root_gone(root);
            else folder_gone(path);
            return;
        }
        for (const platform::DirEntry& e : entries) {
            const std::string child = platform::join(path, e.name);
            const std::string child_rel = rel.empty() ? e.name : platform::join(rel, e.name);
            if (e.kind == platform::FileKind::directory) {
                if (!options_.recursive || folders_.count(child) != 0) continue;
                const platform::FileStatus st = platform::status_of(child.c_str(), false);
                if (st.error != 0 || (output_id_ && st.id == *output_id_)) continue;
                add_folder(child, root, child_rel);
                list_folder(child, std::nullopt);
                continue;
            }
            if (e.kind != platform::FileKind::regular && e.kind != platform::FileKind::symlink) continue;
            if (!watched_name(e.name, options_.watch_glob)) continue;
            const platform::FileStatus st = platform::status_of(child.c_str());
            if (st.error != 0 || st.kind != platform::FileKind::regular) continue;
            if (since_ns && touched_ns(st) < *since_ns) continue;
            offer(child, child_rel, st, false);
        }
    }

    // Every interval: the folders without events listed for what was
    // touched since the last listing (with a margin for coarse clocks),
    // and the roots looked at: gone, or back.
    void list_due() {
        const std::int64_t now_ns = wall_ns();
        const std::int64_t margin = std::max<std::int64_t>(
            2000000000, 2 * std::chrono::duration_cast<std::chrono::nanoseconds>(interval_).count());
        const std::int64_t since = last_listing_ns_ - margin;
        last_listing_ns_ = now_ns;
        std::vector<std::string> listed;
        for (const auto& [path, folder] : folders_)
            if (folder.listed) listed.push_back(path);
        for (const std::string& path : listed) list_folder(path, since);
        for (std::size_t i = 0; i < roots_.size(); ++i) {
            const platform::FileStatus st = platform::status_of(roots_[i].path.c_str());
            const bool there = st.error == 0 && st.kind == platform::FileKind::directory;
            // Not every system tells of a watched folder removed (Wine's
            // does not): looked at, too.
            if (!roots_[i].gone && !there) root_gone(i);
            if (!roots_[i].gone || !there) continue;
            roots_[i].gone = false;
            say({"korvint: ", console_.on_err(roots_[i].path), ": the folder is back\n"});
            start_root(i);
        }
    }

    // ---- Events ------------------------------------------------------------------

    void take(platform::Watcher::Event& e) {
        using Kind = platform::Watcher::Event::Kind;
        switch (e.kind) {
            case Kind::file: {
                const FolderAndName at = folder_and_name(e.path);
                const auto folder = folders_.find(std::string(at.folder));
                if (folder == folders_.end()) return;
                const std::string name(at.name);
                if (!watched_name(name, options_.watch_glob)) return;
                const platform::FileStatus st = platform::status_of(e.path.c_str());
                if (st.error != 0 || st.kind != platform::FileKind::regular) return;
                offer(e.path, folder->second.rel.empty() ? name : platform::join(folder->second.rel, name), st, true);
                return;
            }
            case Kind::folder: {
                if (!options_.recursive) return;
                const FolderAndName at = folder_and_name(e.path);
                const auto parent = folders_.find(std::string(at.folder));
                if (parent == folders_.end() || folders_.count(e.path) != 0) return;
                const platform::FileStatus st = platform::status_of(e.path.c_str(), false);
                if (st.error != 0 || st.kind != platform::FileKind::directory) return;
                if (output_id_ && st.id == *output_id_) return;
                const std::string name(at.name);
                const std::size_t root = parent->second.root;
                const std::string rel = parent->second.rel.empty() ? name : platform::join(parent->second.rel, name);
                add_folder(e.path, root, rel);
                list_folder(e.path, std::nullopt);  // what was written before its watch began
                return;
            }
            case Kind::overflow: {
                if (!overflow_said_) {
                    overflow_said_ = true;
                    say({"korvint: events were lost (the system's queue overflowed): listing the folders again\n"});
                }
                std::vector<std::string> all;
                for (const auto& [path, folder] : folders_)
                    if (e.path.empty() || path == e.path) all.push_back(path);
                for (const std::string& path : all) list_folder(path, std::nullopt);
                return;
            }
            case Kind::gone: {
                std::size_t root = 0;
                if (is_root(e.path, root)) root_gone(root);
                else folder_gone(e.path);
                return;
            }
        }
    }

    // ---- Files ---------------------------------------------------------------------

    // A file that may have become whole: it waits to settle unless the watch
    // holds it already, it is up to date, or it was rejected as it is.
    // event: the system said it was written (a listing only finds it again).
    void offer(const std::string& path, const std::string& rel, const platform::FileStatus& st, bool event) {
        if (too_long_to_open(path)) return;
        if (const auto flight = in_flight_.find(path); flight != in_flight_.end()) {
            // Converted again once done, when it was written meanwhile.
            if (event || look_of(st) != flight->second.look) flight->second.touched = true;
            return;
        }
        if (pending_index_.count(path) != 0 || held_index_.count(path) != 0) return;
        const Look look = look_of(st);
        if (const auto r = rejected_.find(path); r != rejected_.end()) {
            if (r->second == look) return;
            rejected_.erase(r);
        }
        std::string below = name_below(rel, options_.flat);
        if (output_is_newer(path, output_target(options_.output_prefix, below))) return;
        pending_.push_back({path, std::move(below), look, Clock::now()});
        pending_index_[path] = std::prev(pending_.end());
    }

    // The pending files that have settled go to the workers, in the order
    // they were offered; rejections held long enough are reported.
    void settle() {
        const auto now = Clock::now();
        // Looked at when an interval has passed since the last change seen:
        // a change in between moves the modification time, so the look then
        // differs (a backlog of thousands is not looked at every tick).
        for (auto it = pending_.begin(); it != pending_.end();) {
            if (now - it->since < settle_) {
                ++it;
                continue;
            }
            const platform::FileStatus st = platform::status_of(it->path.c_str());
            if (st.error != 0 || st.kind != platform::FileKind::regular) {
                pending_index_.erase(it->path);
                it = pending_.erase(it);
                continue;
            }
            const Look look = look_of(st);
            if (look != it->look) {
                it->look = look;
                it->since = now;
                ++it;
                continue;
            }
            if (!opens(it->path)) {
                it->since = now;  // looked at again an interval later
                ++it;
                continue;
            }
            dispatch(*it);
            pending_index_.erase(it->path);
            it = pending_.erase(it);
        }
        for (auto it = held_.begin(); it != held_.end();) {
            if (now - it->since < settle_) {
                ++it;
                continue;
            }
            const platform::FileStatus st = platform::status_of(it->job.name.c_str());
            if (st.error != 0 || look_of(st) != it->look) {
                // Changed: tried again, the rejection never said.
                std::string path = it->job.name, below = it->job.below;
                held_index_.erase(path);
                it = held_.erase(it);
                if (st.error == 0) again(path, below, st);
                continue;
            }
            held_index_.erase(it->job.name);
            report(it->job, it->result, it->look);
            it = held_.erase(it);
        }
    }

    // Whether the file opens for reading now (a writer that shares no
    // access, as on Windows, still holds it: the platform says EBUSY). Any
    // other failure is the conversion's to report.
    static bool opens(const std::string& path) {
        const platform::OpenedFile f = platform::open_regular_file(path.c_str());
        if (f.result != platform::OpenedFile::Result::opened) return f.error != EBUSY;
        platform::close_file(f.handle);
        return true;
    }

    void again(const std::string& path, const std::string& below, const platform::FileStatus& st) {
        pending_.push_back({path, below, look_of(st), Clock::now()});
        pending_index_[path] = std::prev(pending_.end());
    }

    void dispatch(const Pending& p) {
        Task task;
        Job& job = task.job;
        job.index = next_index_++;
        job.name = p.path;
        job.below = p.below;
        job.output = options_.output_prefix + p.below;
        job.target = output_target(options_.output_prefix, job.below);
        job.input = input_entries(job.name);
        job.output_entry = entry_of(job.target, false);
        // Under --flat the first file of each output to arrive claims it,
        // as the first listed does in a batch.
        if (options_.flat && no_file_name(job.below))
            job.refused = kNoFileName;
        else if (options_.flat)
            job.refused = claims_.claim(job.name, job.output, job.input.read);
        task.look = p.look;
        in_flight_[p.path] = {p.look, false};
        std::lock_guard lock(mutex_);
        tasks_.push_back(std::move(task));
        changed_.notify_one();
    }

    // What the workers have done: reported, held, or dropped and tried
    // again when the file changed meanwhile (its output would be older
    // than the input, and say what was there before).
    void collect() {
        std::deque<Done> done;
        {
            std::lock_guard lock(mutex_);
            done.swap(done_);
        }
        for (Done& d : done) {
            const auto flight = in_flight_.find(d.job.name);
            const bool touched = flight != in_flight_.end() && flight->second.touched;
            if (flight != in_flight_.end()) in_flight_.erase(flight);
            if (d.result.is<outcome::Cancelled>() || d.result.is<outcome::UpToDate>()) continue;
            if (d.result.is<outcome::OutOfMemory>()) {
                // Outside the readers, on one reader too: the watch ends
                // as a batch ends there.
                out_of_memory_ = true;
                continue;
            }
            const platform::FileStatus st = platform::status_of(d.job.name.c_str());
            if (touched || st.error != 0 || look_of(st) != d.look) {
                if (st.error == 0 && !stopping_) again(d.job.name, d.job.below, st);
                continue;  // a Ready output is discarded with its result
            }
            if (d.result.is<outcome::Rejected>() && !stopping_) {
                held_.push_back({std::move(d.job), d.look, std::move(d.result), Clock::now()});
                held_index_[held_.back().job.name] = true;
                continue;
            }
            if (d.result.is<outcome::Rejected>()) continue;  // not said: it may have been cut short
            report(d.job, d.result, d.look);
        }
    }

    // As the batch reports one image: its output put in place and its
    // lines, whole. One that failed is not tried again until it changes.
    void report(const Job& job, JobResult& result, const Look& look) {
        platform::ReportSection section;
        const OutputFile::Placed placed = place_output(job, result, options_.sync);
        if (!result.is<outcome::Ready>()) rejected_[job.name] = look;
        reporter_.report(job, result, placed);
    }

    // ---- Workers ---------------------------------------------------------------------

    void start_workers() {
        CoreBudget* cores = options_.jobs > 1 ? &cores_ : nullptr;
        workers_.reserve(options_.jobs);
        converters_.reserve(options_.jobs);
        for (unsigned i = 0; i < options_.jobs; ++i) {
            try {
                auto converter = std::make_unique<Converter>(policy_, cores);
                workers_.emplace_back([this, c = converter.get()] { work(*c); });
                converters_.push_back(std::move(converter));
            } catch (const std::system_error&) {
                if (i == 0) throw std::bad_alloc();
                break;
            } catch (const std::bad_alloc&) {
                if (i == 0) throw;
                break;
            }
        }
    }

    void stop_workers() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
            tasks_.clear();
            cancel_.store(true);
            changed_.notify_all();
        }
        for (platform::Thread& t : workers_) t.join();
    }

    void work(Converter& converter) {
        for (;;) {
            Task task;
            {
                std::unique_lock lock(mutex_);
                changed_.wait(lock, [&] { return stopping_ || !tasks_.empty(); });
                if (stopping_) return;
                task = std::move(tasks_.front());
                tasks_.pop_front();
            }
            Done d{std::move(task.job), task.look, {}};
            const auto started = Clock::now();
            cores_.take();
            // Where memory ran out for the image, it is tried once more on
            // one reader, as the batch does.
            for (const Converter::Readers readers : {Converter::Readers::as_cores_allow, Converter::Readers::one}) {
                try {
                    d.result = converter.convert(d.job, &cancel_, readers);
                } catch (const std::bad_alloc&) {
                    d.result = JobResult{};
                    d.result.outcome = outcome::OutOfMemory{};
                }
                if (!memory_ran_out(d.result) || cancel_.load()) break;
            }
            cores_.give_back();
            d.result.seconds = std::chrono::duration<double>(Clock::now() - started).count();
            std::lock_guard lock(mutex_);
            done_.push_back(std::move(d));
        }
    }

    const RunPlan& plan_;
    const Options& options_;
    Console& console_;
    Reporter& reporter_;
    // The batch's, for the options a watch implies (-u, -k) and refuses
    // (--check).
    const ConvertPolicy policy_ = policy_of(options_);

    platform::Watcher watcher_;
    bool events_ = false;
    Clock::duration settle_{};
    Clock::duration interval_{};
    Clock::time_point next_listing_{};
    std::int64_t last_listing_ns_ = 0;
    std::optional<platform::FileId> output_id_;
    std::vector<Root> roots_;
    std::unordered_map<std::string, Folder> folders_;
    bool limit_said_ = false;
    bool overflow_said_ = false;

    std::list<Pending> pending_;  // in the order offered
    std::unordered_map<std::string, std::list<Pending>::iterator> pending_index_;
    std::list<Held> held_;
    std::unordered_map<std::string, bool> held_index_;  // the paths held
    // Being converted: true when the file was offered again meanwhile.
    // Being converted: as it was dispatched, and whether it was written since.
    struct InFlight {
        Look look;
        bool touched = false;
    };
    std::unordered_map<std::string, InFlight> in_flight_;
    bool out_of_memory_ = false;  // for an image, on one reader too
    OutputClaims claims_;  // --flat's
    // Failed as they are (rejected, not written): not tried again until
    // they change.
    std::unordered_map<std::string, Look> rejected_;
    std::size_t next_index_ = 0;

    CoreBudget cores_{static_cast<int>(options_.jobs)};
    std::atomic<bool> cancel_{false};
    std::mutex mutex_;  // the tasks, what is done, stopping_
    std::condition_variable changed_;
    std::deque<Task> tasks_;
    std::deque<Done> done_;
    bool stopping_ = false;
    std::vector<std::unique_ptr<Converter>> converters_;
    std::vector<platform::Thread> workers_;
};

}  // namespace

FolderAndName folder_and_name(std::string_view path) {
    std::size_t name_at = path.size();
    while (name_at > 0 && !platform::is_separator(path[name_at - 1])) --name_at;
    const std::size_t root = platform::root_length(path);
    // Without a separator before the name ("E:x"), or the root's own just
    // before it: the folder is the root, as given.
    const std::size_t folder_end = name_at == 0 ? root : std::max(name_at - 1, root);
    return {path.substr(0, folder_end), path.substr(std::max(name_at, root))};
}

bool watched_name(std::string_view name, std::string_view pattern) {
    if (pattern.empty()) return ends_with_any_case(name, ".tif") || ends_with_any_case(name, ".tiff");
    return glob_match(pattern, name);
}

int run_watch(const Options& options, std::FILE* out, std::FILE* err) {
    platform::bound_allocator_arenas(options.jobs);
    const RunPlan plan(options, err);
    Console console(plan, out, err);
    FailedList failed(options.failed_file, options.null_names, options.sync, console, true);
    if (!failed.open()) return 1;
    Reporter reporter(plan, console, failed);
    bool ran_out = false;
    {
        Watch watch(plan, console, reporter);
        if (!watch.prepare()) return 1;
        watch.run();
        ran_out = watch.out_of_memory();
    }
    reporter.close_failed_list();
    // As in a batch: the watch ends with that line instead of a summary.
    if (ran_out) throw std::bad_alloc();
    reporter.summary();
    return reporter.status();
}

}  // namespace korvint
