// The two kinds of reader as the pump's RowSource: the strict reader, and
// libtiff (--lenient), each over one reader object the converter or its
// pool of helpers keeps.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include <korvint/lenient_reader.h>
#include <korvint/reader.h>

#include "row_pump.h"

namespace korvint {

class StrictRows final : public RowSource {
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

// Begun when opened (LenientReader::begin_rows): the converter refuses an
// image by its output's size between its look and its layout's checks.
class LenientRows final : public RowSource {
public:
    explicit LenientRows(LenientReader& reader) : reader_(reader) {}
    void set_width(std::uint32_t width) { width_ = width; }
    void begin() override {}
    void read(std::uint16_t* dst, std::uint32_t count) override { reader_.read_rows(dst, count); }
    void read_part(std::uint16_t* dst, std::uint32_t count) override { reader_.read_row_part(dst, count); }
    void skip(std::uint32_t count) override {
        // libtiff decodes every row anyway; they land in a scratch batch,
        // or a part of a row at a time for wide rows.
        const std::uint32_t width = width_;
        if (width > kPartCells) {
            scratch_.resize(kPartCells);
            for (std::uint32_t r = 0; r < count; ++r)
                for (std::uint32_t x = 0; x < width; x += kPartCells)
                    reader_.read_row_part(scratch_.data(), std::min(kPartCells, width - x));
            return;
        }
        const std::uint32_t step = batch_rows(width);
        scratch_.resize(std::size_t{step} * width);
        for (std::uint32_t done = 0; done < count; done += step)
            reader_.read_rows(scratch_.data(), std::min(step, count - done));
    }
    std::uint32_t unit() const override { return reader_.rows_per_unit(); }
    void jump_to(std::uint32_t row) override { reader_.jump_to_row(row); }

private:
    LenientReader& reader_;
    std::uint32_t width_ = 0;
    std::vector<std::uint16_t> scratch_;
};

}  // namespace korvint
