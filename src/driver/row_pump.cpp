#include "row_pump.h"

#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <system_error>

#include <korvint/lenient_reader.h>
#include <korvint/platform.h>
#include <korvint/reader.h>

namespace korvint {

namespace {

bool cancelled(const std::atomic<bool>* cancel) {
    return cancel != nullptr && cancel->load(std::memory_order_relaxed);
}

// Whether a failure is memory running out rather than anything in the file.
bool memory_ran_out(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::bad_alloc&) {
        return true;
    } catch (const ReadError& e) {
        return e.kind() == ReadError::Kind::no_memory;
    } catch (const LenientError& e) {
        return e.out_of_memory();
    } catch (...) {
        return false;
    }
}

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

// A further reader of the image: its source, the chunks it has decoded on
// their way to the writing thread, and the thread it decodes them on. Lost
// when it has no thread or its memory ran out: this thread decodes its
// share from then on.
struct Helper {
    Helper(RowSource& source, std::size_t cells) : source(source), pipe(3, cells) {}
    RowSource& source;
    ChunkPipe pipe;
    platform::Thread thread;
    bool lost = false;
};

// Rows too wide to hold: each row in parts, from the source to the sink.
bool pump_parts(const RowFeed& feed, RowSink& sink, std::vector<std::uint16_t>& buffer,
                const std::atomic<bool>* cancel) {
    RowSource& source = feed.source;
    source.begin();
    bool wanted = sink.wants_rows();
    if (wanted) buffer.resize(kPartCells);
    for (std::uint32_t row = 0; row < feed.height; ++row) {
        if (cancelled(cancel)) return false;
        if (!wanted) {
            source.skip(1);
            continue;
        }
        // After a write fails inside the row, the rest of it is still
        // decoded: a reader failure there takes precedence.
        for (std::uint32_t x = 0; x < feed.width; x += kPartCells) {
            const std::uint32_t n = std::min(kPartCells, feed.width - x);
            source.read_part(buffer.data(), n);
            if (wanted) wanted = sink.write_row_part(buffer.data(), n);
        }
    }
    return true;
}

}  // namespace

bool pump_rows(const RowFeed& feed, RowSink& sink, std::vector<std::uint16_t>& buffer,
               const std::atomic<bool>* cancel) {
    if (feed.width > kPartCells) return pump_parts(feed, sink, buffer, cancel);
    RowSource& source = feed.source;
    source.begin();
    const std::uint32_t width = feed.width, height = feed.height;
    const std::uint32_t step = batch_rows(width);
    // With helpers: chunks of whole units, about a batch of cells each, dealt
    // round the readers, this thread's first.
    std::uint32_t chunk = 0;
    std::uint64_t chunks = 0;
    std::span<RowSource* const> sources;
    if (feed.helpers != nullptr) {
        const std::uint32_t unit = source.unit();
        chunk = std::max(unit, step / unit * unit);
        chunks = (std::uint64_t{height} + chunk - 1) / chunk;
        // A helper's chunks are whole units, held a few at a time: not for
        // units of many rows (tall tiles, long strips), whose memory would
        // follow them.
        constexpr std::uint64_t kMaxChunkBytes = std::uint64_t{16} << 20;
        if (chunks >= 2 && std::uint64_t{chunk} * width * 2 <= kMaxChunkBytes)
            sources = feed.helpers->open(static_cast<std::size_t>(std::min<std::uint64_t>(chunks - 1, SIZE_MAX)));
    }

    auto rows_of = [&](std::uint64_t c) {
        return static_cast<std::uint32_t>(std::min<std::uint64_t>(chunk, height - c * chunk));
    };
    // Helpers are a help, never a need: one without the memory for its
    // chunks is not made, and the chunks of one without a thread are this
    // thread's to decode, as with one job.
    std::vector<std::unique_ptr<Helper>> helpers;
    try {
        helpers.reserve(sources.size());
        for (RowSource* s : sources) helpers.push_back(std::make_unique<Helper>(*s, std::size_t{chunk} * width));
    } catch (const std::bad_alloc&) {
    }
    const std::uint64_t readers = helpers.size() + 1;
    for (std::size_t h = 0; h < helpers.size(); ++h) {
        Helper& helper = *helpers[h];
        try {
            helper.thread = platform::Thread([&, &helper = helper, first = h + 1] {
                ChunkPipe& pipe = helper.pipe;
                for (std::uint64_t c = first; c < chunks; c += readers) {
                    std::uint16_t* cells = pipe.next_free();
                    if (cells == nullptr) break;
                    try {
                        helper.source.jump_to(static_cast<std::uint32_t>(c * chunk));
                        helper.source.read(cells, rows_of(c));
                        pipe.filled(rows_of(c));
                    } catch (...) {
                        // Its failure is the image's only if no earlier chunk
                        // fails: this thread decides when it gets there.
                        pipe.filled(0, std::current_exception());
                        break;
                    }
                }
                pipe.close();
            });
        } catch (const std::bad_alloc&) {
            helper.lost = true;
        } catch (const std::system_error&) {
            helper.lost = true;
        }
    }
    // However this ends, every helper is stopped, then waited for.
    struct Join {
        std::vector<std::unique_ptr<Helper>>& helpers;
        ~Join() {
            for (auto& h : helpers)
                if (h->thread.joinable()) h->pipe.stop();
            for (auto& h : helpers)
                if (h->thread.joinable()) h->thread.join();
        }
    } join{helpers};

    bool wanted = sink.wants_rows();
    if (wanted) buffer.resize(std::size_t{helpers.empty() ? step : chunk} * width);
    auto write = [&](const std::uint16_t* cells, std::uint32_t n) {
        if (wanted) wanted = sink.write_rows(cells, n);
    };
    if (helpers.empty()) {
        for (std::uint32_t done = 0; done < height; done += step) {
            if (cancelled(cancel)) return false;
            const std::uint32_t n = std::min(step, height - done);
            if (!wanted) {
                source.skip(n);
                continue;
            }
            source.read(buffer.data(), n);
            write(buffer.data(), n);
        }
        return true;
    }

    for (std::uint64_t c = 0; c < chunks; ++c) {
        if (cancelled(cancel)) return false;
        const std::uint32_t n = rows_of(c);
        if (const std::uint64_t h = c % readers; h != 0 && !helpers[h - 1]->lost) {
            Helper& helper = *helpers[h - 1];
            const std::uint16_t* cells = nullptr;
            std::uint32_t got = 0;
            std::exception_ptr error;
            if (!helper.pipe.next(cells, got, error)) throw std::logic_error("korvint: a decoded chunk went missing");
            if (!error) {
                write(cells, got);
                helper.pipe.done_with();
                continue;
            }
            // The helper ran out of memory: not the image's fault, so this
            // thread decodes that chunk and the rest of the helper's share.
            if (!memory_ran_out(error)) std::rethrow_exception(error);
            helper.lost = true;
        }
        if (c > 0) source.jump_to(static_cast<std::uint32_t>(c * chunk));
        if (wanted) {
            source.read(buffer.data(), n);
            write(buffer.data(), n);
        } else {
            source.skip(n);
        }
    }
    return true;
}

}  // namespace korvint
