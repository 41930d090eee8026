// The open image file: a descriptor, its size, and a byte cursor for the
// header and directory reads. Strip data goes through StripInput instead.
#pragma once

#include <cstddef>
#include <cstdint>

namespace korvint::detail {

class ImageFile {
public:
    ImageFile() = default;
    ImageFile(const ImageFile&) = delete;
    ImageFile& operator=(const ImageFile&) = delete;
    ~ImageFile() { close(); }

    // False when the file cannot be opened for reading.
    bool open(const char* path);
    void close() noexcept;
    bool is_open() const noexcept { return fd_ >= 0; }

    // Size of the file's data; 0 for anything that is not a regular file, so
    // that every read of it finds the end at once.
    std::uint64_t size() const noexcept { return size_; }

    // Copies up to n bytes at pos; returns how many were copied (fewer only
    // at the end of the file or on a read error).
    std::size_t read_at(std::uint64_t pos, std::uint8_t* dst, std::size_t n);

    // The cursor: a byte at a time, -1 past the end, like a stdio stream.
    void seek(std::uint64_t pos) noexcept { pos_ = pos; }
    void skip(std::uint64_t n) noexcept { pos_ += n; }
    std::uint64_t tell() const noexcept { return pos_; }
    int get_byte();

private:
    static constexpr std::size_t kPage = 4096;

    int fd_ = -1;
    std::uint64_t size_ = 0;
    std::uint64_t pos_ = 0;
    // One cached page serves the directory scans, which read 12-byte entries
    // one after another.
    std::uint8_t page_[kPage];
    std::uint64_t page_start_ = 0;
    std::size_t page_len_ = 0;
};

}  // namespace korvint::detail
