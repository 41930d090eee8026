#include "convert.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <thread>

#include "paths.h"

#include <korvint/platform.h>

namespace korvint {

namespace {

constexpr std::size_t kBatchBytes = 256 * 1024;

// A row of more output than this is decoded and written in parts of this
// size (a multiple of 8 samples), so that memory does not follow the width.
constexpr std::uint32_t kPartCells = 512 * 1024;

bool cancelled(const std::atomic<bool>* cancel) {
    return cancel != nullptr && cancel->load(std::memory_order_relaxed);
}

JobResult rejected(const ReadError& e) {
    JobResult r;
    r.outcome = JobResult::Outcome::rejected;
    r.message = e.message();
    r.kind = e.kind();
    r.message_id = e.message_id();
    r.detail = e.detail();
    return r;
}

JobResult not_written(Diagnostics diagnostics, std::string reason) {
    JobResult r;
    r.outcome = JobResult::Outcome::not_written;
    r.diagnostics = std::move(diagnostics);
    r.reason = std::move(reason);
    return r;
}

std::string os_reason(int err) { return err != 0 ? platform::error_text(err) : std::string(); }

// make's rule: the output is newer than the input it was made from.
bool is_up_to_date(const Job& job) {
    const platform::FileStatus in = platform::status_of(job.name.c_str());
    const platform::FileStatus out = platform::status_of(job.output.c_str());
    if (in.error != 0 || out.error != 0 || out.kind != platform::FileKind::regular) return false;
    if (out.modified_s != in.modified_s) return out.modified_s > in.modified_s;
    return out.modified_ns > in.modified_ns;
}

// Why the output of this job must not be written, whatever the image holds;
// empty when it may be.
std::string refusal(const Job& job) {
    if (climbs_out(job.name)) return "outside the output directory";
    // Replacing the input's own directory entry would lose the input, and so
    // would replacing the entry its symbolic links lead to. Hard links to it
    // elsewhere are not this case: replacing one name keeps the data under
    // the others. An output directory that did not exist when the name was
    // listed may have been made since (--mkdir): looked up again.
    const EntryKey& output = job.output_entry.lexical.empty() ? job.output_entry : entry_of(job.output, false);
    if (job.input.own == output || job.input.read == output) return "it would replace its input " + job.name;
    return {};
}

}  // namespace

std::string compression_name(std::uint16_t compression) {
    switch (compression) {
        case 1: return "uncompressed";
        case 2: return "CCITT RLE";
        case 3: return "CCITT G3";
        case 4: return "CCITT G4";
        case 5: return "LZW";
        case 6: return "old JPEG";
        case 7: return "JPEG";
        case 8:
        case 32946: return "Deflate";
        case 32766: return "NeXT";
        case 32771: return "CCITT RLEW";
        case 32773: return "PackBits";
        case 32809: return "ThunderScan";
        case 32909: return "PixarLog";
        case 34661: return "JBIG";
        case 34676: return "SGILog";
        case 34677: return "SGILog24";
        case 34712: return "JPEG 2000";
        case 34887: return "LERC";
        case 34925: return "LZMA";
        case 50000: return "ZSTD";
        case 50001: return "WebP";
        default: return "Compression " + std::to_string(compression);
    }
}

namespace {

// Chunks of rows decoded on the second thread, on their way to the thread
// that writes: a few buffers in a ring, handed over in order. A chunk that
// failed to decode carries its exception instead of rows.
class ChunkPipe {
public:
    ChunkPipe(std::size_t slots, std::size_t cells)
        : cells_(slots, std::vector<std::uint16_t>(cells)), rows_(slots), errors_(slots) {}

    // Decoder: an empty buffer to fill, or null once the chunks are no
    // longer wanted.
    std::uint16_t* next_free() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return filled_ < cells_.size() || stopped_; });
        return stopped_ ? nullptr : cells_[(first_ + filled_) % cells_.size()].data();
    }
    void filled(std::uint32_t rows, std::exception_ptr error = nullptr) {
        std::lock_guard lock(mutex_);
        rows_[(first_ + filled_) % cells_.size()] = rows;
        errors_[(first_ + filled_) % cells_.size()] = std::move(error);
        ++filled_;
        changed_.notify_all();
    }

    // Writer: the next chunk in order; false when the decoder has stopped
    // without one.
    bool next(const std::uint16_t*& cells, std::uint32_t& rows, std::exception_ptr& error) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return filled_ > 0 || closed_; });
        if (filled_ == 0) return false;
        cells = cells_[first_].data();
        rows = rows_[first_];
        error = errors_[first_];
        return true;
    }
    void done_with() {
        std::lock_guard lock(mutex_);
        errors_[first_] = nullptr;
        first_ = (first_ + 1) % cells_.size();
        --filled_;
        changed_.notify_all();
    }
    // Writer: no more chunks are wanted.
    void stop() {
        std::lock_guard lock(mutex_);
        stopped_ = true;
        changed_.notify_all();
    }
    // Decoder: no more chunks will come.
    void close() {
        std::lock_guard lock(mutex_);
        closed_ = true;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::vector<std::uint16_t>> cells_;
    std::vector<std::uint32_t> rows_;
    std::vector<std::exception_ptr> errors_;
    std::size_t first_ = 0;   // the oldest filled buffer
    std::size_t filled_ = 0;  // filled buffers, from first_ on
    bool stopped_ = false;
    bool closed_ = false;
};

}  // namespace

namespace {

// Rows per decoding step: a few hundred KiB of cells, at least one row.
std::uint32_t batch_rows(std::uint32_t width) {
    std::size_t row_bytes = std::size_t{width} * 2;
    return static_cast<std::uint32_t>(std::max<std::size_t>(1, kBatchBytes / std::max<std::size_t>(row_bytes, 1)));
}

class StrictRows : public RowSource {
public:
    explicit StrictRows(ImageReader& reader) : reader_(reader) {}
    void begin() override { reader_.begin_rows(); }
    void read(std::uint16_t* dst, std::uint32_t count) override { reader_.read_rows(dst, count); }
    void read_part(std::uint16_t* dst, std::uint32_t count) override { reader_.read_row_part(dst, count); }
    void skip(std::uint32_t count) override { reader_.skip_rows(count); }
    std::uint32_t unit() const override { return reader_.rows_per_strip(); }
    void jump_to(std::uint32_t row) override { reader_.jump_to_row(row); }

private:
    ImageReader& reader_;
};

class LenientRows : public RowSource {
public:
    LenientRows(LenientReader& reader, std::uint32_t width) : reader_(reader), width_(width) {}
    void begin() override {}
    void read(std::uint16_t* dst, std::uint32_t count) override { reader_.read_rows(dst, count); }
    void read_part(std::uint16_t* dst, std::uint32_t count) override { reader_.read_row_part(dst, count); }
    void skip(std::uint32_t count) override {
        // libtiff decodes every row anyway; they land in a scratch batch,
        // or a part of a row at a time for wide rows.
        if (width_ > kPartCells) {
            scratch_.resize(kPartCells);
            for (std::uint32_t r = 0; r < count; ++r)
                for (std::uint32_t x = 0; x < width_; x += kPartCells)
                    reader_.read_row_part(scratch_.data(), std::min(kPartCells, width_ - x));
            return;
        }
        const std::uint32_t step = batch_rows(width_);
        scratch_.resize(std::size_t{step} * width_);
        for (std::uint32_t done = 0; done < count; done += step)
            reader_.read_rows(scratch_.data(), std::min(step, count - done));
    }
    std::uint32_t unit() const override { return reader_.rows_per_unit(); }
    void jump_to(std::uint32_t row) override { reader_.jump_to_row(row); }

private:
    LenientReader& reader_;
    std::uint32_t width_;
    std::vector<std::uint16_t> scratch_;
};

// The failures libtiff may read where the strict reader cannot (--lenient),
// and how the check line says why: empty for the others. "tiled" only on a
// further condition the caller checks (libtiff finds tiles).
std::string lenient_reason(ReadError::Kind kind) {
    using Kind = ReadError::Kind;
    switch (kind) {
        case Kind::compression: return "compression";
        case Kind::planar_configuration: return "PlanarConfiguration 2";
        case Kind::no_strip_offsets: return "tiled";
        case Kind::bigtiff_header: return "BigTIFF";
        case Kind::spare_strip_bytes: return "strips with bytes to spare";
        case Kind::lzw_without_end_code: return "LZW strips without an end code";
        case Kind::malformed:
        case Kind::not_found:
        case Kind::not_tiff:
        case Kind::io:
        case Kind::no_memory:
        case Kind::unsupported: return {};
    }
    return {};
}

// Whether a failure is memory running out rather than anything in the file.
bool memory_ran_out(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::bad_alloc&) {
        return true;
    } catch (const ReadError& e) {
        return e.kind() == ReadError::Kind::no_memory;
    } catch (...) {
        return false;
    }
}

// Gives back a core taken for a writing thread, however the image ends.
struct HelperCore {
    CoreBudget* cores = nullptr;
    bool taken = false;
    ~HelperCore() {
        if (taken) cores->give_back();
    }
};

}  // namespace

JobResult Converter::convert(const Job& job, const std::atomic<bool>* cancel) {
    if (job.too_long) {
        // What opening it would say, without handing the name to the system.
        return rejected(ReadError(job.name, ReadError::Message::file_not_found, platform::error_text(ENAMETOOLONG)));
    }
    if (options_.update && is_up_to_date(job)) {
        JobResult r;
        r.outcome = JobResult::Outcome::up_to_date;
        return r;
    }
    // libtiff reads the very file the strict reader opened: the name may
    // have been given to another file since (a FIFO would block libtiff).
    reader_.keep_file(options_.lenient);
    JobResult result = strict(job, cancel);
    reader_.close();
    struct Kept {
        platform::FileHandle fd;
        ~Kept() { platform::close_file(fd); }
    } file{reader_.take_file()};
    if (result.outcome == JobResult::Outcome::rejected && options_.lenient && file.fd != platform::kNoFile &&
        !lenient_reason(result.kind).empty())
        result = lenient(job, file.fd, std::move(result), cancel);
    lenient_.close();
    return result;
}

JobResult Converter::strict(const Job& job, const std::atomic<bool>* cancel) {
    try {
        // The description too under --check: it is part of the output's size.
        const ImageInfo& info = reader_.open(job.name.c_str(), true);
        Picture picture{info.width, info.height, info.bits, info.compression, &info.description};
        StrictRows rows(reader_);
        StrictRows twin_rows(reader_twin_);
        auto open_twin = [&]() -> RowSource* {
            try {
                reader_twin_.open_same(reader_, false);
                reader_twin_.begin_rows();
                return &twin_rows;
            } catch (const ReadError&) {
                return nullptr;  // the first reader meets the same fault
            }
        };
        JobResult result = produce(job, picture, rows, open_twin, cancel);
        reader_twin_.close();
        return result;
    } catch (const ReadError& e) {
        reader_twin_.close();
        return rejected(e);
    }
}

JobResult Converter::lenient(const Job& job, platform::FileHandle fd, JobResult refused, const std::atomic<bool>* cancel) {
    std::string via = lenient_reason(refused.kind);
    // The image keeps the strict reader's line; --check adds libtiff's reason.
    auto failed = [&](const LenientError& e) {
        refused.detail = refused.detail.empty() ? std::string("libtiff: ") + e.what()
                                                : refused.detail + "; libtiff: " + e.what();
        return std::move(refused);
    };
    try {
        const LenientInfo& info = lenient_.open(fd, job.name.c_str());
        if (via == "tiled" && !info.tiled) return refused;
        if (via == "compression") via = "Compression " + std::to_string(info.compression);
        Picture picture{info.width, info.height, info.bits, info.compression, &info.description};
        LenientRows rows(lenient_, info.width);
        LenientRows twin_rows(lenient_twin_, info.width);
        auto open_twin = [&]() -> RowSource* {
            try {
                lenient_twin_.open(fd, job.name.c_str());
                return &twin_rows;
            } catch (const LenientError&) {
                return nullptr;
            }
        };
        JobResult result = produce(job, picture, rows, open_twin, cancel);
        lenient_twin_.close();
        result.via = via;
        return result;
    } catch (const LenientError& e) {
        lenient_twin_.close();
        return failed(e);
    }
}

template <class OpenTwin>
JobResult Converter::produce(const Job& job, const Picture& picture, RowSource& source, OpenTwin open_twin,
                             const std::atomic<bool>* cancel) {
    if (options_.check) {
        source.begin();
        const std::uint32_t step = batch_rows(picture.width);
        for (std::uint32_t done = 0; done < picture.height; done += step) {
            if (cancelled(cancel)) return JobResult{};
            source.skip(std::min(step, picture.height - done));
        }
        std::string why = refusal(job);
        if (why.empty() && !fits_classic_tiff(picture.width, picture.height, description_of(picture)))
            why = os_reason(EFBIG);
        if (why.empty()) {
            std::string dir = parent_of(job.output);
            // --mkdir would create what is missing; it has to be creatable.
            if (options_.make_dirs) {
                while (platform::status_of(dir.c_str()).error == ENOENT && dir != parent_of(dir)) dir = parent_of(dir);
            }
            if (const int rc = platform::check_writable_directory(dir.c_str()); rc != 0) why = os_reason(rc);
        }
        if (!why.empty()) return not_written({}, why);
        JobResult result;
        result.outcome = JobResult::Outcome::checked;
        result.width = picture.width;
        result.height = picture.height;
        result.bits = picture.bits;
        result.compression = picture.compression;
        return result;
    }

    // Every step of the write is tried in turn; once one fails, the image is
    // still decoded to its end, because a reader failure there takes
    // precedence over a write failure.
    Diagnostics diagnostics;
    std::string reason = refusal(job);
    bool writing = reason.empty();
    OutputFile file;
    Tiff16Writer writer;
    const char* description = description_of(picture);
    if (writing && !fits_classic_tiff(picture.width, picture.height, description)) {
        // libtiff would find out only after writing 4 GiB; say it first.
        diagnostics.add(kAppendModule, job.output + kTooLarge);
        diagnostics.os_error = EFBIG;
        writing = false;
    }
    std::string unsynced_dir;
    int unsynced_error = 0;
    if (writing) {
        int created = 0;
        if (options_.make_dirs && !make_parent_dirs(job.output, options_.sync, &unsynced_dir, &unsynced_error))
            created = errno;
        else
            created = file.create(job.output);
        if (created != 0) {
            // Reported as libtiff reports an output it cannot create.
            diagnostics.os_error = created;
            diagnostics.add(kOpenModule, job.output + kCannotOpen);
            writing = false;
        }
    }
    if (writing &&
        !writer.open(file.handle(), job.output, picture.width, picture.height, 16, description, diagnostics))
        writing = false;

    // A large image is decoded on two cores, when a second one is free and
    // decoding is the work: uncompressed strips of whole bytes or of single
    // bits are read faster than a second thread could hand its rows over.
    constexpr std::uint64_t kLargeOutput = std::uint64_t{8} << 20;
    const bool plain_copy = picture.compression == 1 && (picture.bits <= 1 || picture.bits == 8 || picture.bits == 16);
    HelperCore helper{cores_};
    helper.taken = cores_ != nullptr && !plain_copy && picture.width <= kPartCells &&
                   std::uint64_t{picture.width} * picture.height * 2 >= kLargeOutput && cores_->try_take();
    RowSource* twin = helper.taken ? open_twin() : nullptr;
    if (!stream_rows(picture, source, twin, writer, writing, cancel)) return JobResult{};
    if (writing && !writer.finish()) writing = false;
    JobResult result;
    if (!writing) {
        writer.abandon();
        file.discard();
        if (reason.empty()) reason = os_reason(diagnostics.os_error);
        result = not_written(std::move(diagnostics), std::move(reason));
    } else {
        result.outcome = JobResult::Outcome::ready;
        const platform::FileStatus written = platform::status_of(file.handle());
        if (written.error == 0) result.bytes_written = written.size;
        result.width = picture.width;
        result.height = picture.height;
        result.bits = picture.bits;
        result.compression = picture.compression;
        result.file = std::move(file);
    }
    result.unsynced_dir = std::move(unsynced_dir);
    result.unsynced_error = unsynced_error;
    return result;
}

bool Converter::stream_parts(const Picture& picture, RowSource& source, Tiff16Writer& writer, bool& writing,
                             const std::atomic<bool>* cancel) {
    source.begin();
    if (writing) rows_.resize(kPartCells);
    for (std::uint32_t row = 0; row < picture.height; ++row) {
        if (cancelled(cancel)) return false;
        if (!writing) {
            source.skip(1);
            continue;
        }
        // After a write fails inside the row, the rest of it is still
        // decoded: a reader failure there takes precedence.
        for (std::uint32_t x = 0; x < picture.width; x += kPartCells) {
            const std::uint32_t n = std::min(kPartCells, picture.width - x);
            source.read_part(rows_.data(), n);
            if (writing && !writer.write_row_part(rows_.data(), n)) writing = false;
        }
    }
    return true;
}

bool Converter::stream_rows(const Picture& picture, RowSource& source, RowSource* twin, Tiff16Writer& writer,
                            bool& writing, const std::atomic<bool>* cancel) {
    if (picture.width > kPartCells) return stream_parts(picture, source, writer, writing, cancel);
    source.begin();
    const std::uint32_t width = picture.width, height = picture.height;
    // Chunks of whole units, about a batch of cells each: every other one
    // goes to the twin.
    const std::uint32_t unit = source.unit();
    const std::uint32_t step = batch_rows(width);
    const std::uint32_t chunk = std::max(unit, step / unit * unit);
    const std::uint64_t chunks = (std::uint64_t{height} + chunk - 1) / chunk;
    // The twin's chunks are whole units, held a few at a time: not for units
    // of many rows (tall tiles, long strips), whose memory would follow them.
    constexpr std::uint64_t kMaxChunkBytes = std::uint64_t{16} << 20;
    if (twin != nullptr && (chunks < 2 || std::uint64_t{chunk} * width * 2 > kMaxChunkBytes)) twin = nullptr;

    auto rows_of = [&](std::uint64_t c) {
        return static_cast<std::uint32_t>(std::min<std::uint64_t>(chunk, height - c * chunk));
    };
    // The second reader is a help, never a need: without the memory or the
    // thread for it, this thread decodes everything, as with one job.
    std::optional<ChunkPipe> pipe;
    std::thread twin_thread;
    if (twin != nullptr) {
        try {
            pipe.emplace(3, std::size_t{chunk} * width);
            twin_thread = std::thread([&, &pipe = *pipe] {
                for (std::uint64_t c = 1; c < chunks; c += 2) {
                    std::uint16_t* cells = pipe.next_free();
                    if (cells == nullptr) break;
                    try {
                        twin->jump_to(static_cast<std::uint32_t>(c * chunk));
                        twin->read(cells, rows_of(c));
                        pipe.filled(rows_of(c));
                    } catch (...) {
                        // Its failure is the image's only if no earlier chunk
                        // fails: the writing thread decides when it gets there.
                        pipe.filled(0, std::current_exception());
                        break;
                    }
                }
                pipe.close();
            });
        } catch (const std::bad_alloc&) {
            twin = nullptr;
        } catch (const std::system_error&) {
            twin = nullptr;
        }
        if (twin == nullptr) pipe.reset();
    }
    // However this ends, the second thread is stopped and waited for.
    struct Join {
        std::optional<ChunkPipe>& pipe;
        std::thread& thread;
        ~Join() {
            if (!thread.joinable()) return;
            pipe->stop();
            thread.join();
        }
    } join{pipe, twin_thread};
    if (writing) rows_.resize(std::size_t{twin != nullptr ? chunk : step} * width);

    auto write = [&](const std::uint16_t* cells, std::uint32_t n) {
        if (writing && !writer.write_rows(cells, n)) writing = false;
    };
    if (twin == nullptr) {
        for (std::uint32_t done = 0; done < height; done += step) {
            if (cancelled(cancel)) return false;
            std::uint32_t n = std::min(step, height - done);
            if (!writing) {
                source.skip(n);
                continue;
            }
            source.read(rows_.data(), n);
            write(rows_.data(), n);
        }
        return true;
    }

    bool twin_lost = false;
    for (std::uint64_t c = 0; c < chunks; ++c) {
        if (cancelled(cancel)) return false;
        const std::uint32_t n = rows_of(c);
        if (c % 2 == 1 && !twin_lost) {
            const std::uint16_t* cells = nullptr;
            std::uint32_t got = 0;
            std::exception_ptr error;
            if (!pipe->next(cells, got, error)) throw std::logic_error("korvint: a decoded chunk went missing");
            if (!error) {
                write(cells, got);
                pipe->done_with();
                continue;
            }
            // The second reader ran out of memory: not the image's fault, so
            // this thread decodes that chunk and the rest itself.
            if (!memory_ran_out(error)) std::rethrow_exception(error);
            twin_lost = true;
        }
        if (c > 0) source.jump_to(static_cast<std::uint32_t>(c * chunk));
        if (writing) {
            source.read(rows_.data(), n);
            write(rows_.data(), n);
        } else {
            source.skip(n);
        }
    }
    return true;
}

}  // namespace korvint
