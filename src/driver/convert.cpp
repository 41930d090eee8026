#include "convert.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "paths.h"

namespace korvint {

namespace {

constexpr std::size_t kBatchBytes = 256 * 1024;

bool cancelled(const std::atomic<bool>* cancel) {
    return cancel != nullptr && cancel->load(std::memory_order_relaxed);
}

JobResult rejected(const ReadError& e) {
    JobResult r;
    r.outcome = JobResult::Outcome::rejected;
    r.message = e.message();
    return r;
}

JobResult not_written(Diagnostics diagnostics, std::string reason) {
    JobResult r;
    r.outcome = JobResult::Outcome::not_written;
    r.diagnostics = std::move(diagnostics);
    r.reason = std::move(reason);
    return r;
}

std::string os_reason(int err) { return err != 0 ? std::strerror(err) : std::string(); }

// make's rule: the output is newer than the input it was made from.
bool is_up_to_date(const Job& job) {
    struct stat in {}, out {};
    if (::stat(job.name.c_str(), &in) != 0 || ::stat(job.output.c_str(), &out) != 0) return false;
    if (!S_ISREG(out.st_mode)) return false;
    if (out.st_mtim.tv_sec != in.st_mtim.tv_sec) return out.st_mtim.tv_sec > in.st_mtim.tv_sec;
    return out.st_mtim.tv_nsec > in.st_mtim.tv_nsec;
}

// Why the output of this job must not be written, whatever the image holds;
// empty when it may be.
std::string refusal(const Job& job) {
    if (climbs_out(job.name)) return "outside the output directory";
    // Replacing the input's own directory entry would lose the input.
    // Links to it elsewhere are not this case: replacing them loses nothing.
    if (entry_of(job.name, false) == entry_of(job.output, false)) return "it would replace its input " + job.name;
    return {};
}

}  // namespace

std::string compression_name(std::uint16_t compression) {
    switch (compression) {
        case 1: return "uncompressed";
        case 5: return "LZW";
        case 32773: return "PackBits";
        default: return "Compression " + std::to_string(compression);
    }
}

std::uint32_t Converter::batch_rows(std::uint32_t width) const {
    std::size_t row_bytes = std::size_t{width} * 2;
    return static_cast<std::uint32_t>(std::max<std::size_t>(1, kBatchBytes / std::max<std::size_t>(row_bytes, 1)));
}

JobResult Converter::convert(const Job& job, const std::atomic<bool>* cancel) {
    if (options_.update && is_up_to_date(job)) {
        JobResult r;
        r.outcome = JobResult::Outcome::up_to_date;
        return r;
    }
    JobResult result = options_.check ? check(job, cancel) : write(job, cancel);
    reader_.close();
    return result;
}

JobResult Converter::check(const Job& job, const std::atomic<bool>* cancel) {
    JobResult result;
    try {
        const ImageInfo& info = reader_.open(job.name.c_str(), false);
        reader_.begin_rows();
        std::uint32_t step = batch_rows(info.width);
        for (std::uint32_t done = 0; done < info.height; done += step) {
            if (cancelled(cancel)) return result;
            reader_.skip_rows(std::min(step, info.height - done));
        }
        result.info = info;
    } catch (const ReadError& e) {
        return rejected(e);
    }
    std::string why = refusal(job);
    if (why.empty()) {
        std::string dir = parent_of(job.output);
        // --mkdir would create what is missing; it has to be creatable.
        if (options_.make_dirs) {
            while (::access(dir.c_str(), F_OK) != 0 && errno == ENOENT && dir != parent_of(dir)) dir = parent_of(dir);
        }
        if (::access(dir.c_str(), W_OK | X_OK) != 0) why = os_reason(errno);
    }
    if (!why.empty()) return not_written({}, why);
    result.outcome = JobResult::Outcome::checked;
    return result;
}

namespace {

// Decoded rows on their way from the decoding thread to the writing one: a
// few buffers in a ring, so that decoding the next rows overlaps writing
// these.
class RowPipe {
public:
    RowPipe(std::size_t slots, std::size_t cells) : slots_(slots, std::vector<std::uint16_t>(cells)), rows_(slots) {}

    // Decoder: an empty buffer to fill, or null once the writer gave up.
    std::uint16_t* next_free() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return filled_ < slots_.size() || gave_up_; });
        return gave_up_ ? nullptr : slots_[(first_ + filled_) % slots_.size()].data();
    }
    void filled(std::uint32_t rows) {
        std::lock_guard lock(mutex_);
        rows_[(first_ + filled_) % slots_.size()] = rows;
        ++filled_;
        changed_.notify_all();
    }
    // Decoder: no more rows, whether all went well or not.
    void close() {
        std::lock_guard lock(mutex_);
        closed_ = true;
        changed_.notify_all();
    }
    bool writer_gave_up() {
        std::lock_guard lock(mutex_);
        return gave_up_;
    }

    // Writer: the next filled buffer, false at the end.
    bool next_filled(const std::uint16_t*& cells, std::uint32_t& rows) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return filled_ > 0 || closed_; });
        if (filled_ == 0) return false;
        cells = slots_[first_].data();
        rows = rows_[first_];
        return true;
    }
    // Writer: the buffer taken last is free again.
    void done_with() {
        std::lock_guard lock(mutex_);
        first_ = (first_ + 1) % slots_.size();
        --filled_;
        changed_.notify_all();
    }
    void give_up() {
        std::lock_guard lock(mutex_);
        gave_up_ = true;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::vector<std::uint16_t>> slots_;
    std::vector<std::uint32_t> rows_;
    std::size_t first_ = 0;   // the oldest filled buffer
    std::size_t filled_ = 0;  // filled buffers, from first_ on
    bool closed_ = false;
    bool gave_up_ = false;
};

}  // namespace

bool Converter::stream_rows(const ImageInfo& info, Tiff16Writer& writer, bool& writing, bool helper,
                            const std::atomic<bool>* cancel) {
    reader_.begin_rows();
    const std::uint32_t step = batch_rows(info.width);
    if (!writing || !helper) {
        if (writing) rows_.resize(std::size_t{step} * info.width);
        for (std::uint32_t done = 0; done < info.height; done += step) {
            if (cancelled(cancel)) return false;
            std::uint32_t n = std::min(step, info.height - done);
            if (!writing) {
                reader_.skip_rows(n);
                continue;
            }
            reader_.read_rows(rows_.data(), n);
            if (!writer.write_rows(rows_.data(), n)) writing = false;
        }
        return true;
    }

    RowPipe pipe(3, std::size_t{step} * info.width);
    std::thread write_thread([&] {
        const std::uint16_t* cells = nullptr;
        std::uint32_t rows = 0;
        while (pipe.next_filled(cells, rows)) {
            bool ok = writer.write_rows(cells, rows);
            if (!ok) pipe.give_up();
            pipe.done_with();
            if (!ok) break;
        }
    });
    // Whatever way this ends, the writing thread is told and waited for.
    struct Join {
        RowPipe& pipe;
        std::thread& thread;
        ~Join() {
            pipe.close();
            if (thread.joinable()) thread.join();
        }
    } join{pipe, write_thread};

    bool sending = true;
    for (std::uint32_t done = 0; done < info.height; done += step) {
        if (cancelled(cancel)) return false;
        std::uint32_t n = std::min(step, info.height - done);
        std::uint16_t* cells = sending ? pipe.next_free() : nullptr;
        if (cells == nullptr) {
            // Writing failed; decoding goes on, since a reader failure
            // further on is what the image reports then.
            sending = false;
            reader_.skip_rows(n);
            continue;
        }
        reader_.read_rows(cells, n);
        pipe.filled(n);
    }
    pipe.close();
    write_thread.join();
    if (pipe.writer_gave_up()) writing = false;
    return true;
}

JobResult Converter::write(const Job& job, const std::atomic<bool>* cancel) {
    const ImageInfo* info = nullptr;
    try {
        info = &reader_.open(job.name.c_str(), true);
    } catch (const ReadError& e) {
        return rejected(e);
    }

    // Every step of the write is tried in turn; once one fails, the image is
    // still decoded to its end, because a reader failure there takes
    // precedence over a write failure.
    Diagnostics diagnostics;
    std::string reason = refusal(job);
    bool writing = reason.empty();
    OutputFile file;
    Tiff16Writer writer;
    if (writing && !fits_classic_tiff(info->width, info->height)) {
        // libtiff would find out only after writing 4 GiB; say it first.
        diagnostics.add("TIFFAppendToStrip", job.output + ": Maximum TIFF file size exceeded");
        diagnostics.os_error = EFBIG;
        writing = false;
    }
    if (writing && ((options_.make_dirs && !make_parent_dirs(job.output)) || !file.create(job.output))) {
        // Reported as libtiff reports an output it cannot create.
        diagnostics.os_error = errno;
        diagnostics.add("TIFFOpen", job.output + ": Cannot open");
        writing = false;
    }
    const char* description = info->description ? info->description->c_str() : "convert image";
    if (writing && !writer.open(file.fd(), job.output, info->width, info->height, 16, description, diagnostics))
        writing = false;

    // A large image is written on a second core while it decodes, when
    // one is free.
    constexpr std::uint64_t kLargeOutput = std::uint64_t{8} << 20;
    bool helper = writing && cores_ != nullptr && std::uint64_t{info->width} * info->height * 2 >= kLargeOutput &&
                  cores_->try_take();
    try {
        bool finished = stream_rows(*info, writer, writing, helper, cancel);
        if (helper) cores_->give_back();
        if (!finished) return JobResult{};
    } catch (const ReadError& e) {
        if (helper) cores_->give_back();
        return rejected(e);
    }
    if (!writing) {
        writer.abandon();
        file.discard();
    }
    if (writing && !writer.finish()) writing = false;
    if (!writing) {
        if (reason.empty()) reason = os_reason(diagnostics.os_error);
        return not_written(std::move(diagnostics), std::move(reason));
    }
    JobResult result;
    result.outcome = JobResult::Outcome::ready;
    result.file = std::move(file);
    return result;
}

}  // namespace korvint
