#include "row_pump.h"

#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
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

// The chunks of one image shared by its readers. Each reader takes the
// next chunk no reader has taken, so that the chunks of each go forward (a
// reader only jumps forward); a helper decodes into a few buffers of its
// own, and the writing thread hands every chunk to the sink in order. A
// chunk that failed to decode carries its exception instead of rows.
class Crew {
public:
    static constexpr std::size_t kSlots = 3;  // a helper's buffers

    // Throws std::bad_alloc.
    Crew(std::size_t helpers, std::size_t cells, std::uint64_t chunks)
        : rings_(std::make_unique<Ring[]>(helpers)), helpers_(helpers), chunks_(chunks) {
        // Left as they come (not zeroed here): each helper's pages are
        // touched first by its own thread, in parallel, as it decodes.
        for (std::size_t h = 0; h < helpers; ++h)
            for (Slot& slot : rings_[h].slots) slot.cells.reset(new std::uint16_t[cells]);
    }

    // Helper h: the next chunk and a buffer for it, once it has a free one;
    // false when no chunk is left or none is wanted any more.
    bool claim(std::size_t h, std::uint64_t& chunk, std::uint16_t*& cells) {
        Ring& ring = rings_[h];
        std::unique_lock lock(mutex_);
        ring.space.wait(lock, [&] { return ring.used < kSlots || stopped_; });
        if (stopped_ || next_ >= chunks_) return false;
        ring.pending = (ring.first + ring.used) % kSlots;
        Slot& slot = ring.slots[ring.pending];
        slot.chunk = chunk = next_++;
        slot.filled = false;
        ++ring.used;
        cells = slot.cells.get();
        return true;
    }
    // Helper h: its last chunk decoded, or failed.
    void filled(std::size_t h, std::uint32_t rows, std::exception_ptr error = nullptr) {
        Ring& ring = rings_[h];
        std::lock_guard lock(mutex_);
        Slot& slot = ring.slots[ring.pending];
        slot.rows = rows;
        slot.error = std::move(error);
        slot.filled = true;
        writer_.notify_one();
    }

    // What the writing thread does for chunk c: decode it (no reader had
    // it), hand over helper h's rows of it (or its failure), or, while a
    // helper decodes it and `ahead` allows, decode a later chunk meanwhile.
    struct Turn {
        enum class Kind { own, helper, ahead } kind = Kind::own;
        std::size_t helper = 0;
        std::uint64_t chunk = 0;  // for ahead
        const std::uint16_t* cells = nullptr;
        std::uint32_t rows = 0;
        std::exception_ptr error;
    };
    Turn turn(std::uint64_t c, bool ahead) {
        std::unique_lock lock(mutex_);
        for (;;) {
            Turn t;
            if (next_ == c) {
                ++next_;
                return t;
            }
            // Taken by a helper: the oldest of those it still holds.
            std::size_t h = 0;
            while (h < helpers_ && (rings_[h].used == 0 || rings_[h].slots[rings_[h].first].chunk != c)) ++h;
            if (h == helpers_) throw std::logic_error("korvint: a decoded chunk went missing");
            const Slot& slot = rings_[h].slots[rings_[h].first];
            if (slot.filled) {
                t.kind = Turn::Kind::helper;
                t.helper = h;
                t.cells = slot.cells.get();
                t.rows = slot.rows;
                t.error = slot.error;
                return t;
            }
            if (ahead && next_ < chunks_) {
                t.kind = Turn::Kind::ahead;
                t.chunk = next_++;
                return t;
            }
            writer_.wait(lock);
        }
    }
    // Writer: done with helper h's oldest chunk.
    void release(std::size_t h) {
        Ring& ring = rings_[h];
        std::lock_guard lock(mutex_);
        ring.slots[ring.first].error = nullptr;
        ring.first = (ring.first + 1) % kSlots;
        --ring.used;
        ring.space.notify_one();
    }
    // Writer: no more chunks are wanted.
    void stop() {
        std::lock_guard lock(mutex_);
        stopped_ = true;
        for (std::size_t h = 0; h < helpers_; ++h) rings_[h].space.notify_one();
    }

private:
    struct Slot {
        std::unique_ptr<std::uint16_t[]> cells;
        std::uint64_t chunk = 0;
        std::uint32_t rows = 0;
        std::exception_ptr error;
        bool filled = false;
    };
    struct Ring {
        Slot slots[kSlots];
        std::size_t first = 0;    // the oldest slot taken
        std::size_t used = 0;     // slots taken, from first on
        std::size_t pending = 0;  // the slot being decoded
        std::condition_variable space;
    };
    std::mutex mutex_;
    std::condition_variable writer_;
    std::unique_ptr<Ring[]> rings_;
    const std::size_t helpers_;
    const std::uint64_t chunks_;
    std::uint64_t next_ = 0;  // the first chunk no reader has taken
    bool stopped_ = false;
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
    // With helpers: chunks of whole units, about a batch of cells each, each
    // decoded by whichever reader takes it first.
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
    // Helpers are a help, never a need: without the memory for their
    // buffers, this thread decodes everything, as with one job; a helper
    // without a thread takes no chunk.
    std::optional<Crew> crew;
    try {
        if (!sources.empty()) crew.emplace(sources.size(), std::size_t{chunk} * width, chunks);
    } catch (const std::bad_alloc&) {
    }
    std::vector<platform::Thread> threads;
    if (crew) {
        try {
            threads.reserve(sources.size());
            for (std::size_t h = 0; h < sources.size(); ++h)
                threads.emplace_back([&, h, &helper = *sources[h], &crew = *crew] {
                    std::uint64_t c = 0;
                    std::uint16_t* cells = nullptr;
                    while (crew.claim(h, c, cells)) {
                        try {
                            helper.jump_to(static_cast<std::uint32_t>(c * chunk));
                            helper.read(cells, rows_of(c));
                            crew.filled(h, rows_of(c));
                        } catch (...) {
                            // Its failure is the image's only if no earlier
                            // chunk fails: the writer decides when it gets there.
                            crew.filled(h, 0, std::current_exception());
                            break;
                        }
                    }
                });
        } catch (const std::bad_alloc&) {
        } catch (const std::system_error&) {
        }
    }
    // However this ends, every helper is stopped, then waited for.
    struct Join {
        std::optional<Crew>& crew;
        std::vector<platform::Thread>& threads;
        ~Join() {
            if (threads.empty()) return;
            crew->stop();
            for (platform::Thread& t : threads) t.join();
        }
    } join{crew, threads};

    bool wanted = sink.wants_rows();
    if (wanted) buffer.resize(std::size_t{threads.empty() ? step : chunk} * width);
    auto write = [&](const std::uint16_t* cells, std::uint32_t n) {
        if (wanted) wanted = sink.write_rows(cells, n);
    };
    if (threads.empty()) {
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

    // This thread's own chunks go into buffer: decoded in their turn, or
    // ahead of it while it waits for a helper's, to be written (or their
    // failure thrown) in their turn.
    auto decode = [&](std::uint64_t c) {
        if (c > 0) source.jump_to(static_cast<std::uint32_t>(c * chunk));
        if (wanted)
            source.read(buffer.data(), rows_of(c));
        else
            source.skip(rows_of(c));
    };
    constexpr std::uint64_t kNone = UINT64_MAX;
    std::uint64_t ahead = kNone;
    std::exception_ptr ahead_error;
    for (std::uint64_t c = 0; c < chunks; ++c) {
        if (cancelled(cancel)) return false;
        if (ahead == c) {
            ahead = kNone;
            if (ahead_error) std::rethrow_exception(ahead_error);
            write(buffer.data(), rows_of(c));
            continue;
        }
        for (;;) {
            Crew::Turn t = crew->turn(c, ahead == kNone);
            if (t.kind == Crew::Turn::Kind::ahead) {
                ahead = t.chunk;
                try {
                    decode(t.chunk);
                } catch (...) {
                    ahead_error = std::current_exception();
                }
                continue;
            }
            if (t.kind == Crew::Turn::Kind::helper) {
                if (!t.error) {
                    write(t.cells, t.rows);
                    crew->release(t.helper);
                    break;
                }
                // A helper that ran out of memory leaves the chunk to this
                // thread, unless it has gone past it (its chunk ahead): then
                // the image is out of memory, and tried again on one reader.
                if (!memory_ran_out(t.error) || ahead != kNone) std::rethrow_exception(t.error);
                crew->release(t.helper);
            }
            decode(c);
            write(buffer.data(), rows_of(c));
            break;
        }
    }
    return true;
}

}  // namespace korvint
