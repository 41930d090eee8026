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

    // How names are told apart in a list file (see next()).
    enum class Split { blanks, lines, nul };
    static Split split_of(bool null_names, bool lines) {
        return null_names ? Split::nul : lines ? Split::lines : Split::blanks;
    }

    // Opens path ("-" is standard input) and reads its first block. False
    // when the list cannot be opened or read at all (a directory included:
    // EISDIR), error() then telling why.
    bool open(const std::string& path, Split split);
    // The names given on the command line (--images), in their order.
    void use_names(std::vector<std::string> names);

    // After open: the first bytes are a TIFF header (classic or BigTIFF,
    // either byte order), so the "list" is an image given by mistake.
    bool starts_like_tiff() const;

    enum class Next { name, end, read_error };
    // The next name. White-space lists: names are separated by any run of
    // blanks, tabs, line ends, VT, FF and NUL bytes. Line lists: a name ends
    // at LF, CR LF or NUL and may hold blanks. NUL lists: names end at NUL
    // bytes and may hold blanks. A last name without its end counts; empty
    // names are skipped. A UTF-8 byte-order mark at the very start is
    // skipped (not in NUL lists); a UTF-16 one (LE or BE) makes the list
    // UTF-16, read as UTF-8, in every kind.
    // Without keep, the name is passed over and name stays empty: counting
    // the names takes no memory for a long one.
    Next next(std::string& name, bool keep = true);
    // For read_error, or after a failed open: the errno-style code of why
    // (or kNotUtf16).
    int error() const noexcept { return error_; }
    // A UTF-16 list with an unpaired surrogate or an odd byte at its end.
    static constexpr int kNotUtf16 = -1;

private:
    bool fill();
    bool read_block(char* into, std::size_t size, std::size_t& got);
    void decode_utf16();
    Next next_line(std::string& name, bool keep);

    std::vector<std::string> given_;
    std::size_t given_next_ = 0;
    bool use_given_ = false;

    platform::FileHandle fd_ = platform::kNoFile;
    bool owns_fd_ = false;
    Split split_ = Split::blanks;
    bool eof_ = false;
    int error_ = 0;
    // Decoded names, and for a UTF-16 list the bytes read, of which the
    // first raw_len_ (a piece of a code unit or a lone high surrogate, at
    // most 3) wait for the rest; a fault found there waits in bad_utf16_
    // until the names decoded before it are taken.
    enum class Utf16 { no, little, big } utf16_ = Utf16::no;
    std::vector<char> raw_;
    std::size_t raw_len_ = 0;
    bool bad_utf16_ = false;
    std::vector<char> buffer_;
    std::size_t pos_ = 0;
    std::size_t len_ = 0;
};

}  // namespace korvint
