// The list of image names: a file or standard input, read as it is needed,
// so that a list from a pipe is converted while it is still being written.
#pragma once

#include <korvint/platform.h>
#include <cstddef>
#include <string>
#include <vector>

namespace korvint {

class NameList {
public:
    NameList() = default;
    NameList(const NameList&) = delete;
    NameList& operator=(const NameList&) = delete;
    ~NameList();

    // Opens path ("-" is standard input) and reads its first block. False
    // when the list cannot be opened or read at all (a directory included:
    // EISDIR), error() then telling why.
    bool open(const std::string& path, bool null_separated);
    // The names given on the command line (--images), in their order.
    void use_names(std::vector<std::string> names);

    // After open: the first bytes are a TIFF header (classic or BigTIFF,
    // either byte order), so the "list" is an image given by mistake.
    bool starts_like_tiff() const;

    enum class Next { name, end, read_error };
    // The next name. White-space lists: names are separated by any run of
    // blanks, tabs, line ends, VT, FF and NUL bytes; a UTF-8 byte-order mark
    // at the very start is skipped. NUL lists: names end at NUL bytes (a last
    // name without one counts) and may hold blanks; empty names are skipped.
    // Without keep, the name is passed over and name stays empty: counting
    // the names takes no memory for a long one.
    Next next(std::string& name, bool keep = true);
    // For read_error, or after a failed open: the errno-style code of why.
    int error() const noexcept { return error_; }

private:
    bool fill();

    std::vector<std::string> given_;
    std::size_t given_next_ = 0;
    bool use_given_ = false;

    platform::FileHandle fd_ = platform::kNoFile;
    bool owns_fd_ = false;
    bool null_separated_ = false;
    bool eof_ = false;
    int error_ = 0;
    std::vector<char> buffer_;
    std::size_t pos_ = 0;
    std::size_t len_ = 0;
};

}  // namespace korvint
