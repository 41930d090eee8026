// The row loop: rows are delivered in any batches the caller likes, and
// each strip is started by its first row and ended by its last, so a batch
// boundary never changes what is read or which check fails first.
#include <algorithm>
#include <stdexcept>

#include "loader.h"

namespace korvint::detail {

namespace {

// The next row's strip: started when it is not yet, and the row after the
// strip's last returned.
std::uint32_t enter_strip(ReaderState& s) {
    if (!s.in_strip) {
        // The strip is current before it begins: its failures name it.
        s.in_strip = true;
        s.source->begin_strip(s, s.plane_shift + s.offsets[s.strip], s.byte_counts[s.strip]);
    }
    return static_cast<std::uint32_t>(
        std::min<std::uint64_t>(std::uint64_t{s.strip + 1} * s.rows_per_strip, s.info.height));
}

void leave_strip(ReaderState& s) {
    s.source->end_strip(s);
    s.in_strip = false;
    ++s.strip;
}

void check_request(const ReaderState& s, std::uint32_t count) {
    if (s.stage != ReaderState::Stage::rows) throw std::logic_error("ImageReader: rows asked for before begin_rows");
    if (count > s.info.height - s.next_row) throw std::logic_error("ImageReader: more rows asked for than are left");
    if (s.row_done != 0) throw std::logic_error("ImageReader: whole rows asked for inside a row");
}

// n rows of the current strip into dst. A row's byte swap and differencing
// come before its strip's end test, which is unobservable: they cannot fail.
void decode_rows(ReaderState& s, std::uint16_t* dst, std::uint32_t n) {
    const std::uint32_t width = s.info.width;
    const int bits = s.info.bits;
    const std::uint16_t mask = s.diff_mask;
    if (bits == 0) {
        std::fill_n(dst, std::size_t{n} * width, std::uint16_t{0});
    } else if (bits == 16) {
        // Whole bytes per sample and no padding: the rows lie back to back
        // in the cells and arrive in one request.
        std::size_t cells = std::size_t{n} * width;
        unpack_row(s, dst, cells, 16, *s.source);
        if (s.swap_bytes) swap_sample_bytes(dst, cells);
        if (mask != 0)
            for (std::uint32_t r = 0; r < n; ++r) undo_differencing(dst + std::size_t{r} * width, width, mask);
    } else {
        // Differences are sums of stored samples: mapped only once summed.
        const bool scaled = s.scale == SampleScale::bits;
        const SampleScale unpacked = mask == 0 ? s.scale : SampleScale::none;
        for (std::uint32_t r = 0; r < n; ++r) {
            std::uint16_t* row = dst + std::size_t{r} * width;
            unpack_row(s, row, width, bits, *s.source, unpacked);
            if (mask != 0) {
                undo_differencing(row, width, mask);
                if (scaled) scale_cells(row, width, bits);
            }
        }
    }
}

// The bytes of n rows of the current strip, taken and dropped.
void drop_rows(ReaderState& s, std::uint32_t n) {
    const std::uint64_t row_bytes = (std::uint64_t{s.info.width} * static_cast<unsigned>(s.info.bits) + 7) / 8;
    std::uint64_t left = row_bytes * n;
    while (left > 0) {
        std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(left, sizeof s.scratch.bytes));
        s.source->next_bytes(s, s.scratch.bytes, k);
        left -= k;
    }
}

// The next n samples of the current row: a part that starts on a byte
// boundary (row_done is a multiple of 8) and takes exactly its bytes, or the
// row's last part, which takes the rest of the row's bytes.
void decode_part(ReaderState& s, std::uint16_t* dst, std::uint32_t n) {
    const int bits = s.info.bits;
    const std::uint16_t mask = s.diff_mask;
    if (bits == 0) {
        std::fill_n(dst, n, std::uint16_t{0});
        return;
    }
    unpack_row(s, dst, n, bits, *s.source, mask == 0 ? s.scale : SampleScale::none);
    if (bits == 16 && s.swap_bytes) swap_sample_bytes(dst, n);
    if (mask != 0) {
        // Differencing runs on across the parts of a row, on the stored
        // values: the next part adds to the last one before it is mapped.
        if (s.row_done != 0) dst[0] = static_cast<std::uint16_t>((dst[0] + s.diff_last) & mask);
        undo_differencing(dst, n, mask);
        s.diff_last = dst[n - 1];
        if (s.scale == SampleScale::bits && bits < 16) scale_cells(dst, n, bits);
    }
}

}  // namespace

void read_row_part(ReaderState& s, std::uint16_t* dst, std::uint32_t count) {
    if (s.stage != ReaderState::Stage::rows) throw std::logic_error("ImageReader: rows asked for before begin_rows");
    const std::uint32_t width = s.info.width;
    if (s.next_row == s.info.height || count == 0 || count > width - s.row_done ||
        (count % 8 != 0 && s.row_done + count != width))
        throw std::logic_error("ImageReader: a row part must be a multiple of 8 samples inside the row, or end it");
    const std::uint32_t strip_end = enter_strip(s);
    decode_part(s, dst, count);
    s.row_done += count;
    if (s.row_done == width) {
        s.row_done = 0;
        ++s.next_row;
        if (s.next_row == strip_end) leave_strip(s);
    }
}

void read_rows(ReaderState& s, std::uint16_t* dst, std::uint32_t count) {
    check_request(s, count);
    while (count > 0) {
        const std::uint32_t strip_end = enter_strip(s);
        const std::uint32_t n = std::min(count, strip_end - s.next_row);
        decode_rows(s, dst, n);
        dst += std::size_t{n} * s.info.width;
        count -= n;
        s.next_row += n;
        if (s.next_row == strip_end) leave_strip(s);
    }
}

void skip_rows(ReaderState& s, std::uint32_t count) {
    check_request(s, count);
    while (count > 0) {
        const std::uint32_t strip_end = enter_strip(s);
        const std::uint32_t n = std::min(count, strip_end - s.next_row);
        // At 0 bits a row takes no bytes: only the strips' own tests run.
        if (s.info.bits != 0) drop_rows(s, n);
        count -= n;
        s.next_row += n;
        if (s.next_row == strip_end) leave_strip(s);
    }
}

}  // namespace korvint::detail
