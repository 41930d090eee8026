#include "name_list.h"

#include <cerrno>
#include <cstring>

namespace korvint {

namespace {

constexpr std::size_t kBlock = 64 * 1024;

bool is_separator(char c, NameList::Split split) {
    if (c == '\0') return true;
    if (split == NameList::Split::nul) return false;
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::size_t put_utf8(char* out, unsigned cp) {
    if (cp < 0x80) {
        out[0] = static_cast<char>(cp);
        return 1;
    }
    if (cp < 0x800) {
        out[0] = static_cast<char>(0xC0 | cp >> 6);
        out[1] = static_cast<char>(0x80 | (cp & 0x3F));
        return 2;
    }
    if (cp < 0x10000) {
        out[0] = static_cast<char>(0xE0 | cp >> 12);
        out[1] = static_cast<char>(0x80 | (cp >> 6 & 0x3F));
        out[2] = static_cast<char>(0x80 | (cp & 0x3F));
        return 3;
    }
    out[0] = static_cast<char>(0xF0 | cp >> 18);
    out[1] = static_cast<char>(0x80 | (cp >> 12 & 0x3F));
    out[2] = static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    out[3] = static_cast<char>(0x80 | (cp & 0x3F));
    return 4;
}

}  // namespace

NameList::~NameList() {
    if (owns_fd_) platform::close_file(fd_);
}

bool NameList::open(const std::string& path, Split split) {
    split_ = split;
    // Why it failed, never 0.
    const auto refused = [this](int error) {
        error_ = error != 0 ? error : EIO;
        return false;
    };
    if (path == "-") {
        fd_ = platform::standard_input();
        const platform::FileStatus st = platform::status_of(fd_);
        if (st.error != 0) return refused(st.error);
        if (st.kind == platform::FileKind::directory) return refused(EISDIR);
    } else {
        const platform::OpenedFile opened = platform::open_stream(path.c_str());
        // Only a directory is refused as not_regular.
        if (opened.result == platform::OpenedFile::Result::not_regular) return refused(EISDIR);
        if (opened.result != platform::OpenedFile::Result::opened) return refused(opened.error);
        fd_ = opened.handle;
        owns_fd_ = true;
    }
    buffer_.resize(kBlock);
    // A list that cannot be read at all is one that cannot be opened.
    if (!fill()) return refused(error_);
    // The byte-order mark may come in pieces from a pipe; only a whole one
    // in the first block is recognised, which is what any writer produces.
    if (len_ >= 2 && (std::memcmp(buffer_.data(), "\xFF\xFE", 2) == 0 ||
                      std::memcmp(buffer_.data(), "\xFE\xFF", 2) == 0)) {
        // Notepad's "Unicode", PowerShell 5.1's `>`. From here on the bytes
        // read go to raw_ and buffer_ holds them as UTF-8: at most 3 bytes
        // for each 2 read (4 for a surrogate pair's 4).
        utf16_ = buffer_[0] == '\xFF' ? Utf16::little : Utf16::big;
        raw_.resize(kBlock + 3);
        raw_len_ = len_ - 2;
        std::memcpy(raw_.data(), buffer_.data() + 2, raw_len_);
        buffer_.resize((kBlock + 4) / 2 * 3);
        pos_ = 0;
        decode_utf16();
    } else if (split_ != Split::nul && len_ >= 3 && std::memcmp(buffer_.data(), "\xEF\xBB\xBF", 3) == 0) {
        pos_ = 3;
    }
    return true;
}

void NameList::use_names(std::vector<std::string> names) {
    given_ = std::move(names);
    given_next_ = 0;
    use_given_ = true;
}

bool NameList::starts_like_tiff() const {
    if (use_given_ || len_ < 4) return false;
    const unsigned char* b = reinterpret_cast<const unsigned char*>(buffer_.data());
    return (b[0] == 'I' && b[1] == 'I' && (b[2] == 42 || b[2] == 43) && b[3] == 0) ||
           (b[0] == 'M' && b[1] == 'M' && b[2] == 0 && (b[3] == 42 || b[3] == 43));
}

bool NameList::read_block(char* into, std::size_t size, std::size_t& got) {
    const std::ptrdiff_t n = platform::read_some(fd_, into, size, error_);
    if (n < 0) return false;
    got = static_cast<std::size_t>(n);
    return true;
}

bool NameList::fill() {
    pos_ = 0;
    len_ = 0;
    if (utf16_ == Utf16::no) {
        if (eof_) return true;
        if (!read_block(buffer_.data(), buffer_.size(), len_)) return false;
        if (len_ == 0) eof_ = true;
        return true;
    }
    // The names decoded before a fault have been taken: now it is one.
    if (bad_utf16_) {
        error_ = kNotUtf16;
        return false;
    }
    if (eof_) return true;
    std::size_t got = 0;
    if (!read_block(raw_.data() + raw_len_, kBlock, got)) return false;
    if (got == 0) {
        // A piece of a code unit, or a high surrogate, with nothing after it.
        if (raw_len_ != 0) bad_utf16_ = true;
        else eof_ = true;
        return true;
    }
    raw_len_ += got;
    decode_utf16();
    return true;
}

void NameList::decode_utf16() {
    const unsigned char* r = reinterpret_cast<const unsigned char*>(raw_.data());
    const bool little = utf16_ == Utf16::little;
    auto unit = [&](std::size_t at) -> unsigned {
        return little ? r[at] | r[at + 1] << 8 : r[at] << 8 | r[at + 1];
    };
    std::size_t i = 0;
    len_ = 0;
    while (i + 2 <= raw_len_) {
        unsigned cp = unit(i);
        std::size_t used = 2;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (i + 4 > raw_len_) break;  // its pair is in the next block
            const unsigned low = unit(i + 2);
            if (low < 0xDC00 || low > 0xDFFF) {
                bad_utf16_ = true;
                break;
            }
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            used = 4;
        } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            bad_utf16_ = true;
            break;
        }
        len_ += put_utf8(buffer_.data() + len_, cp);
        i += used;
    }
    raw_len_ -= i;
    std::memmove(raw_.data(), raw_.data() + i, raw_len_);
}

// Line lists: a CR is held back until what follows it shows whether it
// ends the line (CR LF, or the end of the list) or belongs to the name.
NameList::Next NameList::next_line(std::string& name, bool keep) {
    bool in_name = false;
    bool held_cr = false;
    for (;;) {
        if (pos_ == len_) {
            if (eof_) return in_name ? Next::name : Next::end;
            if (!fill()) return Next::read_error;
            continue;
        }
        const char c = buffer_[pos_];
        if (c == '\n' || c == '\0') {
            ++pos_;
            held_cr = false;
            if (in_name) return Next::name;
            continue;
        }
        if (held_cr) {
            if (keep) name += '\r';
            in_name = true;
            held_cr = false;
        }
        if (c == '\r') {
            ++pos_;
            held_cr = true;
            continue;
        }
        const std::size_t start = pos_;
        while (pos_ < len_ && buffer_[pos_] != '\n' && buffer_[pos_] != '\0' && buffer_[pos_] != '\r') ++pos_;
        if (keep) name.append(buffer_.data() + start, pos_ - start);
        in_name = true;
    }
}

NameList::Next NameList::next(std::string& name, bool keep) {
    name.clear();
    if (use_given_) {
        // An empty argument names no file: skipped, as an empty name in a
        // NUL-separated list is.
        while (given_next_ < given_.size() && given_[given_next_].empty()) ++given_next_;
        if (given_next_ == given_.size()) return Next::end;
        if (keep) name = std::move(given_[given_next_]);
        ++given_next_;
        return Next::name;
    }
    if (split_ == Split::lines) return next_line(name, keep);
    bool in_name = false;
    for (;;) {
        if (pos_ == len_) {
            if (eof_) return in_name ? Next::name : Next::end;
            if (!fill()) return Next::read_error;
            continue;
        }
        if (is_separator(buffer_[pos_], split_)) {
            ++pos_;
            if (in_name) return Next::name;
            continue;
        }
        // The rest of the name in this block, in one piece.
        const std::size_t start = pos_;
        while (pos_ < len_ && !is_separator(buffer_[pos_], split_)) ++pos_;
        if (keep) name.append(buffer_.data() + start, pos_ - start);
        in_name = true;
    }
}

}  // namespace korvint
