#include "name_list.h"

#include <cerrno>
#include <cstring>

namespace korvint {

namespace {

constexpr std::size_t kBlock = 64 * 1024;

bool is_separator(char c, bool null_separated) {
    if (c == '\0') return true;
    if (null_separated) return false;
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

NameList::~NameList() {
    if (owns_fd_) platform::close_file(fd_);
}

bool NameList::open(const std::string& path, bool null_separated) {
    null_separated_ = null_separated;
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
    if (!null_separated_ && len_ >= 3 && std::memcmp(buffer_.data(), "\xEF\xBB\xBF", 3) == 0) pos_ = 3;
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

bool NameList::fill() {
    pos_ = 0;
    len_ = 0;
    if (eof_) return true;
    const std::ptrdiff_t got = platform::read_some(fd_, buffer_.data(), buffer_.size(), error_);
    if (got < 0) return false;
    if (got == 0) eof_ = true;
    len_ = static_cast<std::size_t>(got);
    // The byte-order mark may come in pieces from a pipe; only a whole one
    // in the first block is recognised, which is what any writer produces.
    return true;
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
    bool in_name = false;
    for (;;) {
        if (pos_ == len_) {
            if (eof_) return in_name ? Next::name : Next::end;
            if (!fill()) return Next::read_error;
            continue;
        }
        if (is_separator(buffer_[pos_], null_separated_)) {
            ++pos_;
            if (in_name) return Next::name;
            continue;
        }
        // The rest of the name in this block, in one piece.
        const std::size_t start = pos_;
        while (pos_ < len_ && !is_separator(buffer_[pos_], null_separated_)) ++pos_;
        if (keep) name.append(buffer_.data() + start, pos_ - start);
        in_name = true;
    }
}

}  // namespace korvint
