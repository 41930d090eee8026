// Preloaded into a test's child process (LD_PRELOAD), this makes reads fail
// as a failing disk does: pread returns -1 with EIO for every file whose
// path contains $EIO_SHIM_MARK, when the read reaches past byte
// $EIO_SHIM_FROM (0 when unset). Every other read goes through.
#include <dlfcn.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

using Pread = ssize_t (*)(int, void*, size_t, off_t);

bool fails(int fd, size_t n, off_t pos) {
    const char* mark = std::getenv("EIO_SHIM_MARK");
    if (mark == nullptr || *mark == '\0') return false;
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    char path[4096];
    const ssize_t len = ::readlink(link.c_str(), path, sizeof path - 1);
    if (len <= 0) return false;
    path[len] = '\0';
    if (std::strstr(path, mark) == nullptr) return false;
    const char* from = std::getenv("EIO_SHIM_FROM");
    const long long first_bad = from != nullptr ? std::atoll(from) : 0;
    return static_cast<long long>(pos) + static_cast<long long>(n) > first_bad;
}

ssize_t call_next(const char* name, int fd, void* buf, size_t n, off_t pos) {
    auto next = reinterpret_cast<Pread>(::dlsym(RTLD_NEXT, name));
    if (next == nullptr) {
        errno = ENOSYS;
        return -1;
    }
    return next(fd, buf, n, pos);
}

}  // namespace

extern "C" ssize_t pread(int fd, void* buf, size_t n, off_t pos) {
    if (fails(fd, n, pos)) {
        errno = EIO;
        return -1;
    }
    return call_next("pread", fd, buf, n, pos);
}

extern "C" ssize_t pread64(int fd, void* buf, size_t n, off_t pos) {
    if (fails(fd, n, pos)) {
        errno = EIO;
        return -1;
    }
    return call_next("pread64", fd, buf, n, pos);
}
