// An LD_PRELOAD library for black-box tests: makes chosen file-system calls
// of the korvint binary fail, or delivers a signal at a chosen moment, so
// that failures a healthy disk never shows can be tested for real. Every
// fault is off unless its environment variable is set:
//
//   KORVINT_FAULT_PATH=TEXT        faults apply to files whose path holds TEXT
//                                  (an unnamed file's path is its directory's)
//   KORVINT_FAULT_CLOSE=ERRNO      close() of such a file fails with ERRNO
//   KORVINT_FAULT_FSYNC=ERRNO      fsync() of such a file fails with ERRNO
//   KORVINT_FAULT_UNLINK=ERRNO     unlink() of such a path fails with ERRNO
//   KORVINT_FAULT_READ=ERRNO       read() of such a file fails with ERRNO
//   KORVINT_FAULT_PREAD=ERRNO      pread() of such a file fails with ERRNO
//   KORVINT_FAULT_PWRITE=ERRNO     pwrite() and pwritev() of such a file fail
//                                  with ERRNO, from KORVINT_FAULT_MIN_OFFSET on
//   KORVINT_FAULT_NO_TMPFILE=1     open() with O_TMPFILE fails as on a file
//                                  system without unnamed files
//   KORVINT_FAULT_SIZE=BYTES       calls on an open file (close, fsync, read,
//                                  pread, pwrite) match only when it is a
//                                  regular file of BYTES bytes at the call:
//                                  one output picked by its size, whatever its
//                                  name (an unnamed file has none) and in
//                                  whatever order the outputs are finished
//   KORVINT_FAULT_KIND=file|dir    calls on an open file match only when it is
//                                  a regular file / a directory
//   KORVINT_FAULT_NTH=N            only the N-th matching call fails (from 1);
//                                  counts follow the order of the calls, so
//                                  use it only where that order is fixed
//   KORVINT_FAULT_SIGNAL_ON=CALL   with KORVINT_FAULT_SIGNAL=SIG: the process
//                                  sends itself SIG right after the N-th
//                                  matching CALL (pwrite or linkat) succeeded;
//                                  the thread that made it then waits (up to
//                                  10 s) for the signal to end the process,
//                                  after a pwrite at once, after a linkat in
//                                  its next close(), so that it goes no
//                                  further whichever thread takes the signal.
//                                  CALL may also be rename (after a rename()
//                                  or renameat2() to such a path) or fflush
//                                  (before an fflush() of a stream that
//                                  writes to such a file and holds bytes not
//                                  yet written, its earlier ones written):
//                                  the thread then waits (up to 10 s) only
//                                  until the signal is in hand, that is until
//                                  another thread sleeps (nanosleep), as the
//                                  end does while it waits for a line being
//                                  told, or, where a handler takes it, until
//                                  it waits held back by every thread; then
//                                  it goes on
//   KORVINT_FAULT_SHORT_WRITES=N   pwrite() and pwritev() of such a file write at
//                                  most N bytes per call, as a file system may
//   KORVINT_FAULT_MIN_OFFSET=N     a pwrite matches only from file offset N on,
//                                  a pread only when it asks for a byte at N or
//                                  beyond
//   KORVINT_FAULT_TRUNCATE=BYTES   right before a matching pread(), the file
//                                  is cut to BYTES bytes (through its name),
//                                  as when another process truncates an input
//                                  while it is read: the read comes back short
//   KORVINT_FAULT_FIFO_AFTER_OPEN=1  right after the first open() for reading
//                                  of such a path, a FIFO is renamed over the
//                                  path (what was opened stays open): opening
//                                  the name again would wait for a writer
//   KORVINT_FAULT_ALARM=S          the process ends by SIGALRM after S seconds,
//                                  so that a fault that blocks fails a test
//                                  instead of stalling it
//   KORVINT_FAULT_NEW_ABOVE=BYTES  operator new and new[] of more than BYTES
//                                  fail (std::bad_alloc, or null for the
//                                  nothrow forms), as when memory runs out
//   KORVINT_FAULT_NEW_BELOW=BYTES  with NEW_ABOVE: only those of fewer than
//                                  BYTES fail (a size picked by a window)
//   KORVINT_FAULT_NEW_TIMES=N      with NEW_ABOVE: only the first N of them
//                                  fail, as when memory runs out for a while
//   KORVINT_FAULT_THREADS=N        pthread_create fails with EAGAIN once N
//                                  threads have been started (0: every one)
//   KORVINT_FAULT_SLOW_NAMING=MS   open() creating a matching path, and linkat()
//                                  to one, wait MS milliseconds first, so that
//                                  a name is often on its way to existing
//   KORVINT_FAULT_SLOW_CLEANUP=MS  once the process has sent itself its signal,
//                                  each unlink() of a matching path waits MS
//                                  milliseconds after it, so that whatever
//                                  else runs meanwhile has time to show
//   KORVINT_FAULT_WATCHES=N        inotify_add_watch fails with ENOSPC once N
//                                  watches have been added, as at the system's
//                                  limit (max_user_watches)
//   KORVINT_FAULT_WATCH_OVERFLOW=N the first N reads of an inotify descriptor
//                                  that bring events bring, in their place, one
//                                  IN_Q_OVERFLOW (the events are lost, as when
//                                  the queue is full)
//
// Each fault counts its own matching calls.
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio_ext.h>
#include <pthread.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

namespace {

template <class F>
F real(const char* name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

int env_int(const char* name) {
    const char* v = std::getenv(name);
    return v == nullptr ? 0 : std::atoi(v);
}

bool path_matches(const char* path) {
    const char* want = std::getenv("KORVINT_FAULT_PATH");
    return want != nullptr && path != nullptr && std::strstr(path, want) != nullptr;
}

// What the open file is, against KORVINT_FAULT_SIZE and KORVINT_FAULT_KIND.
bool identity_matches(int fd) {
    const char* size = std::getenv("KORVINT_FAULT_SIZE");
    const char* kind = std::getenv("KORVINT_FAULT_KIND");
    if (size == nullptr && kind == nullptr) return true;
    struct stat st {};
    if (fstat(fd, &st) != 0) return false;
    if (size != nullptr &&
        (!S_ISREG(st.st_mode) || static_cast<unsigned long long>(st.st_size) != std::strtoull(size, nullptr, 10)))
        return false;
    if (kind != nullptr) {
        if (std::strcmp(kind, "file") == 0) return S_ISREG(st.st_mode);
        if (std::strcmp(kind, "dir") == 0) return S_ISDIR(st.st_mode);
        return false;
    }
    return true;
}

bool fd_matches(int fd) {
    char link[64], target[4096];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, target, sizeof target - 1);
    if (n <= 0) return false;
    target[n] = '\0';
    return path_matches(target) && identity_matches(fd);
}

// True when this matching call is the one to act on.
bool nth(std::atomic<int>& counter) {
    int n = ++counter;
    int want = env_int("KORVINT_FAULT_NTH");
    return want == 0 || n == want;
}

bool fail_with(const char* variable, std::atomic<int>& counter) {
    int err = env_int(variable);
    if (err == 0 || !nth(counter)) return false;
    errno = err;
    return true;
}

std::atomic<bool> signal_sent{false};
thread_local bool wait_at_close = false;

// The library's own sleeps, which are not the process's.
thread_local bool own_sleep = false;

void sleep_here(const timespec& time) {
    own_sleep = true;
    nanosleep(&time, nullptr);
    own_sleep = false;
}

void wait_for_the_end() {
    const timespec step{0, 10 * 1000 * 1000};
    for (int i = 0; i < 1000; ++i) sleep_here(step);
}

// Another thread has slept since the signal was sent.
std::atomic<bool> other_slept{false};

void note_sleep() {
    if (signal_sent.load() && !own_sleep) other_slept.store(true);
}

// Until the signal is in hand: taken by a thread that now sleeps, or
// waiting, held back, for a handler.
void wait_until_taken(int signal_number) {
    const timespec step{0, 10 * 1000 * 1000};
    for (int i = 0; i < 1000 && !other_slept.load(); ++i) {
        struct sigaction act {};
        sigset_t pending;
        if (sigaction(signal_number, nullptr, &act) == 0 && act.sa_handler != SIG_DFL && act.sa_handler != SIG_IGN &&
            sigpending(&pending) == 0 && sigismember(&pending, signal_number) == 1)
            break;
        sleep_here(step);
    }
}

bool wanted(const char* call) {
    const char* on = std::getenv("KORVINT_FAULT_SIGNAL_ON");
    return on != nullptr && std::strcmp(on, call) == 0;
}

void signal_after(const char* call, std::atomic<int>& counter) {
    if (!wanted(call) || !nth(counter)) return;
    signal_sent.store(true);
    const int signal_number = env_int("KORVINT_FAULT_SIGNAL");
    kill(getpid(), signal_number);
    // A linkat may be made under a lock that the signal's taker needs.
    if (std::strcmp(call, "linkat") == 0)
        wait_at_close = true;
    else if (std::strcmp(call, "pwrite") == 0)
        wait_for_the_end();
    else
        wait_until_taken(signal_number);
}

// Read once: operator new runs far too often to search the environment.
std::size_t new_limit() {
    static const std::size_t limit = [] {
        const char* v = std::getenv("KORVINT_FAULT_NEW_ABOVE");
        return v == nullptr ? std::size_t{0} : static_cast<std::size_t>(std::strtoull(v, nullptr, 10));
    }();
    return limit;
}

std::size_t env_size(const char* name, std::size_t otherwise) {
    const char* v = std::getenv(name);
    return v == nullptr ? otherwise : static_cast<std::size_t>(std::strtoull(v, nullptr, 10));
}

bool new_fails(std::size_t n) {
    const std::size_t limit = new_limit();
    if (limit == 0 || n <= limit) return false;
    static const std::size_t below = env_size("KORVINT_FAULT_NEW_BELOW", 0);
    if (below != 0 && n >= below) return false;
    static const std::size_t times = env_size("KORVINT_FAULT_NEW_TIMES", 0);
    static std::atomic<std::size_t> failed{0};
    return times == 0 || failed.fetch_add(1) < times;
}

using NewFn = void* (*)(std::size_t);
using NewNothrowFn = void* (*)(std::size_t, const std::nothrow_t&);

void* checked_new(NewFn next, std::size_t n) {
    if (new_fails(n)) throw std::bad_alloc();
    return next(n);
}

void* checked_new_nothrow(NewNothrowFn next, std::size_t n, const std::nothrow_t& tag) {
    if (new_fails(n)) return nullptr;
    return next(n, tag);
}

std::atomic<int> pwrite_fail_calls;
std::atomic<int> close_calls, fsync_calls, unlink_calls, read_calls, pread_calls, pwrite_calls, linkat_calls,
    truncate_calls, rename_calls, fflush_calls;

// Cuts the file fd is open on to `size` bytes, by its name: the descriptor
// may be open for reading only.
void truncate_open_file(int fd, const char* size) {
    char link[64], target[4096];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(link, target, sizeof target - 1);
    if (n <= 0) return;
    target[n] = '\0';
    const int err = errno;
    truncate(target, static_cast<off_t>(std::strtoll(size, nullptr, 10)));
    errno = err;
}

std::atomic<bool> fifo_swapped{false};

// Puts a FIFO where path was.
void swap_in_fifo(const char* path) {
    char fifo[4096];
    if (std::snprintf(fifo, sizeof fifo, "%s.fault-fifo", path) >= static_cast<int>(sizeof fifo)) return;
    if (mkfifo(fifo, 0600) == 0) rename(fifo, path);
}

void wait_ms(const char* variable) {
    const int ms = env_int(variable);
    const timespec wait{ms / 1000, (ms % 1000) * 1000000L};
    if (ms > 0) sleep_here(wait);
}

int open_common(const char* name, const char* path, int flags, mode_t mode) {
    if ((flags & O_CREAT) != 0 && path_matches(path)) wait_ms("KORVINT_FAULT_SLOW_NAMING");
#ifdef O_TMPFILE
    if ((flags & O_TMPFILE) == O_TMPFILE && env_int("KORVINT_FAULT_NO_TMPFILE") != 0) {
        errno = EOPNOTSUPP;
        return -1;
    }
#endif
    using Open = int (*)(const char*, int, ...);
    const int fd = real<Open>(name)(path, flags, mode);
    if (fd >= 0 && (flags & O_ACCMODE) == O_RDONLY && (flags & O_CREAT) == 0 &&
        env_int("KORVINT_FAULT_FIFO_AFTER_OPEN") != 0 && path_matches(path) && !fifo_swapped.exchange(true)) {
        const int err = errno;
        swap_in_fifo(path);
        errno = err;
    }
    return fd;
}

__attribute__((constructor)) void start_alarm() {
    const int seconds = env_int("KORVINT_FAULT_ALARM");
    if (seconds > 0) alarm(static_cast<unsigned>(seconds));
}

}  // namespace

namespace {
// The inotify descriptor korvint opened, and the reads of it made so far.
std::atomic<int> inotify_fd{-1};
std::atomic<int> overflows{0};
}  // namespace

extern "C" {

int open(const char* path, int flags, ...) {
    mode_t mode = 0;
    if (flags & (O_CREAT | O_TMPFILE)) {
        va_list ap;
        va_start(ap, flags);
        mode = static_cast<mode_t>(va_arg(ap, int));
        va_end(ap);
    }
    return open_common("open", path, flags, mode);
}

int open64(const char* path, int flags, ...) {
    mode_t mode = 0;
    if (flags & (O_CREAT | O_TMPFILE)) {
        va_list ap;
        va_start(ap, flags);
        mode = static_cast<mode_t>(va_arg(ap, int));
        va_end(ap);
    }
    return open_common("open64", path, flags, mode);
}

int close(int fd) {
    using Close = int (*)(int);
    if (wait_at_close) {
        wait_at_close = false;
        wait_for_the_end();
    }
    bool fail = std::getenv("KORVINT_FAULT_CLOSE") != nullptr && fd_matches(fd) &&
                fail_with("KORVINT_FAULT_CLOSE", close_calls);
    int err = errno;
    int rc = real<Close>("close")(fd);
    if (!fail) return rc;
    errno = err;  // the descriptor is gone all the same, as after a real failure
    return -1;
}

int fsync(int fd) {
    using Fsync = int (*)(int);
    if (std::getenv("KORVINT_FAULT_FSYNC") != nullptr && fd_matches(fd) &&
        fail_with("KORVINT_FAULT_FSYNC", fsync_calls))
        return -1;
    return real<Fsync>("fsync")(fd);
}

int unlink(const char* path) {
    using Unlink = int (*)(const char*);
    if (std::getenv("KORVINT_FAULT_UNLINK") != nullptr && path_matches(path) &&
        fail_with("KORVINT_FAULT_UNLINK", unlink_calls))
        return -1;
    const int rc = real<Unlink>("unlink")(path);
    const int err = errno;
    if (signal_sent.load() && path_matches(path)) wait_ms("KORVINT_FAULT_SLOW_CLEANUP");
    errno = err;
    return rc;
}

ssize_t read(int fd, void* buf, size_t n) {
    using Read = ssize_t (*)(int, void*, size_t);
    if (std::getenv("KORVINT_FAULT_READ") != nullptr && fd_matches(fd) && fail_with("KORVINT_FAULT_READ", read_calls))
        return -1;
    const ssize_t got = real<Read>("read")(fd, buf, n);
    if (got > 0 && fd == inotify_fd.load() && n >= sizeof(inotify_event) &&
        overflows.fetch_add(1) < env_int("KORVINT_FAULT_WATCH_OVERFLOW")) {
        inotify_event lost{};
        lost.wd = -1;
        lost.mask = IN_Q_OVERFLOW;
        std::memcpy(buf, &lost, sizeof lost);
        return static_cast<ssize_t>(sizeof lost);
    }
    return got;
}

int inotify_init1(int flags) {
    using Init = int (*)(int);
    const int fd = real<Init>("inotify_init1")(flags);
    if (fd >= 0) inotify_fd.store(fd);
    return fd;
}

ssize_t pread64(int fd, void* buf, size_t n, off_t offset) {
    using Pread = ssize_t (*)(int, void*, size_t, off_t);
    const bool past_min = offset + static_cast<off_t>(n) > env_int("KORVINT_FAULT_MIN_OFFSET");
    if (std::getenv("KORVINT_FAULT_PREAD") != nullptr && past_min && fd_matches(fd) &&
        fail_with("KORVINT_FAULT_PREAD", pread_calls))
        return -1;
    if (const char* size = std::getenv("KORVINT_FAULT_TRUNCATE");
        size != nullptr && past_min && fd_matches(fd) && nth(truncate_calls))
        truncate_open_file(fd, size);
    return real<Pread>("pread64")(fd, buf, n, offset);
}

ssize_t pread(int fd, void* buf, size_t n, off_t offset) { return pread64(fd, buf, n, offset); }

// Whether a positioned write of such a file fails here (errno set).
static bool write_fails(int fd, off_t offset) {
    return std::getenv("KORVINT_FAULT_PWRITE") != nullptr && offset >= env_int("KORVINT_FAULT_MIN_OFFSET") &&
           fd_matches(fd) && fail_with("KORVINT_FAULT_PWRITE", pwrite_fail_calls);
}

ssize_t pwrite64(int fd, const void* buf, size_t n, off_t offset) {
    using Pwrite = ssize_t (*)(int, const void*, size_t, off_t);
    const int most = env_int("KORVINT_FAULT_SHORT_WRITES");
    if (most > 0 && n > static_cast<size_t>(most) && fd_matches(fd)) n = static_cast<size_t>(most);
    if (write_fails(fd, offset)) return -1;
    ssize_t rc = real<Pwrite>("pwrite64")(fd, buf, n, offset);
    if (rc > 0 && offset >= env_int("KORVINT_FAULT_MIN_OFFSET") && fd_matches(fd))
        signal_after("pwrite", pwrite_calls);
    return rc;
}

ssize_t pwrite(int fd, const void* buf, size_t n, off_t offset) { return pwrite64(fd, buf, n, offset); }

ssize_t pwritev64(int fd, const struct iovec* iov, int count, off_t offset) {
    using Pwritev = ssize_t (*)(int, const struct iovec*, int, off_t);
    const int most = env_int("KORVINT_FAULT_SHORT_WRITES");
    if (write_fails(fd, offset)) return -1;
    if (most <= 0 || !fd_matches(fd)) return real<Pwritev>("pwritev64")(fd, iov, count, offset);
    // The leading segments up to `most` bytes, the last one cut.
    struct iovec cut[64];
    int n = 0;
    size_t left = static_cast<size_t>(most);
    for (int i = 0; i < count && n < 64 && left > 0; ++i) {
        cut[n] = iov[i];
        if (cut[n].iov_len > left) cut[n].iov_len = left;
        left -= cut[n].iov_len;
        ++n;
    }
    return real<Pwritev>("pwritev64")(fd, cut, n, offset);
}

ssize_t pwritev(int fd, const struct iovec* iov, int count, off_t offset) {
    return pwritev64(fd, iov, count, offset);
}

int linkat(int olddirfd, const char* oldpath, int newdirfd, const char* newpath, int flags) {
    using Linkat = int (*)(int, const char*, int, const char*, int);
    if (path_matches(newpath)) wait_ms("KORVINT_FAULT_SLOW_NAMING");
    int rc = real<Linkat>("linkat")(olddirfd, oldpath, newdirfd, newpath, flags);
    if (rc == 0 && path_matches(newpath)) signal_after("linkat", linkat_calls);
    return rc;
}

int rename(const char* from, const char* to) {
    using Rename = int (*)(const char*, const char*);
    const int rc = real<Rename>("rename")(from, to);
    if (rc == 0 && path_matches(to)) {
        const int err = errno;
        signal_after("rename", rename_calls);
        errno = err;
    }
    return rc;
}

int renameat2(int fromdir, const char* from, int todir, const char* to, unsigned flags) {
    using Renameat2 = int (*)(int, const char*, int, const char*, unsigned);
    const int rc = real<Renameat2>("renameat2")(fromdir, from, todir, to, flags);
    if (rc == 0 && path_matches(to)) {
        const int err = errno;
        signal_after("rename", rename_calls);
        errno = err;
    }
    return rc;
}

int fflush(FILE* stream) {
    using Fflush = int (*)(FILE*);
    if (stream != nullptr && wanted("fflush") && __fpending(stream) > 0 && fd_matches(fileno(stream)))
        signal_after("fflush", fflush_calls);
    return real<Fflush>("fflush")(stream);
}

int nanosleep(const struct timespec* wanted_time, struct timespec* left) {
    using Nanosleep = int (*)(const struct timespec*, struct timespec*);
    note_sleep();
    return real<Nanosleep>("nanosleep")(wanted_time, left);
}

int clock_nanosleep(clockid_t clock, int flags, const struct timespec* wanted_time, struct timespec* left) {
    using ClockNanosleep = int (*)(clockid_t, int, const struct timespec*, struct timespec*);
    note_sleep();
    return real<ClockNanosleep>("clock_nanosleep")(clock, flags, wanted_time, left);
}

int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*), void* arg) {
    using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
    static std::atomic<int> started{0};
    if (std::getenv("KORVINT_FAULT_THREADS") != nullptr && started.load() >= env_int("KORVINT_FAULT_THREADS"))
        return EAGAIN;
    int rc = real<Create>("pthread_create")(thread, attr, start, arg);
    if (rc == 0) ++started;
    return rc;
}

int inotify_add_watch(int fd, const char* path, std::uint32_t mask) {
    using Add = int (*)(int, const char*, std::uint32_t);
    static std::atomic<int> added{0};
    if (std::getenv("KORVINT_FAULT_WATCHES") != nullptr && added.load() >= env_int("KORVINT_FAULT_WATCHES")) {
        errno = ENOSPC;
        return -1;
    }
    const int wd = real<Add>("inotify_add_watch")(fd, path, mask);
    if (wd >= 0) ++added;
    return wd;
}

}  // extern "C"

// The allocation functions a C++ program calls; the rest of the program's
// allocations (libtiff's, the C library's) are left alone.
void* operator new(std::size_t n) {
    static const NewFn next = real<NewFn>("_Znwm");
    return checked_new(next, n);
}
void* operator new[](std::size_t n) {
    static const NewFn next = real<NewFn>("_Znam");
    return checked_new(next, n);
}
void* operator new(std::size_t n, const std::nothrow_t& tag) noexcept {
    static const NewNothrowFn next = real<NewNothrowFn>("_ZnwmRKSt9nothrow_t");
    return checked_new_nothrow(next, n, tag);
}
void* operator new[](std::size_t n, const std::nothrow_t& tag) noexcept {
    static const NewNothrowFn next = real<NewNothrowFn>("_ZnamRKSt9nothrow_t");
    return checked_new_nothrow(next, n, tag);
}
