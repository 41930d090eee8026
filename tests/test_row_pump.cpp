// The row pump with helpers: rows from fake sources that compute every
// sample from its position, so that each chunk's rows, who decoded them and
// in which order they reached the sink can be checked for any number of
// readers. Which reader takes which chunk depends on their speeds: the
// checks hold for every split, and slowed readers force the splits that
// matter (the first reader decoding ahead while it waits, or hardly at all).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <span>
#include <stdexcept>
#include <string>
#include <functional>
#include <thread>
#include <vector>

#include "row_pump.h"

namespace {

using korvint::RowSource;

std::uint16_t sample_at(std::uint32_t row, std::uint32_t x, std::uint32_t page = 0) {
    return static_cast<std::uint16_t>(row * 7919u + x * 31u + page * 104729u);
}

// One image as every reader of it sees it: its size, its units, and the
// units that fail to decode (for every reader alike).
struct FakeImage {
    std::uint32_t width = 0, height = 0, unit = 16;
    std::set<std::uint32_t> damaged;  // units that fail for every reader
};

// A read's first row, and its page above kPageStride.
constexpr std::uint32_t kPageStride = 1u << 24;

// A reader of a FakeImage, or of the pages of a fake stack. Records the
// first row of every read, may be slowed (a pause before each read), and
// may be made to run out of memory at a unit of page 0 (as a helper alone
// can).
class FakeSource final : public RowSource {
public:
    FakeSource(const FakeImage& image, std::set<std::uint32_t> no_memory = {}, int pause_us = 0)
        : FakeSource(std::span<const FakeImage>(&image, 1), std::move(no_memory), pause_us) {}
    FakeSource(std::span<const FakeImage> pages, std::set<std::uint32_t> no_memory = {}, int pause_us = 0)
        : pages_(pages), no_memory_(std::move(no_memory)), pause_us_(pause_us) {}
    void begin() override { ++begun_; }
    void read(std::uint16_t* dst, std::uint32_t count) override {
        if (pause_us_ > 0) std::this_thread::sleep_for(std::chrono::microseconds(pause_us_));
        reads_.push_back(page_ * kPageStride + row_);
        const FakeImage& image = pages_[page_];
        for (std::uint32_t r = 0; r < count; ++r, ++row_) {
            const std::uint32_t unit = row_ / image.unit;
            if (page_ == 0 && no_memory_.count(unit)) throw std::bad_alloc();
            if (image.damaged.count(unit)) throw std::runtime_error(damaged(unit));
            for (std::uint32_t x = 0; x < image.width; ++x) *dst++ = sample_at(row_, x, page_);
        }
    }
    void read_part(std::uint16_t*, std::uint32_t) override { FAIL() << "no row is wider than a part here"; }
    void skip(std::uint32_t count) override {
        for (std::uint32_t r = 0; r < count; ++r, ++row_)
            if (pages_[page_].damaged.count(row_ / pages_[page_].unit))
                throw std::runtime_error(damaged(row_ / pages_[page_].unit));
    }
    std::uint32_t unit() const override { return pages_[page_].unit; }
    void jump_to(std::uint32_t row) override {
        if (row < row_ || row % pages_[page_].unit != 0) throw std::logic_error("a jump goes forward to a unit");
        row_ = row;
    }
    // Opened and begun on a later page.
    void to_page(std::uint32_t page) {
        if (page <= page_ || page >= pages_.size()) throw std::logic_error("pages go forward");
        page_ = page;
        row_ = 0;
        ++begun_;
    }
    const std::vector<std::uint32_t>& reads() const { return reads_; }

private:
    std::string damaged(std::uint32_t unit) const {
        std::string what = "damaged unit " + std::to_string(unit);
        if (page_ > 0) what += " of page " + std::to_string(page_);
        return what;
    }

    std::span<const FakeImage> pages_;
    std::set<std::uint32_t> no_memory_;
    int pause_us_;
    std::uint32_t page_ = 0;
    std::uint32_t row_ = 0;
    int begun_ = 0;
    std::vector<std::uint32_t> reads_;
};

class FakeHelpers final : public korvint::HelperSources {
public:
    FakeHelpers(const FakeImage& image, std::size_t count, std::set<std::uint32_t> no_memory = {}, int pause_us = 0)
        : FakeHelpers(std::span<const FakeImage>(&image, 1), count, std::move(no_memory), pause_us) {}
    FakeHelpers(std::span<const FakeImage> pages, std::size_t count, std::set<std::uint32_t> no_memory = {},
                int pause_us = 0) {
        for (std::size_t i = 0; i < count; ++i)
            sources_.push_back(std::make_unique<FakeSource>(pages, no_memory, pause_us));
        for (auto& s : sources_) all_.push_back(s.get());
    }
    std::span<RowSource* const> open(std::size_t wanted) override {
        asked_ = wanted;
        return std::span<RowSource* const>(all_).first(std::min(wanted, all_.size()));
    }
    void to_page(std::size_t helper, std::uint32_t page) override {
        if (unreadable.count(page)) throw std::runtime_error("page " + std::to_string(page) + " unreadable by a helper");
        sources_[helper]->to_page(page);
    }
    const FakeSource& source(std::size_t i) const { return *sources_[i]; }
    std::size_t asked() const { return asked_; }
    std::set<std::uint32_t> unreadable;  // pages no helper can open

private:
    std::vector<std::unique_ptr<FakeSource>> sources_;
    std::vector<RowSource*> all_;
    std::size_t asked_ = 0;
};

// Keeps every row; may stop wanting rows, or cancel, after some rows.
class KeptRows final : public korvint::RowSink {
public:
    std::vector<std::uint16_t> cells;
    std::uint32_t width = 0;
    std::uint32_t refuse_after = UINT32_MAX;  // rows, then the write fails
    std::uint32_t cancel_after = UINT32_MAX;  // rows, then *cancel is set
    std::atomic<bool>* cancel = nullptr;
    bool wants_rows() const override { return true; }
    bool write_rows(const std::uint16_t* rows, std::uint32_t count) override {
        if (rows_ >= refuse_after) return false;
        cells.insert(cells.end(), rows, rows + std::size_t{count} * width);
        rows_ += count;
        if (cancel != nullptr && rows_ >= cancel_after) cancel->store(true);
        return true;
    }
    bool write_row_part(const std::uint16_t*, std::uint32_t) override { return false; }
    std::uint32_t rows() const { return rows_; }

private:
    std::uint32_t rows_ = 0;
};

std::vector<std::uint16_t> expected(std::uint32_t width, std::uint32_t rows) {
    std::vector<std::uint16_t> v;
    for (std::uint32_t r = 0; r < rows; ++r)
        for (std::uint32_t x = 0; x < width; ++x) v.push_back(sample_at(r, x));
    return v;
}

// Width 2048: a batch of 64 rows, chunks of 4 units of 16 rows.
constexpr std::uint32_t kWidth = 2048, kChunk = 64;

// Every chunk decoded by exactly one reader, each reader's chunks going
// forward, and every row reaching the sink once, in order: for 0 to 7
// helpers, heights that end on a chunk, inside one, or leave fewer chunks
// than readers, and with the first reader or the helpers slowed.
TEST(RowPump, EveryChunkDecodedOnceAndTheRowsComeInOrder) {
    for (const std::uint32_t height : {kChunk * 2, kChunk * 20, kChunk * 20 + 5, kChunk * 3 + 17, 1000u})
        for (std::size_t count = 0; count <= 7; ++count)
            for (const int slowed : {0, 1, 2}) {
                SCOPED_TRACE("height " + std::to_string(height) + ", helpers " + std::to_string(count) + ", slowed " +
                             std::to_string(slowed));
                FakeImage image{kWidth, height, 16, {}};
                FakeSource first(image, {}, slowed == 1 ? 300 : 0);
                FakeHelpers helpers(image, count, {}, slowed == 2 ? 300 : 0);
                KeptRows sink;
                sink.width = kWidth;
                std::vector<std::uint16_t> buffer;
                ASSERT_TRUE(korvint::pump_rows({kWidth, height, first, &helpers}, sink, buffer, nullptr));
                EXPECT_EQ(sink.cells, expected(kWidth, height));
                const std::uint64_t chunks = (height + kChunk - 1) / kChunk;
                EXPECT_EQ(helpers.asked(), chunks - 1);
                std::vector<std::uint32_t> all;
                auto take = [&](const FakeSource& s) {
                    EXPECT_TRUE(std::is_sorted(s.reads().begin(), s.reads().end()));
                    all.insert(all.end(), s.reads().begin(), s.reads().end());
                };
                take(first);
                for (std::size_t h = 0; h < count; ++h) take(helpers.source(h));
                std::sort(all.begin(), all.end());
                std::vector<std::uint32_t> starts;
                for (std::uint64_t c = 0; c < chunks; ++c) starts.push_back(static_cast<std::uint32_t>(c * kChunk));
                EXPECT_EQ(all, starts);
                // A helper beyond the chunks after the first is never used.
                for (std::size_t h = chunks - 1; h < count; ++h) EXPECT_TRUE(helpers.source(h).reads().empty());
            }
}

// Helpers do the work: with the first reader slowed, it decodes only a
// few of the chunks; with the helpers slowed, it decodes its part of them.
TEST(RowPump, TheChunksGoToTheReadersThatAreFree) {
    const std::uint32_t height = kChunk * 40;
    FakeImage image{kWidth, height, 16, {}};
    {
        FakeSource first(image, {}, 5000);
        FakeHelpers helpers(image, 3);
        KeptRows sink;
        sink.width = kWidth;
        std::vector<std::uint16_t> buffer;
        ASSERT_TRUE(korvint::pump_rows({kWidth, height, first, &helpers}, sink, buffer, nullptr));
        EXPECT_EQ(sink.cells, expected(kWidth, height));
        EXPECT_LE(first.reads().size(), 10u);
    }
    {
        FakeSource first(image);
        FakeHelpers helpers(image, 1, {}, 5000);
        KeptRows sink;
        sink.width = kWidth;
        std::vector<std::uint16_t> buffer;
        ASSERT_TRUE(korvint::pump_rows({kWidth, height, first, &helpers}, sink, buffer, nullptr));
        EXPECT_EQ(sink.cells, expected(kWidth, height));
        EXPECT_GE(first.reads().size(), 10u);
    }
}

// No helper is asked for when there is one chunk, or when a chunk of whole
// units would take more than 16 MiB.
TEST(RowPump, NoHelpersWhereTheyCannotPay) {
    struct Case {
        std::uint32_t width, height, unit;
    } cases[] = {{kWidth, kChunk, 16}, {kWidth, 10, 16}, {8192, 2200, 1100}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height));
        FakeImage image{c.width, c.height, c.unit, {}};
        FakeSource first(image);
        FakeHelpers helpers(image, 3);
        KeptRows sink;
        sink.width = c.width;
        std::vector<std::uint16_t> buffer;
        ASSERT_TRUE(korvint::pump_rows({c.width, c.height, first, &helpers}, sink, buffer, nullptr));
        EXPECT_EQ(sink.cells, expected(c.width, c.height));
        EXPECT_EQ(helpers.asked(), 0u);
        EXPECT_TRUE(helpers.source(0).reads().empty());
    }
}

// The first damaged unit in row order decides, whichever reader has it,
// and every row before its chunk has reached the sink, in order. Also when
// the sink stopped wanting rows early: the rest is still decoded.
TEST(RowPump, TheFirstFailureInRowOrderWins) {
    const std::uint32_t height = kChunk * 40;
    struct Case {
        std::set<std::uint32_t> damaged;
        std::uint32_t first;
    } cases[] = {
        {{4 * 7 + 2}, 4 * 7 + 2},                   // chunk 7: the last of 7 helpers
        {{4 * 7 + 1, 4 * 8}, 4 * 7 + 1},            // before one of the first reader's
        {{4 * 8 + 3, 4 * 13, 4 * 15}, 4 * 8 + 3},   // the first reader's, then helpers'
        {{4 * 39 + 3}, 4 * 39 + 3},                 // the very last unit
        {{4 * 22, 4 * 21 + 3, 4 * 23}, 4 * 21 + 3}, // three readers in a row
    };
    for (const Case& c : cases)
        for (const std::size_t count : {1u, 3u, 7u})
            for (const bool refusing : {false, true})
                for (const int slowed : {0, 1, 2}) {
                SCOPED_TRACE("unit " + std::to_string(c.first) + ", helpers " + std::to_string(count) +
                             (refusing ? ", sink refusing" : "") + ", slowed " + std::to_string(slowed));
                FakeImage image{kWidth, height, 16, c.damaged};
                FakeSource first(image, {}, slowed == 1 ? 200 : 0);
                FakeHelpers helpers(image, count, {}, slowed == 2 ? 200 : 0);
                KeptRows sink;
                sink.width = kWidth;
                if (refusing) sink.refuse_after = kChunk;
                std::vector<std::uint16_t> buffer;
                try {
                    korvint::pump_rows({kWidth, height, first, &helpers}, sink, buffer, nullptr);
                    ADD_FAILURE() << "no failure";
                } catch (const std::runtime_error& e) {
                    EXPECT_EQ(std::string(e.what()), "damaged unit " + std::to_string(c.first));
                }
                const std::uint32_t before = refusing ? kChunk : c.first / 4 * kChunk;
                EXPECT_EQ(sink.cells, expected(kWidth, before));
            }
}

// A helper that runs out of memory leaves its chunk to the first reader,
// and the others go on: the image is whole. Unless the first reader had
// gone past that chunk (decoding one ahead while it waited): then memory
// ran out for the image, every row before the chunk written in order, and
// the batch tries it again on one reader.
TEST(RowPump, AHelperOutOfMemoryLeavesItsChunkToTheFirstReader) {
    const std::uint32_t height = kChunk * 30 + 9;
    int whole = 0;
    for (const int slowed : {0, 1, 2})
        for (const std::size_t count : {1u, 3u}) {
            SCOPED_TRACE("helpers " + std::to_string(count) + ", slowed " + std::to_string(slowed));
            FakeImage image{kWidth, height, 16, {}};
            FakeSource first(image, {}, slowed == 1 ? 300 : 0);
            FakeHelpers helpers(image, count, {37}, slowed == 2 ? 300 : 0);  // unit 37: chunk 9
            KeptRows sink;
            sink.width = kWidth;
            std::vector<std::uint16_t> buffer;
            try {
                ASSERT_TRUE(korvint::pump_rows({kWidth, height, first, &helpers}, sink, buffer, nullptr));
                EXPECT_EQ(sink.cells, expected(kWidth, height));
                ++whole;
            } catch (const std::bad_alloc&) {
                EXPECT_EQ(sink.cells, expected(kWidth, 9 * kChunk));
            }
        }
    // With the first reader slowed, the helpers take chunk 9 long before it
    // waits for them.
    EXPECT_GE(whole, 2);
}

// Cancelled mid-image: the pump says so, with the rows so far in order, and
// returns only once every helper has stopped (the sources outlive it here
// by no more than the call).
TEST(RowPump, CancelledWithHelpersAtWork) {
    const std::uint32_t height = kChunk * 64;
    for (const std::size_t count : {1u, 7u}) {
        FakeImage image{kWidth, height, 16, {}};
        FakeSource first(image);
        auto helpers = std::make_unique<FakeHelpers>(image, count);
        std::atomic<bool> cancel{false};
        KeptRows sink;
        sink.width = kWidth;
        sink.cancel = &cancel;
        sink.cancel_after = kChunk * 10;
        std::vector<std::uint16_t> buffer;
        EXPECT_FALSE(korvint::pump_rows({kWidth, height, first, helpers.get()}, sink, buffer, &cancel));
        EXPECT_EQ(sink.rows(), kChunk * 10);
        EXPECT_EQ(sink.cells, expected(kWidth, kChunk * 10));
        helpers.reset();  // a helper still at work would now read freed memory
    }
}

// A fake stack: pages of their own sizes and units, and the rows a pump
// must give for its first `pages` pages in full, then `rows` of the next.
std::vector<std::uint16_t> expected_stack(std::span<const FakeImage> stack, std::size_t pages, std::uint32_t rows = 0) {
    std::vector<std::uint16_t> v;
    for (std::size_t p = 0; p <= pages && p < stack.size(); ++p)
        for (std::uint32_t r = 0; r < (p < pages ? stack[p].height : rows); ++r)
            for (std::uint32_t x = 0; x < stack[p].width; ++x) v.push_back(sample_at(r, x, static_cast<std::uint32_t>(p)));
    return v;
}

std::vector<korvint::PageShape> shapes_of(std::span<const FakeImage> stack) {
    std::vector<korvint::PageShape> shapes;
    for (const FakeImage& page : stack) shapes.push_back({page.width, page.height, page.unit});
    return shapes;
}

// The writer's side of a fake stack: its reader moved on to each page as
// the pump begins it (or earlier, when the pump opens it ahead), the sink's
// width with it, and the rows the sink had at each page's start recorded;
// pages the writer cannot open throw, when begun.
struct StackWriter {
    std::span<const FakeImage> stack;
    FakeSource& first;
    KeptRows& sink;
    std::set<std::uint32_t> unreadable;
    std::vector<std::uint32_t> begun_at = {};  // the sink's rows as each page began
    std::set<std::uint32_t> opened_early = {};
    std::uint32_t begun = 0;  // the last page begun
    bool failed_early = false;
    void operator()(std::uint32_t page) {
        if (page != begun + 1) throw std::logic_error("pages begun out of order");
        begun = page;
        if (unreadable.count(page)) throw std::runtime_error("page " + std::to_string(page) + " unreadable");
        if (failed_early) throw std::logic_error("a page that failed to open was begun");
        begun_at.push_back(sink.rows());
        if (!opened_early.count(page)) first.to_page(page);
        sink.width = stack[page].width;
    }
    bool open(std::uint32_t page) {
        // Only the page after the one being written, once.
        if (page != begun + 1 || opened_early.count(page) || failed_early) throw std::logic_error("opened early out of turn");
        if (unreadable.count(page)) return !(failed_early = true);
        opened_early.insert(page);
        first.to_page(page);
        return true;
    }
    korvint::StackFeed feed(std::span<const korvint::PageShape> shapes, korvint::HelperSources& helpers, bool early) {
        return {shapes, first, helpers, std::ref(*this),
                early ? std::function<bool(std::uint32_t)>([this](std::uint32_t p) { return open(p); }) : nullptr};
    }
};

// Pages of their own widths, heights and units are one run of chunks: every
// row of every page reaches the sink once, in order, each page begun once
// just before its first row, each reader going forward; helpers go on to
// later pages, so that with the first reader slowed they decode pages it
// never reaches; and where the writer may open the next page early, it
// decodes there while slowed helpers finish the page before.
TEST(RowPump, AStackIsOneRunOfChunksAcrossItsPages) {
    const std::vector<FakeImage> stack{
        {kWidth, 100, 16, {}}, {1024, 300, 7, {}}, {kWidth, 64, 64, {}}, {512, 1000, 50, {}}, {kWidth, 1, 1, {}}, {kWidth, 130, 16, {}}};
    const std::vector<korvint::PageShape> shapes = shapes_of(stack);
    for (const bool early : {false, true})
    for (std::size_t count = 0; count <= 7; ++count)
        for (const int slowed : {0, 1, 2}) {
            SCOPED_TRACE(std::string(early ? "opened early, " : "") + "helpers " + std::to_string(count) + ", slowed " +
                         std::to_string(slowed));
            FakeSource first(stack, {}, slowed == 1 ? 300 : 0);
            FakeHelpers helpers(stack, count, {}, slowed == 2 ? 300 : 0);
            KeptRows sink;
            sink.width = kWidth;
            StackWriter writer{stack, first, sink, {}};
            std::vector<std::uint16_t> buffer;
            ASSERT_TRUE(korvint::pump_stack(writer.feed(shapes, helpers, early), sink, buffer, nullptr));
            EXPECT_EQ(sink.cells, expected_stack(stack, stack.size()));
            std::vector<std::uint32_t> starts;
            std::uint32_t rows = 0;
            for (std::size_t p = 1; p < stack.size(); ++p) starts.push_back(rows += stack[p - 1].height);
            EXPECT_EQ(writer.begun_at, starts);
            std::vector<std::uint32_t> all;
            std::set<std::uint32_t> helper_pages;
            auto take = [&](const FakeSource& s, bool helper) {
                EXPECT_TRUE(std::is_sorted(s.reads().begin(), s.reads().end()));
                // (Each jump lands on a unit: the fake checks that.)
                for (const std::uint32_t read : s.reads())
                    if (helper) helper_pages.insert(read / kPageStride);
                all.insert(all.end(), s.reads().begin(), s.reads().end());
            };
            take(first, false);
            for (std::size_t h = 0; h < count; ++h) take(helpers.source(h), true);
            std::sort(all.begin(), all.end());
            EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end()) << "a chunk decoded twice";
            if (count > 0 && slowed == 1) {
                // (A writer opening early may take a page of one chunk.)
                EXPECT_GE(helper_pages.size(), stack.size() - (early ? 2 : 1));
            }
        }
}

// A writer that would wait at a page's end for a slower helper's last chunk
// opens the next page and decodes there meanwhile. (Pages of one chunk:
// every chunk the helper holds is a page's last.)
TEST(RowPump, AWriterWaitingAtAPageEndDecodesTheNextPage) {
    const std::vector<FakeImage> stack(64, FakeImage{kWidth, kChunk, 16, {}});
    const std::vector<korvint::PageShape> shapes = shapes_of(stack);
    FakeSource first(stack, {}, 200);
    FakeHelpers helpers(stack, 1, {}, 600);
    KeptRows sink;
    sink.width = kWidth;
    StackWriter writer{stack, first, sink, {}};
    std::vector<std::uint16_t> buffer;
    ASSERT_TRUE(korvint::pump_stack(writer.feed(shapes, helpers, true), sink, buffer, nullptr));
    EXPECT_EQ(sink.cells, expected_stack(stack, stack.size()));
    EXPECT_FALSE(writer.opened_early.empty()) << "the writer waited at every page's end";
}

// Across pages too the first failure in row order decides: a damaged unit
// of an earlier page before one of a later page, and a page the writer
// cannot open (whose helpers cannot either) before anything after it.
TEST(RowPump, AStacksFirstFailureInRowOrderWins) {
    const FakeImage plain{kWidth, 200, 16, {}};
    FakeImage unit5 = plain, unit0 = plain, unit3 = plain;
    unit5.damaged = {5};
    unit0.damaged = {0};
    unit3.damaged = {3};
    struct Case {
        std::vector<FakeImage> stack;
        std::set<std::uint32_t> unreadable;  // by the writer and the helpers alike
        std::string what;
        std::size_t whole_pages;  // the rows written before it: these pages,
        std::uint32_t rows;       // then these rows of the next
    } cases[] = {
        {{plain, unit5, plain, unit0}, {}, "damaged unit 5 of page 1", 1, 64},
        {{plain, plain, plain, unit3}, {2}, "page 2 unreadable", 2, 0},
    };
    for (const bool early : {false, true})
    for (const Case& c : cases)
        for (const std::size_t count : {0u, 1u, 3u, 7u})
            for (const int slowed : {0, 1, 2}) {
                SCOPED_TRACE(std::string(early ? "opened early, " : "") + c.what + ", helpers " + std::to_string(count) +
                             ", slowed " + std::to_string(slowed));
                FakeSource first(c.stack, {}, slowed == 1 ? 200 : 0);
                FakeHelpers helpers(c.stack, count, {}, slowed == 2 ? 200 : 0);
                helpers.unreadable = c.unreadable;
                KeptRows sink;
                sink.width = kWidth;
                StackWriter writer{c.stack, first, sink, c.unreadable};
                std::vector<std::uint16_t> buffer;
                try {
                    const std::vector<korvint::PageShape> shapes = shapes_of(c.stack);
                    korvint::pump_stack(writer.feed(shapes, helpers, early), sink, buffer, nullptr);
                    ADD_FAILURE() << "no failure";
                } catch (const std::runtime_error& e) {
                    EXPECT_EQ(std::string(e.what()), c.what);
                }
                EXPECT_EQ(sink.cells, expected_stack(c.stack, c.whole_pages, c.rows));
            }
}

}  // namespace
