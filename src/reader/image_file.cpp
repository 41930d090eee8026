/*
 * Gives positioned and byte-by-byte reads of one open file. The three ways to open it first close
 * the previous file and then hand the system's result to take, which sets up the state for
 * reading. Both kinds of read are bounded by the size taken at opening and served from a copy of
 * the whole file where load_whole could make one; otherwise read_at goes to the system and
 * get_byte goes through a single buffered page.
 */
#include "image_file.h"

#include <cstring>

namespace korvint::detail {

ImageFile::Opened ImageFile::open(const char* path) {
    close();
    error_ = 0;
    kind_ = sys::FileKind::other;
    return take(sys::open_regular_file(path));
}

ImageFile::Opened ImageFile::open_same(sys::FileHandle other) {
    close();
    error_ = 0;
    kind_ = sys::FileKind::other;
    return take(sys::duplicate_file(other));
}

ImageFile::Opened ImageFile::open_given(const sys::OpenedFile& opened) {
    close();
    error_ = 0;
    kind_ = sys::FileKind::other;
    const Opened result = take(opened);
    // Set after take because close has just cleared it, and only on success; it keeps close from
    // closing a handle that belongs to the caller.
    given_ = result == Opened::yes;
    return result;
}

// Relies on the caller having run close: a failed result returns early and leaves the handle and
// size as close set them.
ImageFile::Opened ImageFile::take(const sys::OpenedFile& opened) {
    switch (opened.result) {
        case sys::OpenedFile::Result::opened: break;
        case sys::OpenedFile::Result::not_found: error_ = opened.error; return Opened::not_found;
        case sys::OpenedFile::Result::not_regular: kind_ = opened.kind; return Opened::not_regular;
    }
    file_ = opened.handle;
    size_ = opened.size;
    pos_ = 0;
    page_start_ = 0;
    page_len_ = 0;
    whole_state_ = Whole::untried;
    return Opened::yes;
}

std::uint64_t ImageFile::size_now() const noexcept {
    const sys::FileStatus st = sys::status_of(file_);
    // If the status cannot be had, the size from opening stands in.
    return st.error == 0 ? st.size : size_;
}

void ImageFile::close() noexcept {
    if (!given_) sys::close_file(file_);
    given_ = false;
    file_ = sys::kNoFile;
    size_ = 0;
    page_len_ = 0;
    whole_state_ = Whole::untried;
}

bool ImageFile::load_whole() {
    if (whole_state_ == Whole::untried) {
        // Marked before the attempt, so a file that is too large or falls short is tried once per
        // opening and not again at each read.
        whole_state_ = Whole::not_held;
        if (size_ <= kWholeFile) {
            whole_.resize(static_cast<std::size_t>(size_));
            // A file that shrank or failed to read is read piece by piece,
            // where its end or its error shows as usual.
            int ignored = 0;
            // The error goes to a local variable so that a failed attempt leaves error_ untouched;
            // get_byte would otherwise take it for a failed page read.
            if (sys::read_at(file_, 0, whole_.data(), whole_.size(), ignored) == whole_.size())
                whole_state_ = Whole::held;
        }
    }
    return whole_state_ == Whole::held;
}

std::size_t ImageFile::read_at(std::uint64_t pos, std::uint8_t* dst, std::size_t n) {
    if (pos >= size_) return 0;
    // The line above ensures pos is below size_, so the subtraction cannot wrap.
    if (n > size_ - pos) n = static_cast<std::size_t>(size_ - pos);
    if (load_whole()) {
        std::memcpy(dst, whole_.data() + pos, n);
        return n;
    }
    return sys::read_at(file_, pos, dst, n, error_);
}

int ImageFile::get_byte() {
    // The position advances even at or past the end, so tell and later reads move on as if the
    // byte had been there.
    std::uint64_t pos = pos_++;
    if (pos >= size_) return kEnd;
    if (load_whole()) return whole_[pos];
    if (pos < page_start_ || pos >= page_start_ + page_len_) {
        // Pages start at multiples of kPage; if that were 4096, position 5000 would load the page
        // from 4096.
        page_start_ = pos - pos % kPage;
        page_len_ = read_at(page_start_, page_, kPage);
        // A page may come back short. When it stops before the wanted byte, error_ decides between
        // a failed read and the end of the file.
        if (pos >= page_start_ + page_len_) return error_ != 0 ? kFailed : kEnd;
    }
    return page_[pos - page_start_];
}

}  // namespace korvint::detail
