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
#include <korvint/tiff16_writer.h>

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
    // helper decodes it, decode a later chunk before ahead_end meanwhile.
    struct Turn {
        enum class Kind { own, helper, ahead } kind = Kind::own;
        std::size_t helper = 0;
        std::uint64_t chunk = 0;  // for ahead
        const std::uint16_t* cells = nullptr;
        std::uint32_t rows = 0;
        std::exception_ptr error;
    };
    Turn turn(std::uint64_t c, std::uint64_t ahead_end) {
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
            if (next_ < ahead_end) {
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

// Where each chunk of a run of pages lies: a page's chunks are whole units
// of its own, about a batch of cells each, numbered on from the page before.
class Chunks {
public:
    // Throws std::bad_alloc.
    explicit Chunks(std::span<const PageShape> pages) : pages_(pages), rows_(pages.size()), first_(pages.size() + 1) {
        for (std::size_t p = 0; p < pages.size(); ++p) {
            const PageShape& page = pages[p];
            const std::uint32_t unit = std::max<std::uint32_t>(page.unit, 1);
            rows_[p] = std::max(unit, batch_rows(page.width) / unit * unit);
            first_[p + 1] = first_[p] + (std::uint64_t{page.height} + rows_[p] - 1) / rows_[p];
            max_cells_ = std::max(max_cells_, std::uint64_t{rows_[p]} * page.width);
        }
    }
    std::uint64_t count() const { return first_.back(); }
    // The first chunk after page p's.
    std::uint64_t end_of(std::uint32_t page) const { return first_[page + 1]; }
    std::uint64_t max_cells() const { return max_cells_; }

    struct Where {
        std::uint32_t page = 0, row = 0, rows = 0;
    };
    // Chunk c, looked for from page `from` on: each reader's chunks go forward.
    Where where(std::uint64_t c, std::uint32_t from) const {
        std::uint32_t p = from;
        while (first_[p + 1] <= c) ++p;
        const auto row = static_cast<std::uint32_t>((c - first_[p]) * rows_[p]);
        return {p, row, std::min(rows_[p], pages_[p].height - row)};
    }

private:
    std::span<const PageShape> pages_;
    std::vector<std::uint32_t> rows_;    // each page's rows a chunk
    std::vector<std::uint64_t> first_;  // each page's first chunk, then the count
    std::uint64_t max_cells_ = 0;
};

// Writes one thread's rows at their place in the output, on the boundaries
// the writer keeps to (kOutputAlign) where it can: the bytes past the last
// boundary a write reaches are held and go out with the next rows.
class Placer {
public:
    // Throws std::bad_alloc.
    explicit Placer(platform::FileHandle file) : file_(file) { held_.reserve(static_cast<std::size_t>(kOutputAlign)); }

    // n bytes for byte `at` on; 0, or the errno of a write that failed.
    int put(const std::uint8_t* bytes, std::size_t n, std::uint64_t at) {
        if (!held_.empty() && held_at_ + held_.size() != at) {
            if (const int e = flush()) return e;
        }
        const std::uint64_t start = held_.empty() ? at : held_at_;
        const std::uint64_t cut = (at + n) / kOutputAlign * kOutputAlign;
        if (cut <= start) {
            if (held_.empty()) held_at_ = at;
            held_.insert(held_.end(), bytes, bytes + n);
            return 0;
        }
        // What is held has no boundary inside it, so the cut lies in the new bytes.
        const auto before = static_cast<std::size_t>(cut - at);
        platform::Slice pieces[2] = {{held_.data(), held_.size()}, {bytes, before}};
        const int e = held_.empty() ? platform::write_at(file_, at, bytes, before)
                                    : platform::write_slices_at(file_, start, pieces, 2);
        held_.assign(bytes + before, bytes + n);
        held_at_ = cut;
        return e;
    }
    // What is held, written to its end.
    int flush() {
        if (held_.empty()) return 0;
        const int e = platform::write_at(file_, held_at_, held_.data(), held_.size());
        held_.clear();
        return e;
    }

private:
    platform::FileHandle file_;
    std::vector<std::uint8_t> held_;
    std::uint64_t held_at_ = 0;
};

// Pages taken whole, each by whichever thread is free, and written at their
// place by it; the writing thread tells the sink of them in order.
class PageBoard {
public:
    enum class State { pending, placed, failed };

    // Throws std::bad_alloc.
    explicit PageBoard(std::size_t pages) : pages_(pages) {}

    // The next page no thread has taken, or none.
    std::optional<std::uint32_t> claim() {
        std::lock_guard lock(mutex_);
        if (stopped_ || next_ >= pages_.size()) return std::nullopt;
        return next_++;
    }
    void placed(std::uint32_t page, int write_error) {
        std::lock_guard lock(mutex_);
        pages_[page].state = State::placed;
        pages_[page].write_error = write_error;
        done_.notify_all();
    }
    void failed(std::uint32_t page, std::exception_ptr error) {
        std::lock_guard lock(mutex_);
        pages_[page].state = State::failed;
        pages_[page].error = std::move(error);
        done_.notify_all();
    }
    // Page p as it stands; with wait, once it is not pending any more.
    struct Page {
        State state = State::pending;
        int write_error = 0;
        std::exception_ptr error;
    };
    Page seen(std::uint32_t page, bool wait) {
        std::unique_lock lock(mutex_);
        if (wait) done_.wait(lock, [&] { return pages_[page].state != State::pending; });
        return pages_[page];
    }
    void stop() {
        std::lock_guard lock(mutex_);
        stopped_ = true;
    }

private:
    std::mutex mutex_;
    std::condition_variable done_;
    std::vector<Page> pages_;
    std::uint32_t next_ = 0;
    bool stopped_ = false;
};

// A stack of many pages, each written at its place by the thread that
// decodes it: the pump's own thread on a source of its own (own), and
// every helper on its source. No row goes from one core to another: every
// thread works as one converting files would. The pump's thread tells the
// sink of each page in turn (begin_page, on the stack's first source) and
// then of its rows. buffer: the pump's scratch. False when *cancel became
// true first.
bool pump_placed_pages(std::span<const PageShape> pages, RowSource& own, std::span<RowSource* const> sources,
                       HelperSources& helpers, PageBoard& board, const std::function<void(std::uint32_t)>& begin_page,
                       std::span<const std::uint64_t> first_rows, platform::FileHandle file, RowSink& sink,
                       std::vector<std::uint16_t>& buffer, const std::atomic<bool>* cancel) {
    std::uint32_t widest = 0;
    for (const PageShape& page : pages) widest = std::max(widest, page.width);
    const std::uint32_t step = batch_rows(widest);
    // Rows are written while the sink wants them; after that they are only
    // decoded, as a reader failure later in the stack takes precedence.
    std::atomic<bool> placing{true};

    // Page p decoded by `from` (helper h for to_page, on page `on`) and its
    // rows written at their place: the first write's errno, or 0. Throws
    // what the reader meets.
    auto place_page = [&](RowSource& from, std::size_t h, std::uint32_t& on, std::uint32_t p, Placer& placer,
                          std::uint16_t* cells) {
        if (p != on) {
            helpers.to_page(h, p);
            on = p;
        }
        const PageShape& page = pages[p];
        const std::uint64_t row_bytes = std::uint64_t{page.width} * 2;
        int error = 0;
        for (std::uint32_t done = 0; done < page.height; done += step) {
            const std::uint32_t n = std::min(step, page.height - done);
            from.read(cells, n);
            if (error == 0 && placing.load(std::memory_order_relaxed))
                error = placer.put(reinterpret_cast<const std::uint8_t*>(cells), static_cast<std::size_t>(n * row_bytes),
                                   first_rows[p] + done * row_bytes);
        }
        if (const int e = placer.flush(); error == 0) error = e;
        return error;
    };
    // The same, said on the board: false when the page failed.
    auto take = [&](RowSource& from, std::size_t h, std::uint32_t& on, std::uint32_t p, Placer& placer,
                    std::uint16_t* cells) {
        try {
            board.placed(p, place_page(from, h, on, p, placer, cells));
            return true;
        } catch (...) {
            board.failed(p, std::current_exception());
            return false;
        }
    };

    std::vector<platform::Thread> threads;
    const int starter = platform::current_processor();
    try {
        threads.reserve(sources.size());
        for (std::size_t h = 0; h < sources.size(); ++h)
            threads.emplace_back([&, h, &helper = *sources[h]] {
                // This thread goes on decoding: the helper is not to wait for its processor.
                platform::leave_processor(starter);
                try {
                    Placer placer(file);
                    std::vector<std::uint16_t> cells(std::size_t{step} * widest);
                    std::uint32_t on = 0;
                    while (const std::optional<std::uint32_t> p = board.claim())
                        if (!take(helper, h, on, *p, placer, cells.data())) break;
                } catch (const std::bad_alloc&) {
                    // No memory for its buffers: the others take the pages.
                }
            });
    } catch (const std::bad_alloc&) {
    } catch (const std::system_error&) {
    }
    // However this ends, no page is taken any more, and every helper is
    // waited for.
    struct Join {
        PageBoard& board;
        std::vector<platform::Thread>& threads;
        ~Join() {
            board.stop();
            for (platform::Thread& t : threads) t.join();
        }
    } join{board, threads};

    Placer placer(file);
    buffer.resize(std::size_t{step} * widest);
    const std::size_t own_index = sources.size();
    std::uint32_t own_on = 0;
    bool wanted = true;
    for (std::uint32_t p = 0; p < pages.size(); ++p) {
        if (p > 0) begin_page(p);
        for (;;) {
            if (cancelled(cancel)) return false;
            PageBoard::Page seen = board.seen(p, false);
            if (seen.state == PageBoard::State::pending) {
                // Not placed yet: this thread takes a page meanwhile, or waits.
                if (const std::optional<std::uint32_t> q = board.claim()) {
                    take(own, own_index, own_on, *q, placer, buffer.data());
                    continue;
                }
                seen = board.seen(p, true);
            }
            if (seen.state == PageBoard::State::failed) {
                // A helper out of memory leaves the page to this thread,
                // unless its source has gone past it.
                if (!memory_ran_out(seen.error) || own_on > p) std::rethrow_exception(seen.error);
                board.placed(p, place_page(own, own_index, own_on, p, placer, buffer.data()));
                continue;
            }
            if (wanted) {
                wanted = sink.rows_placed(buffer.data(), pages[p].height, first_rows[p], seen.write_error);
                if (!wanted) placing.store(false, std::memory_order_relaxed);
            }
            break;
        }
    }
    return true;
}

// The rows of pages (each no wider than kPartCells) from source, begun on
// page 0, and, where they are to be had, helpers taking the chunks the
// others leave, across the pages. begin_page, open_page: see StackFeed
// (null for one page; open_page also when it is not to be had).
bool pump_chunks(std::span<const PageShape> pages, RowSource& source, HelperSources* helpers,
                 const std::function<void(std::uint32_t)>* begin_page,
                 const std::function<bool(std::uint32_t)>* open_page, RowSink& sink,
                 std::vector<std::uint16_t>& buffer, const std::atomic<bool>* cancel) {
    std::optional<Chunks> chunks;
    std::span<RowSource* const> sources;
    if (helpers != nullptr) {
        try {
            chunks.emplace(pages);
        } catch (const std::bad_alloc&) {
        }
        // A helper's chunks are whole units, held a few at a time: not for
        // units of many rows (tall tiles, long strips), whose memory would
        // follow them.
        constexpr std::uint64_t kMaxChunkCells = std::uint64_t{8} << 20;
        if (chunks && chunks->count() >= 2 && chunks->max_cells() <= kMaxChunkCells)
            sources = helpers->open(static_cast<std::size_t>(std::min<std::uint64_t>(chunks->count() - 1, SIZE_MAX)));
    }

    // A stack of many pages, none larger than a few chunks: each page goes
    // whole to whichever thread is free and is written at its place by it,
    // where the sink gives places.
    if (begin_page != nullptr && !sources.empty() && sink.wants_rows()) {
        constexpr std::uint64_t kMaxPageCells = std::uint64_t{8} << 20;
        const platform::FileHandle file = sink.place_file();
        bool whole = file != platform::kNoFile && pages.size() >= 4 * (sources.size() + 1);
        for (const PageShape& page : pages) whole = whole && std::uint64_t{page.width} * page.height <= kMaxPageCells;
        std::vector<std::uint64_t> first_rows;
        std::optional<PageBoard> board;
        RowSource* own = nullptr;
        if (whole) {
            try {
                first_rows.resize(pages.size());
                for (std::uint32_t p = 0; p < pages.size(); ++p) first_rows[p] = sink.first_row(p);
                board.emplace(pages.size());
                own = helpers->open_for_pump();
            } catch (const std::bad_alloc&) {
            }
        }
        if (own != nullptr)
            return pump_placed_pages(pages, *own, sources, *helpers, *board, *begin_page, first_rows, file, sink, buffer,
                                     cancel);
    }

    // Helpers are a help, never a need: without the memory for their
    // buffers, this thread decodes everything, as with one job; a helper
    // without a thread takes no chunk.
    std::optional<Crew> crew;
    try {
        if (!sources.empty()) crew.emplace(sources.size(), static_cast<std::size_t>(chunks->max_cells()), chunks->count());
    } catch (const std::bad_alloc&) {
    }
    std::vector<platform::Thread> threads;
    const int starter = platform::current_processor();
    if (crew) {
        try {
            threads.reserve(sources.size());
            for (std::size_t h = 0; h < sources.size(); ++h)
                threads.emplace_back([&, h, &helper = *sources[h], &crew = *crew, &chunks = *chunks] {
                    // This thread goes on decoding: the helper is not to wait for its processor.
                    platform::leave_processor(starter);
                    std::uint64_t c = 0;
                    std::uint16_t* cells = nullptr;
                    std::uint32_t page = 0;
                    while (crew.claim(h, c, cells)) {
                        const Chunks::Where at = chunks.where(c, page);
                        try {
                            if (at.page != page) {
                                helpers->to_page(h, at.page);
                                page = at.page;
                            }
                            helper.jump_to(at.row);
                            helper.read(cells, at.rows);
                            crew.filled(h, at.rows);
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
    auto write = [&](const std::uint16_t* cells, std::uint32_t n) {
        if (wanted) wanted = sink.write_rows(cells, n);
    };
    auto next_page = [&](std::uint32_t page) {
        if (page > 0) (*begin_page)(page);
    };
    if (threads.empty()) {
        for (std::uint32_t page = 0; page < pages.size(); ++page) {
            next_page(page);
            const std::uint32_t width = pages[page].width, height = pages[page].height;
            const std::uint32_t step = batch_rows(width);
            if (wanted) buffer.resize(std::size_t{step} * width);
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
        }
        return true;
    }

    // This thread's own chunks go into buffer: decoded in their turn, or
    // ahead of it (on the same page, or the next one when its source can
    // open that early) while it waits for a helper's, to be written (or
    // their failure thrown) in their turn.
    if (wanted) buffer.resize(static_cast<std::size_t>(chunks->max_cells()));
    std::uint32_t page = 0;         // the page being written
    std::uint32_t source_page = 0;  // the page this thread's source is on
    auto decode = [&](std::uint64_t c) {
        const Chunks::Where at = chunks->where(c, page);
        if (at.row > 0) source.jump_to(at.row);
        if (wanted)
            source.read(buffer.data(), at.rows);
        else
            source.skip(at.rows);
        return at.rows;
    };
    const bool early = open_page != nullptr && *open_page;
    constexpr std::uint64_t kNone = UINT64_MAX;
    std::uint64_t ahead = kNone;
    std::uint32_t ahead_rows = 0;
    std::exception_ptr ahead_error;
    for (std::uint64_t c = 0; c < chunks->count(); ++c) {
        if (cancelled(cancel)) return false;
        if (const std::uint32_t at = chunks->where(c, page).page; at != page) {
            next_page(page = at);
            source_page = page;
        }
        if (ahead == c) {
            ahead = kNone;
            if (ahead_error) std::rethrow_exception(ahead_error);
            write(buffer.data(), ahead_rows);
            continue;
        }
        for (;;) {
            const std::uint32_t reach = early && page + 1 < pages.size() ? page + 1 : page;
            Crew::Turn t = crew->turn(c, ahead == kNone ? chunks->end_of(reach) : 0);
            if (t.kind == Crew::Turn::Kind::ahead) {
                ahead = t.chunk;
                ahead_error = nullptr;
                try {
                    if (const std::uint32_t at = chunks->where(t.chunk, page).page; at != source_page) {
                        source_page = at;
                        // A page that failed to open fails in begin_page,
                        // before this chunk's turn comes.
                        if (!(*open_page)(at)) {
                            ahead_error = std::make_exception_ptr(
                                std::logic_error("korvint: a page that failed to open was begun"));
                            continue;
                        }
                    }
                    ahead_rows = decode(t.chunk);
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
            write(buffer.data(), decode(c));
            break;
        }
    }
    return true;
}

}  // namespace

bool pump_rows(const RowFeed& feed, RowSink& sink, std::vector<std::uint16_t>& buffer,
               const std::atomic<bool>* cancel) {
    if (feed.width > kPartCells) return pump_parts(feed, sink, buffer, cancel);
    feed.source.begin();
    const PageShape page{feed.width, feed.height, feed.helpers != nullptr ? feed.source.unit() : 1};
    return pump_chunks({&page, 1}, feed.source, feed.helpers, nullptr, nullptr, sink, buffer, cancel);
}

bool pump_stack(const StackFeed& feed, RowSink& sink, std::vector<std::uint16_t>& buffer,
                const std::atomic<bool>* cancel) {
    return pump_chunks(feed.pages, feed.source, &feed.helpers, &feed.begin_page, &feed.open_page, sink, buffer,
                       cancel);
}

}  // namespace korvint
