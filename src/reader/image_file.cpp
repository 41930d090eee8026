#include "image_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace korvint::detail {

ImageFile::Opened ImageFile::open(const char* path) {
    close();
    drop_kept();
    error_ = 0;
    type_ = 0;
    // Look before opening: opening a socket fails and opening a FIFO waits
    // for a writer, and neither is an image. O_NONBLOCK covers a FIFO put in
    // the file's place after the look; fstat decides on what was opened.
    struct stat st {};
    if (::stat(path, &st) != 0) {
        error_ = errno;
        return Opened::not_found;
    }
    if (!S_ISREG(st.st_mode)) {
        type_ = st.st_mode & S_IFMT;
        return Opened::not_regular;
    }
    int fd;
    do {
        fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        error_ = errno;
        return Opened::not_found;
    }
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        type_ = st.st_mode & S_IFMT;
        ::close(fd);
        return Opened::not_regular;
    }
    fd_ = fd;
    size_ = static_cast<std::uint64_t>(st.st_size);
    pos_ = 0;
    page_start_ = 0;
    page_len_ = 0;
    whole_state_ = Whole::untried;
    return Opened::yes;
}

ImageFile::Opened ImageFile::open_same(int other) {
    close();
    drop_kept();
    error_ = 0;
    type_ = 0;
    const int fd = ::fcntl(other, F_DUPFD_CLOEXEC, 0);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0) {
        error_ = errno;
        if (fd >= 0) ::close(fd);
        return Opened::not_found;
    }
    if (!S_ISREG(st.st_mode)) {
        type_ = st.st_mode & S_IFMT;
        ::close(fd);
        return Opened::not_regular;
    }
    fd_ = fd;
    size_ = static_cast<std::uint64_t>(st.st_size);
    pos_ = 0;
    page_start_ = 0;
    page_len_ = 0;
    whole_state_ = Whole::untried;
    return Opened::yes;
}

void ImageFile::drop_kept() noexcept {
    if (kept_ >= 0) ::close(kept_);
    kept_ = -1;
}

void ImageFile::close() noexcept {
    if (fd_ >= 0 && keep_) {
        drop_kept();
        kept_ = fd_;
    } else if (fd_ >= 0) {
        ::close(fd_);
    }
    fd_ = -1;
    size_ = 0;
    page_len_ = 0;
    whole_state_ = Whole::untried;
}

bool ImageFile::load_whole() {
    if (whole_state_ == Whole::untried) {
        whole_state_ = Whole::not_held;
        if (size_ <= kWholeFile) {
            whole_.resize(static_cast<std::size_t>(size_));
            std::size_t done = 0;
            while (done < whole_.size()) {
                ssize_t got = ::pread(fd_, whole_.data() + done, whole_.size() - done, static_cast<off_t>(done));
                if (got < 0 && errno == EINTR) continue;
                if (got <= 0) break;
                done += static_cast<std::size_t>(got);
            }
            // A file that shrank or failed to read is read piece by piece,
            // where its end or its error shows as usual.
            if (done == whole_.size()) whole_state_ = Whole::held;
        }
    }
    return whole_state_ == Whole::held;
}

std::size_t ImageFile::read_at(std::uint64_t pos, std::uint8_t* dst, std::size_t n) {
    if (pos >= size_) return 0;
    if (n > size_ - pos) n = static_cast<std::size_t>(size_ - pos);
    if (load_whole()) {
        std::memcpy(dst, whole_.data() + pos, n);
        return n;
    }
    std::size_t done = 0;
    while (done < n) {
        ssize_t got = ::pread(fd_, dst + done, n - done, static_cast<off_t>(pos + done));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            error_ = errno;
            break;
        }
        if (got == 0) break;
        done += static_cast<std::size_t>(got);
    }
    return done;
}

int ImageFile::get_byte() {
    std::uint64_t pos = pos_++;
    if (pos >= size_) return kEnd;
    if (load_whole()) return whole_[pos];
    if (pos < page_start_ || pos >= page_start_ + page_len_) {
        page_start_ = pos - pos % kPage;
        page_len_ = read_at(page_start_, page_, kPage);
        if (pos >= page_start_ + page_len_) return error_ != 0 ? kFailed : kEnd;
    }
    return page_[pos - page_start_];
}

}  // namespace korvint::detail
