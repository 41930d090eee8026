/*
 * Puts the public reader methods over the detail functions, which do the parsing and decoding on
 * one ReaderState per reader. A method that reads first checks the state it needs where it has a
 * check of its own, then usually runs its work as a step inside guarded. A ReadError from such a
 * step closes the image before it reaches the caller, while a logic_error passes through without
 * that close. The stage in the state sets the order: opened after an open, rows after begin_rows.
 */
#include <cstdint>
#include <new>
#include <stdexcept>

#include "directory.h"
#include "loader.h"
#include "messages.h"

namespace korvint {

namespace {

using detail::ReaderState;

// Runs one step; a failure ends the image. An allocation that fails outside
// the reader's own tests ends it as the cells would.
template <class Step>
void guarded(ReaderState& s, const char* file_name, Step step) {
    try {
        step();
    } catch (const ReadError&) {
        detail::close_image(s);
        throw;
    } catch (const std::bad_alloc&) {
        // file_name often points into s.file_name and is read after the close, so closing must
        // leave that string in place.
        detail::close_image(s);
        throw ReadError(file_name, detail::Id::cells_no_memory);
    }
}

// A step over rows: when it fails, the rows handed out stay those before it.
template <class Step>
void guarded_rows(ReaderState& s, Step step) {
    // Put back after guarded has closed the image, so it overrides whatever the step or the close
    // left there. With 10 rows read, a call for 5 more that fails on its third still leaves
    // rows_read() at 10.
    const std::uint32_t before = s.next_row;
    try {
        guarded(s, s.file_name.c_str(), step);
    } catch (const ReadError&) {
        s.next_row = before;
        throw;
    }
}

}  // namespace

ImageReader::ImageReader() : state_(detail::make_reader_state()) {}

ImageReader::~ImageReader() = default;

const ImageInfo& ImageReader::open(const char* file_name, bool want_description) {
    ReaderState& s = *state_;
    // The description belongs to the same step: if it fails, the image is closed even though its
    // attributes passed.
    guarded(s, file_name, [&] {
        detail::open_image(s, file_name);
        if (want_description) detail::read_description(s);
    });
    return s.info;
}

const ImageInfo& ImageReader::open(const platform::OpenedFile& file, const char* file_name, bool want_description) {
    ReaderState& s = *state_;
    guarded(s, file_name, [&] {
        detail::open_image(s, file_name, platform::kNoFile, &file);
        if (want_description) detail::read_description(s);
    });
    return s.info;
}

const ImageInfo& ImageReader::open_same(const ImageReader& other, bool want_description) {
    ReaderState& s = *state_;
    const detail::ReaderState& o = *other.state_;
    // Tested before this reader's state is touched, so an image it already has open survives the
    // logic_error.
    if (!o.file.is_open()) throw std::logic_error("ImageReader: open_same on a reader without an open image");
    const std::string name = o.file_name;
    guarded(s, name.c_str(), [&] {
        detail::open_image(s, name.c_str(), o.file.handle());
        // The other's page, when it reads a later one.
        if (o.ifd != s.first_ifd || o.plane_shift != 0) detail::open_directory(s, o.ifd, o.plane_shift);
        // Comes after the move to the other's page, so the text is that page's and not the first
        // directory's.
        if (want_description) detail::read_description(s);
    });
    return s.info;
}

std::optional<std::uint32_t> ImageReader::count_pages(std::uint32_t bound) {
    const PageChain chain = walk_pages(bound);
    // Loops and chains over the bound both become nullopt; walk_pages tells them apart.
    if (chain.end != PageChain::End::last) return std::nullopt;
    return chain.pages;
}

PageChain ImageReader::walk_pages(std::uint32_t bound) {
    ReaderState& s = *state_;
    if (!s.file.is_open()) throw std::logic_error("ImageReader: walk_pages without an open image");
    // Runs outside guarded, so nothing here closes the image, however the chain ends.
    return detail::walk_directories(s, bound);
}

const ImageInfo& ImageReader::open_next_page(bool want_description) {
    ReaderState& s = *state_;
    if (!s.file.is_open() || s.info.next_directory == 0)
        throw std::logic_error("ImageReader: open_next_page without a next page");
    // Copied out first, because opening the directory replaces s.info, the offset included.
    const std::uint32_t next = s.info.next_directory;
    guarded(s, s.file_name.c_str(), [&] {
        detail::open_directory(s, next, 0);
        if (want_description) detail::read_description(s);
    });
    return s.info;
}

std::optional<PlaneRun> ImageReader::plane_run() const {
    const ReaderState& s = *state_;
    if (s.stage != ReaderState::Stage::rows) throw std::logic_error("ImageReader: plane_run before begin_rows");
    if (s.info.compression != 1 || s.plane_shift != 0) return std::nullopt;
    PlaneRun run;
    // Strips at 8 and 108 with 100 and 50 bytes move end from 8 to 108 to 158, a run of 150 bytes.
    // A gap, an overlap or a strip out of order breaks the match and gives nullopt.
    run.start = s.offsets[0];
    std::uint64_t end = run.start;
    for (std::uint32_t i = 0; i < s.strips; ++i) {
        if (s.offsets[i] != end) return std::nullopt;
        end += s.byte_counts[i];
    }
    run.bytes = end - run.start;
    // The division drops a partial last plane: 1000 bytes with a start of 8 and planes of 150 give
    // 992 / 150 = 6. The test against run.start keeps the unsigned subtraction from wrapping.
    const std::uint64_t size = s.file.size();
    // Planes of no bytes (0 bits per sample): every one of them is there.
    run.planes = run.bytes == 0 ? UINT64_MAX : size < run.start ? 0 : (size - run.start) / run.bytes;
    return run;
}

const ImageInfo& ImageReader::open_plane(const PlaneRun& run, std::uint64_t plane, bool want_description) {
    ReaderState& s = *state_;
    if (!s.file.is_open()) throw std::logic_error("ImageReader: open_plane without an open image");
    guarded(s, s.file_name.c_str(), [&] {
        // Always counts from the first directory, whichever page is open: with run.bytes 150,
        // plane 2 shifts the strips by 300 bytes. A nonzero shift makes plane_run return nullopt
        // afterwards.
        detail::open_directory(s, s.first_ifd, plane * run.bytes);
        if (want_description) detail::read_description(s);
    });
    return s.info;
}

const ImageInfo& ImageReader::read_description() {
    ReaderState& s = *state_;
    if (s.stage != ReaderState::Stage::opened)
        throw std::logic_error("ImageReader: read_description without an open image, or after begin_rows");
    guarded(s, s.file_name.c_str(), [&] { detail::read_description(s); });
    return s.info;
}

PageTags ImageReader::read_kept_tags(TagGroups groups) {
    ReaderState& s = *state_;
    if (s.stage != ReaderState::Stage::opened)
        throw std::logic_error("ImageReader: read_kept_tags without an open image, or after begin_rows");
    PageTags tags;
    guarded(s, s.file_name.c_str(), [&] { tags = detail::read_kept_fields(s, groups); });
    return tags;
}

void ImageReader::begin_rows() {
    ReaderState& s = *state_;
    if (s.stage != ReaderState::Stage::opened) throw std::logic_error("ImageReader: begin_rows without an open image");
    guarded(s, s.file_name.c_str(), [&] { detail::begin_rows(s); });
}

void ImageReader::read_rows(std::uint16_t* dst, std::uint32_t count) {
    ReaderState& s = *state_;
    guarded_rows(s, [&] { detail::read_rows(s, dst, count); });
}

void ImageReader::read_row_part(std::uint16_t* dst, std::uint32_t count) {
    ReaderState& s = *state_;
    guarded(s, s.file_name.c_str(), [&] { detail::read_row_part(s, dst, count); });
}

void ImageReader::skip_rows(std::uint32_t count) {
    ReaderState& s = *state_;
    guarded_rows(s, [&] { detail::skip_rows(s, count); });
}

std::uint32_t ImageReader::rows_per_strip() const {
    const ReaderState& s = *state_;
    if (s.stage != ReaderState::Stage::rows) throw std::logic_error("ImageReader: strips asked for before begin_rows");
    return s.rows_per_strip;
}

std::uint32_t ImageReader::planned_rows_per_strip() {
    ReaderState& s = *state_;
    if (s.stage != ReaderState::Stage::opened)
        throw std::logic_error("ImageReader: planned_rows_per_strip without an open image, or after begin_rows");
    // Caught here and not through guarded, which would close the image; it has to stay open so
    // that begin_rows can report the failure.
    try {
        return detail::rows_per_strip(s);
    } catch (const ReadError&) {
        return 0;
    }
}

void ImageReader::jump_to_row(std::uint32_t row) {
    ReaderState& s = *state_;
    if (s.stage != ReaderState::Stage::rows) throw std::logic_error("ImageReader: jump before begin_rows");
    // With 100 rows in strips of 30, the targets are 0, 30, 60, 90 and also 100, the end, where no
    // row is left. A strip begun or a row partly read rules out any jump.
    if (s.in_strip || s.row_done != 0 || row < s.next_row || row > s.info.height || (row % s.rows_per_strip != 0 && row != s.info.height))
        throw std::logic_error("ImageReader: a jump must go forward to the first row of a strip");
    s.next_row = row;
    // Both counters move together, since the strip must be the one holding next_row: row 60 at 30
    // rows a strip is strip 2.
    s.strip = row / s.rows_per_strip;
}

void ImageReader::set_scale(SampleScale scale) noexcept { state_->scale = scale; }

std::uint32_t ImageReader::rows_read() const noexcept { return state_->next_row; }

void ImageReader::close() noexcept { detail::close_image(*state_); }

}  // namespace korvint
