// Rows from a reader to a sink: every row of an image, in order, without
// gaps, in batches of a few hundred KiB so that memory does not grow with
// the image; with further readers on the same image, each reader takes the
// next chunk no other has taken, each helper on a thread of its own, and the
// chunks reach the sink in order.
//
// Contract: pump_rows is called by the worker that owns the sources and the
// sink; each thread it may start reads only its own helper source, writes
// only rows of its own at the places the sink gave, and ends before
// pump_rows returns. Reader failures are thrown through, the first in row
// order whichever reader met it; the sink's own failures are its to keep
// (it says it wants no more rows), a failed write of placed rows among them.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include <korvint/platform.h>

namespace korvint {

// A row of more output than this is decoded and written in parts of this
// size (a multiple of 8 samples), so that memory does not follow the width.
inline constexpr std::uint32_t kPartCells = 512 * 1024;

// Rows per decoding step: a few hundred KiB of cells, at least one row.
inline std::uint32_t batch_rows(std::uint32_t width) {
    constexpr std::size_t kBatchBytes = 256 * 1024;
    const std::size_t row_bytes = std::size_t{width} * 2;
    return static_cast<std::uint32_t>(std::max<std::size_t>(1, kBatchBytes / std::max<std::size_t>(row_bytes, 1)));
}

// The cores a batch may use and how many are busy: a worker takes one for
// each image it converts, and a large image takes one more for each further
// reader while it decodes, as long as one is free.
class CoreBudget {
public:
    explicit CoreBudget(int cores) : free_(cores) {}
    void take() { free_.fetch_sub(1); }
    bool try_take() {
        int n = free_.load();
        while (n > 0)
            if (free_.compare_exchange_weak(n, n - 1)) return true;
        return false;
    }
    void give_back() { free_.fetch_add(1); }

private:
    std::atomic<int> free_;
};

// Where an image's rows come from: the strict reader, or libtiff. Rows come
// in units (strips, rows of tiles) that decode independently of each other.
class RowSource {
public:
    virtual ~RowSource() = default;
    virtual void begin() = 0;
    virtual void read(std::uint16_t* dst, std::uint32_t count) = 0;
    // The next count samples of the current row (a row too wide to hold):
    // every part but the row's last a multiple of 8 samples.
    virtual void read_part(std::uint16_t* dst, std::uint32_t count) = 0;
    virtual void skip(std::uint32_t count) = 0;
    virtual std::uint32_t unit() const = 0;  // after begin()
    // Forward to the first row of a unit, leaving the units in between.
    virtual void jump_to(std::uint32_t row) = 0;
};

// Where rows go. Once a write fails the sink wants no more rows; the pump
// still decodes (skips) the rest, as a reader failure later in the image
// takes precedence over the sink's.
class RowSink {
public:
    virtual ~RowSink() = default;
    // Whether rows are wanted at all (checked once, before the first).
    virtual bool wants_rows() const = 0;
    // The next count rows; false once the sink wants no more.
    virtual bool write_rows(const std::uint16_t* rows, std::uint32_t count) = 0;
    // The next count samples of the current row, for rows wider than
    // kPartCells; false once the sink wants no more.
    virtual bool write_row_part(const std::uint16_t* cells, std::uint32_t count) = 0;

    // Where rows lie in the file the sink writes, for the threads that
    // decode them to write them there themselves: the file (kNoFile when
    // every row must come through write_rows), and where page p's first row
    // goes (p counted from the page being written; row r of the page at
    // first_row(p) + r * width * 2, little-endian cells). Asked before the
    // first row.
    virtual platform::FileHandle place_file() const { return platform::kNoFile; }
    virtual std::uint64_t first_row(std::uint32_t page) const {
        (void)page;
        return 0;
    }
    // The next count rows, already written from byte `at` on (error: that
    // write's errno, 0 when it succeeded); row is any one row of cells,
    // never read. False once the sink wants no more. Asked only of a sink
    // with a place_file.
    virtual bool rows_placed(const std::uint16_t* row, std::uint32_t count, std::uint64_t at, int error) {
        (void)row, (void)count, (void)at, (void)error;
        return false;
    }
};

// Further sources on one image, for the pump to ask for once it knows how
// many chunks the image has.
class HelperSources {
public:
    virtual ~HelperSources() = default;
    // At most `wanted` further sources on the image, opened and begun, each
    // with a core of its own; fewer, or none, when cores, memory or the file
    // do not allow more. Valid until the image ends.
    virtual std::span<RowSource* const> open(std::size_t wanted) = 0;
    // A stack's pages: helper i (of those open returned, on page 0 first)
    // moved on to page `page`, later than its own, and begun there. Called
    // on the helper's own thread. Throws what its reader meets.
    virtual void to_page(std::size_t helper, std::uint32_t page) = 0;
    // A stack's pages: one further source for the pump's own thread, which
    // has a core already, opened after open() and before any helper runs,
    // and begun on page 0; helper index open().size() in to_page. Null when
    // it cannot be opened.
    virtual RowSource* open_for_pump() { return nullptr; }
};

// The rows of one image and where they are decoded.
struct RowFeed {
    std::uint32_t width = 0, height = 0;
    RowSource& source;
    // Where helpers on the same image come from, or null. Asked only where
    // they pay: rows that fit a batch, and at least two chunks of at most a
    // few MiB; for at most one helper per chunk after the first.
    HelperSources* helpers = nullptr;
};

// Moves every row of feed into sink, in order. buffer is scratch space
// kept between images. False when *cancel became true first.
bool pump_rows(const RowFeed& feed, RowSink& sink, std::vector<std::uint16_t>& buffer,
               const std::atomic<bool>* cancel);

// A page of a stack as the pump plans it before reading it: its size and
// the rows of its units.
struct PageShape {
    std::uint32_t width = 0, height = 0, unit = 1;
};

// The pages of a stack, pumped as one run of chunks: the helpers go on to
// the next page while the pages before it are still being written, so that
// no core waits at a page's end. A stack of many pages, where the sink
// gives places, goes page by page instead: each page whole to a free
// thread, which writes its rows at their place.
struct StackFeed {
    std::span<const PageShape> pages;  // each no wider than kPartCells
    RowSource& source;                 // on page 0, begun
    HelperSources& helpers;
    // On the pump's thread, before page p's first row (p from 1): source
    // opened and begun on page p (unless open_page did), and the sink told
    // of it. Throws what the reader meets.
    std::function<void(std::uint32_t page)> begin_page;
    // Optional, on the pump's thread while page p-1 is still being written
    // (p from 1): source opened and begun on page p ahead of begin_page(p),
    // so that the pump's thread decodes a chunk of p rather than wait for a
    // helper's last one of p-1. False when that failed: begin_page(p) then
    // throws the failure in its turn.
    std::function<bool(std::uint32_t page)> open_page;
};

// Moves every row of every page into sink, in order, as pump_rows does
// for each page.
bool pump_stack(const StackFeed& feed, RowSink& sink, std::vector<std::uint16_t>& buffer,
                const std::atomic<bool>* cancel);

}  // namespace korvint
