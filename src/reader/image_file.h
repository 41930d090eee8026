// The open image file: a descriptor, its size, and a byte cursor for the
// header and directory reads. Strip data goes through StripInput instead.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "system.h"

namespace korvint::detail {

class ImageFile {
public:
    enum class Opened {
        yes,
        not_found,    // the name could not be opened: error() holds the reason
        not_regular,  // a directory, FIFO, socket or device: kind() tells which
    };

    ImageFile() = default;
    ImageFile(const ImageFile&) = delete;
    ImageFile& operator=(const ImageFile&) = delete;
    ~ImageFile() { close(); }

    // Opens a regular file for reading. Anything else is refused before a
    // byte is read, and without blocking (a FIFO would wait for a writer).
    Opened open(const char* path);
    // Opens a second handle on the file `file` is open on (another
    // reader's): the same file, whatever its name names by now.
    Opened open_same(sys::FileHandle file);
    // Takes a file the caller opened (or the caller's failure to open it)
    // for as long as the image is read: close() leaves it open, the
    // caller's.
    Opened open_given(const sys::OpenedFile& opened);
    sys::FileHandle handle() const noexcept { return file_; }
    void close() noexcept;
    bool is_open() const noexcept { return file_ != sys::kNoFile; }

    std::uint64_t size() const noexcept { return size_; }
    // The size the system gives for the open file now, for a read that fell
    // short of size(): the file shrank since it was opened. size() when the
    // system cannot tell.
    std::uint64_t size_now() const noexcept;

    // The errno of the failed open or of the first failed read; 0 if none.
    int error() const noexcept { return error_; }
    // What open() refused.
    sys::FileKind kind() const noexcept { return kind_; }

    // Copies up to n bytes at pos; returns how many were copied: fewer at the
    // end of the file, or when a read fails (error() then says why).
    std::size_t read_at(std::uint64_t pos, std::uint8_t* dst, std::size_t n);

    // The cursor: a byte at a time, kEnd past the end like a stdio stream,
    // kFailed when the read failed.
    static constexpr int kEnd = -1;
    static constexpr int kFailed = -2;
    void seek(std::uint64_t pos) noexcept { pos_ = pos; }
    void skip(std::uint64_t n) noexcept { pos_ += n; }
    std::uint64_t tell() const noexcept { return pos_; }
    int get_byte();

private:
    static constexpr std::size_t kPage = 4096;
    // A file this small is read whole at its first read, in one request:
    // a small image's header, directory and strips then cost one read
    // instead of one per strip.
    static constexpr std::uint64_t kWholeFile = 256 * 1024;

    // True when the whole file is in whole_ (and read from there).
    bool load_whole();
    // Takes what the system opened, or notes why it did not.
    Opened take(const sys::OpenedFile& opened);

    sys::FileHandle file_ = sys::kNoFile;
    bool given_ = false;  // the caller's: not closed here
    std::uint64_t size_ = 0;
    std::uint64_t pos_ = 0;
    int error_ = 0;
    sys::FileKind kind_ = sys::FileKind::other;
    // One cached page serves the directory scans, which read 12-byte entries
    // one after another.
    std::uint8_t page_[kPage];
    std::uint64_t page_start_ = 0;
    std::size_t page_len_ = 0;
    std::vector<std::uint8_t> whole_;  // the whole file, for small ones
    enum class Whole { untried, held, not_held } whole_state_ = Whole::untried;
};

}  // namespace korvint::detail
