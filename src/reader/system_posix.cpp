/*
 * Gives the reader its POSIX file and memory calls, with failures handed back as values instead of
 * exceptions. Opening and duplicating both end in an OpenedFile that carries either a descriptor
 * and size, the kind of a refused file, or an errno value. A descriptor handed out belongs to the
 * caller until close_file. Reads name their own position, so they neither use nor move the
 * descriptor's file offset.
 */
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "system.h"

namespace korvint::detail::sys {

namespace {

FileKind kind_of(mode_t mode) {
    switch (mode & S_IFMT) {
        case S_IFDIR: return FileKind::directory;
        case S_IFIFO: return FileKind::fifo;
        case S_IFSOCK: return FileKind::socket;
        case S_IFCHR: return FileKind::character_device;
        case S_IFBLK: return FileKind::block_device;
        default: return FileKind::other;
    }
}

OpenedFile refused(mode_t mode) {
    OpenedFile f;
    f.result = OpenedFile::Result::not_regular;
    f.kind = kind_of(mode);
    return f;
}

OpenedFile failed(int error) {
    OpenedFile f;
    f.error = error;
    return f;
}

// strerror_r comes in two shapes (GNU returns the text, POSIX fills buf).
[[maybe_unused]] const char* reason_text(const char* text, const char*) { return text; }
[[maybe_unused]] const char* reason_text(int failed, const char* buf) { return failed == 0 ? buf : "unknown error"; }

}  // namespace

OpenedFile open_regular_file(const char* path) noexcept {
    // Look before opening: opening a socket fails and opening a FIFO waits
    // for a writer, and neither is an image. O_NONBLOCK covers a FIFO put in
    // the file's place after the look; fstat decides on what was opened.
    struct stat st {};
    if (::stat(path, &st) != 0) return failed(errno);
    if (!S_ISREG(st.st_mode)) return refused(st.st_mode);
    int fd;
    do {
        // A signal can interrupt the open before it finishes; EINTR is then retried and not
        // reported as a failure.
        fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return failed(errno);
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return refused(st.st_mode);
    }
    OpenedFile f;
    f.result = OpenedFile::Result::opened;
    f.handle = fd;
    f.size = static_cast<std::uint64_t>(st.st_size);
    return f;
}

// Returns fewer than n bytes only at end of file or on an error, and writes error only in the
// second case, so the caller sets it beforehand to tell them apart. With 100 bytes in the file,
// pos 90 and n 20, the first pread gives 10, the next gives 0, and 10 is returned.
std::size_t read_at(FileHandle file, std::uint64_t pos, std::uint8_t* dst, std::size_t n, int& error) noexcept {
    std::size_t done = 0;
    while (done < n) {
        ssize_t got = ::pread(static_cast<int>(file), dst + done, n - done, static_cast<off_t>(pos + done));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            error = errno;
            break;
        }
        if (got == 0) break;
        done += static_cast<std::size_t>(got);
    }
    return done;
}

OpenedFile duplicate_file(FileHandle file) noexcept {
    // The duplicate has its own descriptor number and lifetime but shares the file offset with the
    // original, which pread leaves alone.
    const int fd = ::fcntl(static_cast<int>(file), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return failed(errno);
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        // Saved first, because close may overwrite errno.
        const int error = errno;
        ::close(fd);
        return failed(error);
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return refused(st.st_mode);
    }
    OpenedFile f;
    f.result = OpenedFile::Result::opened;
    f.handle = fd;
    f.size = static_cast<std::uint64_t>(st.st_size);
    return f;
}

void close_file(FileHandle file) noexcept {
    if (file != kNoFile) ::close(static_cast<int>(file));
}

std::string error_text(int error) {
    char buf[256] = {};
    // The return type of strerror_r picks the reason_text overload, and the text is copied into
    // the string before buf goes away.
    return reason_text(::strerror_r(error, buf, sizeof buf), buf);
}

void* map_pages(std::size_t bytes) noexcept {
    void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    // MAP_FAILED is not a null pointer, so it is translated for callers that test for null.
    if (p == MAP_FAILED) return nullptr;
#ifdef MADV_HUGEPAGE
    ::madvise(p, bytes, MADV_HUGEPAGE);
#endif
    return p;
}

void release_pages(void* p, std::size_t bytes) noexcept { ::munmap(p, bytes); }

}  // namespace korvint::detail::sys
