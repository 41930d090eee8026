// Uncompressed strips: the decoded bytes are the stored bytes.
#include "state.h"

namespace korvint::detail {

namespace {

void raw_begin_strip(ReaderState& s, std::uint64_t offset, std::uint32_t byte_count) {
    s.input.begin(s.file, offset, byte_count, s.reverse_fill);
}

void raw_next_bytes(ReaderState& s, std::uint8_t* dst, std::size_t n) {
    StripInput& in = s.input;
    // Saved before take_to moves in.taken on, because the copy must start at the old position.
    std::uint64_t pos = in.taken;
    in.take_to(s, pos + n, Id::too_few_codes);
    in.copy_out(s, pos, dst, n);
}

void raw_end_strip(ReaderState& s) {
    // A byte count of 101 for rows that take 100 leaves 1 and fails here; a strip too short fails
    // earlier, in raw_next_bytes.
    if (s.input.bytes_left() != 0) fatal_error(s, Id::too_many_codes);
}

}  // namespace

const StripSource raw_source = {raw_begin_strip, raw_next_bytes, raw_end_strip};

}  // namespace korvint::detail
