// The further readers of a worker's images: for a large image, one for each
// core free in the batch's budget, each its own reader of the very file the
// first reader has open (the strict reader's image, or the file libtiff
// reads), each holding what a reader holds (the pump adds a few chunks of
// rows for it).
//
// Contract: one pool per Converter, used by its worker alone (the pump's
// threads read the sources it hands out, never the pool). serve() names the
// image, open() is the pump's ask, close() ends the image: readers closed,
// cores given back. Between images one reader of each kind is kept, as the
// next large image wants it again; the rest are freed, so that a worker
// does not keep the most it ever had.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <vector>

#include <korvint/lenient_reader.h>
#include <korvint/platform.h>
#include <korvint/reader.h>

#include "reader_rows.h"
#include "row_pump.h"

namespace korvint {

// Throws a ReadError naming name when reader, begun on a planned page, has
// other units than the plan.
void check_planned_unit(const ImageReader& reader, const PageShape& page, const char* name);

class ReaderPool final : public HelperSources {
public:
    // Without a budget, no helper is ever opened.
    explicit ReaderPool(CoreBudget* cores) : cores_(cores) {}
    ReaderPool(const ReaderPool&) = delete;
    ReaderPool& operator=(const ReaderPool&) = delete;
    ~ReaderPool() override { close(); }

    // Whether images may have helpers: false after memory ran out for an
    // image, which frees every kept reader first.
    void allow(bool allowed) noexcept;
    bool allowed() const noexcept { return cores_ != nullptr && allowed_; }

    // The image the next helpers read: the one `first` has open, or the file
    // the lenient reader reads (named name, which stays valid until close),
    // of rows of width samples.
    // A lenient image's helpers read page `page` (0 for the first) of the
    // file's chain.
    void serve(const ImageReader& first) noexcept;
    void serve(platform::FileHandle file, const char* name, std::uint32_t width, std::uint32_t page = 0) noexcept;
    // A stack served whole (after serve(first), on its first page): the
    // pages the strict helpers move on to, as planned (each page's unit is
    // checked against its plan when begun), and, for ImageJ's one-directory
    // stack, its planes. name: the image's, in messages; pages and name stay
    // valid until close.
    void serve_stack(std::span<const PageShape> pages, const PlaneRun* planes, const char* name) noexcept;
    // How every helper maps its samples (the first reader's setting).
    void set_scale(SampleScale scale) noexcept { scale_ = scale; }

    // The pump's ask: each helper takes a core from the budget first. A
    // helper that cannot be opened is left out (the first reader meets the
    // same fault in its turn).
    std::span<RowSource* const> open(std::size_t wanted) override;
    void to_page(std::size_t helper, std::uint32_t page) override;
    RowSource* open_for_pump() override;

    // The image ended (its pump returned): every helper closed, its core
    // given back. A stack's page ends with every reader kept for the next.
    enum class Keep { one_of_each, every_reader };
    void close(Keep keep = Keep::one_of_each) noexcept;

private:
    struct Strict {
        ImageReader reader;
        StrictRows rows{reader};
    };
    struct Lenient {
        LenientReader reader;
        LenientRows rows{reader};
    };
    RowSource* open_strict(std::size_t i);
    RowSource* open_lenient(std::size_t i);

    CoreBudget* cores_;
    bool allowed_ = true;
    enum class Kind { none, strict, lenient } kind_ = Kind::none;
    const ImageReader* first_ = nullptr;
    platform::FileHandle file_ = platform::kNoFile;
    const char* name_ = nullptr;  // the image's, in messages
    std::uint32_t width_ = 0;
    std::uint32_t page_ = 0;
    SampleScale scale_ = SampleScale::none;
    std::vector<std::unique_ptr<Strict>> strict_;
    std::vector<std::unique_ptr<Lenient>> lenient_;
    std::vector<RowSource*> open_;  // the image's helpers, in order
    std::span<const PageShape> pages_;  // a stack served whole
    const PlaneRun* planes_ = nullptr;
    std::vector<std::uint32_t> on_page_;  // each open helper's page (the pump's own last)
    bool for_pump_ = false;                // the pump's own source is open
    int cores_taken_ = 0;
};

}  // namespace korvint
