// The fuzz input as a file, since the readers open paths: a memory-backed
// file where the system has them, else a file in /tmp. Shared by the fuzz
// targets, which report a finding by aborting.
#pragma once

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace korvint_fuzz {

// The running target's name, for its finding lines.
inline const char*& target_name() {
    static const char* name = "fuzz";
    return name;
}

[[noreturn]] inline void finding(const char* what, const std::string& detail = {}) {
    std::fprintf(stderr, "%s: %s%s%s\n", target_name(), what, detail.empty() ? "" : ": ", detail.c_str());
    std::abort();
}

class InputFile {
public:
    void create(const char* target) {
        target_name() = target;
        fd_ = ::memfd_create(target, MFD_CLOEXEC);
        if (fd_ >= 0) {
            path_ = "/proc/self/fd/" + std::to_string(fd_);
            return;
        }
        path_ = std::string("/tmp/") + target + "-" + std::to_string(::getpid()) + ".tif";
        fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd_ < 0) finding("cannot create the input file", path_);
    }

    const std::string& path() const { return path_; }

    void store(const std::uint8_t* data, std::size_t size) {
        if (::ftruncate(fd_, 0) != 0) finding("cannot truncate the input file");
        std::size_t done = 0;
        while (done < size) {
            ssize_t n = ::pwrite(fd_, data + done, size - done, static_cast<off_t>(done));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) finding("cannot write the input file");
            done += static_cast<std::size_t>(n);
        }
    }

private:
    int fd_ = -1;
    std::string path_;
};

}  // namespace korvint_fuzz
