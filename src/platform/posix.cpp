// The operating-system calls on every POSIX system. What Linux does better
// is in linux.cpp (posix_parts.h); without it (KORVINT_PLATFORM=posix) the
// plain forms at the end of this file are used.
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "posix_parts.h"
#include "sections.h"
#include "temporaries.h"

namespace korvint::platform {

namespace {

FileKind kind_of(mode_t mode) {
    switch (mode & S_IFMT) {
        case S_IFREG: return FileKind::regular;
        case S_IFDIR: return FileKind::directory;
        case S_IFIFO: return FileKind::fifo;
        case S_IFSOCK: return FileKind::socket;
        case S_IFCHR: return FileKind::character_device;
        case S_IFBLK: return FileKind::block_device;
        case S_IFLNK: return FileKind::symlink;
        default: return FileKind::other;
    }
}

FileStatus status_from(const struct stat& st) {
    FileStatus s;
    s.kind = kind_of(st.st_mode);
    s.size = static_cast<std::uint64_t>(st.st_size);
    s.id.device = static_cast<std::uint64_t>(st.st_dev);
    s.id.number = static_cast<std::uint64_t>(st.st_ino);
#if defined(__APPLE__)
    s.modified_s = st.st_mtimespec.tv_sec;
    s.modified_ns = st.st_mtimespec.tv_nsec;
    s.changed_s = st.st_ctimespec.tv_sec;
    s.changed_ns = st.st_ctimespec.tv_nsec;
#else
    s.modified_s = st.st_mtim.tv_sec;
    s.modified_ns = st.st_mtim.tv_nsec;
    s.changed_s = st.st_ctim.tv_sec;
    s.changed_ns = st.st_ctim.tv_nsec;
#endif
    return s;
}

FileStatus failed_status(int error) {
    FileStatus s;
    s.error = error;
    return s;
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

OpenedFile opened(int fd, const struct stat& st) {
    OpenedFile f;
    f.result = OpenedFile::Result::opened;
    f.handle = fd;
    f.size = static_cast<std::uint64_t>(st.st_size);
    f.kind = kind_of(st.st_mode);
    return f;
}

int open_retrying(const char* path, int flags, mode_t mode = 0) {
    int fd;
    do {
        fd = ::open(path, flags, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// strerror_r comes in two shapes (GNU returns the text, POSIX fills buf).
[[maybe_unused]] const char* reason_text(const char* text, const char*) { return text; }
[[maybe_unused]] const char* reason_text(int failed, const char* buf) { return failed == 0 ? buf : "unknown error"; }

// Writes the pieces with writev or pwritev, going on after short writes.
template <typename Call>
int write_pieces(Slice* slices, std::size_t count, int zero_error, Call call) {
    static_assert(sizeof(Slice) == sizeof(iovec));
    while (count > 0) {
        // Slice has iovec's shape; the pieces are passed as they are.
        iovec* v = reinterpret_cast<iovec*>(slices);
        const int n = static_cast<int>(std::min<std::size_t>(count, IOV_MAX));
        const ssize_t done = call(v, n);
        if (done < 0 && errno == EINTR) continue;
        if (done < 0) return errno;
        if (done == 0) return zero_error;
        auto left = static_cast<std::size_t>(done);
        while (count > 0 && left >= slices->size) {
            left -= slices->size;
            ++slices;
            --count;
        }
        if (count > 0) {
            slices->data = static_cast<const std::uint8_t*>(slices->data) + left;
            slices->size -= left;
        }
    }
    return 0;
}

std::string directory_of(const std::string& path) {
    std::string::size_type slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// ---- Named temporary files, removed when a signal ends the process ------
//
// The signals are blocked in every thread and taken by one thread of their
// own (sigwait), which waits for the report sections in progress (see
// sections.h), removes the registered temporaries for good (see
// temporaries.h) and ends the process with the signal. Everything that runs
// meanwhile can only write to files it already has. Where that thread
// cannot be started, handlers do the same on whichever thread the signal
// interrupts, without the naming lock; a thread in a report section then
// holds the signals back, so that no handler waits for the section it
// interrupted.

// Every signal whose default action ends the process, but SIGKILL and
// SIGSTOP (which cannot be taken), SIGXFSZ (ignored: a write past the
// file-size limit fails instead) and the faults of the program itself
// (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS, SIGABRT), which arrive
// on the faulting thread and find a state that cannot be trusted to name
// files to remove; the real-time signals are added at install_cleanup.
constexpr int kCleanupSignals[] = {
    SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGALRM, SIGUSR1, SIGUSR2, SIGXCPU, SIGVTALRM, SIGPROF,
#ifdef SIGIO
    SIGIO,
#elif defined(SIGPOLL)
    SIGPOLL,
#endif
#ifdef SIGPWR
    SIGPWR,
#endif
#ifdef SIGSTKFLT
    SIGSTKFLT,
#endif
#ifdef SIGLOST
    SIGLOST,
#endif
#ifdef SIGEMT
    SIGEMT,
#endif
};

struct PosixNames {
    using Char = char;
    static void remove(const char* name) noexcept { ::unlink(name); }
    // A handler is cleaning up: it ends the process.
    static void wait() noexcept { ::pause(); }
};

detail::Temporaries<PosixNames> g_temporaries;
std::atomic<CleanupHook> g_hook{nullptr};

// The signals the signal thread (or the handlers) take; set once, before
// any other thread.
sigset_t g_taken;
bool g_thread_takes = false;
bool g_handlers = false;

struct PosixSections {
    // The mask a thread had before its outermost section, with handlers.
    static inline thread_local sigset_t before;
    static void hold() noexcept {
        if (g_handlers) pthread_sigmask(SIG_BLOCK, &g_taken, &before);
    }
    static void release() noexcept {
        if (g_handlers) pthread_sigmask(SIG_SETMASK, &before, nullptr);
    }
    // The signals are blocked or held back here: nothing but the end
    // comes.
    [[noreturn]] static void park() noexcept {
        for (;;) ::pause();
    }
    static void nap(unsigned ms) noexcept {
        timespec left{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
        while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
        }
    }
};

detail::Sections<PosixSections> g_sections;

void run_hook() {
    if (CleanupHook hook = g_hook.load()) hook();
}

void raise_unblocked(int signal_number) {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    ::sigaction(signal_number, &dfl, nullptr);
    sigset_t unblock;
    sigemptyset(&unblock);
    sigaddset(&unblock, signal_number);
    pthread_sigmask(SIG_UNBLOCK, &unblock, nullptr);
    ::raise(signal_number);
}

// A stack of at least bytes, in whole pages; the system's default where it
// takes no such size.
void set_stack_size(pthread_attr_t& attr, std::size_t bytes) {
    const long page = ::sysconf(_SC_PAGESIZE);
    const std::size_t unit = page > 0 ? static_cast<std::size_t>(page) : 4096;
    bytes = std::max<std::size_t>(bytes, PTHREAD_STACK_MIN);
    bytes = (bytes + unit - 1) / unit * unit;
    pthread_attr_setstacksize(&attr, bytes);
}

// A watch's stop: the first SIGINT or SIGTERM after take_stop_requests
// only says so, through a pipe a Watcher's wait also waits on.
std::atomic<bool> g_take_stops{false};
std::atomic<bool> g_stop{false};
int g_stop_pipe[2] = {-1, -1};

// Async-signal-safe. True when the signal was taken as a stop request.
bool taken_as_stop(int signal_number) noexcept {
    if (!g_take_stops.load() || (signal_number != SIGINT && signal_number != SIGTERM)) return false;
    if (g_stop.exchange(true)) return false;  // the second one ends the run
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(g_stop_pipe[1], &byte, 1);
    return true;
}

void* take_signals(void*) {
    int signal_number = 0;
    do {
        while (::sigwait(&g_taken, &signal_number) != 0) {
        }
    } while (taken_as_stop(signal_number));
    g_sections.end(kEndWaitMs);
    g_temporaries.remove_all_for_good();
    run_hook();
    raise_unblocked(signal_number);
    ::_exit(128 + signal_number);  // not reached: these signals end a process
}

void cleanup_and_reraise(int signal_number) {
    int saved_errno = errno;
    if (taken_as_stop(signal_number)) {
        errno = saved_errno;
        return;
    }
    g_sections.end(kEndWaitMs);
    g_temporaries.remove_all_from_handler();
    run_hook();
    raise_unblocked(signal_number);
    errno = saved_errno;
}

std::string temporary_name(const std::string& dir) {
    return detail::temporary_name(dir + "/", static_cast<std::uint64_t>(::getpid()));
}

}  // namespace

// ---- Open files --------------------------------------------------------------

FileStatus status_of(const char* path, bool follow) noexcept {
    struct stat st {};
    if ((follow ? ::stat(path, &st) : ::lstat(path, &st)) != 0) return failed_status(errno);
    return status_from(st);
}

FileStatus status_of(FileHandle file) noexcept {
    struct stat st {};
    if (::fstat(static_cast<int>(file), &st) != 0) return failed_status(errno);
    return status_from(st);
}

OpenedFile open_regular_file(const char* path) noexcept {
    // Look before opening: opening a socket fails and opening a FIFO waits
    // for a writer, and neither is an image. O_NONBLOCK covers a FIFO put in
    // the file's place after the look; fstat decides on what was opened.
    struct stat st {};
    if (::stat(path, &st) != 0) return failed(errno);
    if (!S_ISREG(st.st_mode)) return refused(st.st_mode);
    const int fd = open_retrying(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return failed(errno);
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return refused(st.st_mode);
    }
    return opened(fd, st);
}

namespace {

// The file a call has just opened as fd (or failed to, fd < 0): kept when
// what it is fits, closed otherwise.
OpenedFile kept_if(int fd, bool (*fits)(mode_t)) noexcept {
    if (fd < 0) return failed(errno);
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const int error = errno;
        ::close(fd);
        return failed(error);
    }
    if (!fits(st.st_mode)) {
        ::close(fd);
        return refused(st.st_mode);
    }
    return opened(fd, st);
}

}  // namespace

OpenedFile duplicate_file(FileHandle file) noexcept {
    return kept_if(::fcntl(static_cast<int>(file), F_DUPFD_CLOEXEC, 0), [](mode_t mode) { return S_ISREG(mode); });
}

OpenedFile open_stream(const char* path) noexcept {
    return kept_if(open_retrying(path, O_RDONLY | O_CLOEXEC), [](mode_t mode) { return !S_ISDIR(mode); });
}

FileHandle standard_input() noexcept { return STDIN_FILENO; }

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

std::ptrdiff_t read_some(FileHandle file, void* dst, std::size_t n, int& error) noexcept {
    ssize_t got;
    do {
        got = ::read(static_cast<int>(file), dst, n);
    } while (got < 0 && errno == EINTR);
    if (got < 0) error = errno;
    return got;
}

void close_file(FileHandle file) noexcept {
    if (file != kNoFile && file != STDIN_FILENO) ::close(static_cast<int>(file));
}

int close_written(FileHandle file) noexcept {
    if (file == kNoFile) return EBADF;
    // A close interrupted by a signal has closed the descriptor all the same.
    if (::close(static_cast<int>(file)) != 0 && errno != EINTR) return errno;
    return 0;
}

// ---- Writing ------------------------------------------------------------------

int write_at(FileHandle file, std::uint64_t pos, const void* data, std::size_t n) noexcept {
    auto p = static_cast<const std::uint8_t*>(data);
    while (n > 0) {
        const ssize_t done = ::pwrite(static_cast<int>(file), p, n, static_cast<off_t>(pos));
        if (done < 0 && errno == EINTR) continue;
        if (done < 0) return errno;
        if (done == 0) return ENOSPC;
        p += done;
        pos += static_cast<std::uint64_t>(done);
        n -= static_cast<std::size_t>(done);
    }
    return 0;
}

void expect_size(FileHandle file, std::uint64_t bytes) noexcept { detail::expect_size(file, bytes); }

int write_slices_at(FileHandle file, std::uint64_t pos, Slice* slices, std::size_t count) noexcept {
    return write_pieces(slices, count, ENOSPC, [&](iovec* v, int n) {
        const ssize_t done = ::pwritev(static_cast<int>(file), v, n, static_cast<off_t>(pos));
        if (done > 0) pos += static_cast<std::uint64_t>(done);
        return done;
    });
}

int write_slices(FileHandle file, Slice* slices, std::size_t count) noexcept {
    return write_pieces(slices, count, EIO,
                        [&](iovec* v, int n) { return ::writev(static_cast<int>(file), v, n); });
}

FileHandle open_existing_for_writing(const char* path, int& error) noexcept {
    const int fd = open_retrying(path, O_WRONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) error = errno;
    return fd;
}

// ---- Outputs ------------------------------------------------------------------

int create_output(const std::string& path, Output& out) {
    out = Output{};
    out.path = path;
    const std::string dir = directory_of(path);
    const detail::Unnamed unnamed = detail::create_unnamed(dir);
    if (unnamed.opened) {
        out.handle = unnamed.handle;
        out.unnamed = true;
        return 0;
    }
    if (unnamed.error != 0) return unnamed.error;
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = temporary_name(dir);
        int slot = -1;
        int err = 0;
        // Registered before it exists: a signal in between finds nothing to remove.
        const int fd = g_temporaries.named(name, slot, [&] {
            const int opened = open_retrying(name.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0666);
            err = errno;
            return opened;
        });
        if (fd >= 0) {
            out.handle = fd;
            out.temp = std::move(name);
            out.slot = slot;
            return 0;
        }
        g_temporaries.drop(slot);
        if (err != EEXIST) return err;
    }
    return EEXIST;
}

OutputStep seal_output(Output& out, bool sync, int& error) {
    if (out.handle == kNoFile) {
        error = EBADF;
        return OutputStep::close;
    }
    if (sync && ::fsync(static_cast<int>(out.handle)) != 0) {
        error = errno;
        return OutputStep::sync;
    }
    if (out.unnamed) {
        // An unnamed file gets a name only now, for the instant before the
        // rename: a link cannot replace an existing file.
        const std::string dir = directory_of(out.path);
        for (int attempt = 0;; ++attempt) {
            std::string name = temporary_name(dir);
            int slot = -1;
            const int rc = g_temporaries.named(name, slot, [&] { return detail::link_unnamed(out.handle, name); });
            if (rc == 0) {
                out.temp = std::move(name);
                out.slot = slot;
                out.unnamed = false;
                break;
            }
            g_temporaries.drop(slot);
            if (rc != EEXIST || attempt == 100) {
                error = rc;
                return OutputStep::link;
            }
        }
    }
    // A failed close can mean that written data never arrived: nothing is
    // replaced by such a file.
    const FileHandle handle = out.handle;
    out.handle = kNoFile;
    if (const int rc = close_written(handle); rc != 0) {
        error = rc;
        return OutputStep::close;
    }
    return OutputStep::none;
}

Placed place_output(Output& out, bool sync) {
    Placed result;
    // An older regular file is swapped out and then removed, rather than
    // renamed over, where the system can (see linux.cpp).
    const bool exchanged = detail::exchange_with_regular(out.temp, out.path);
    if (!exchanged && ::rename(out.temp.c_str(), out.path.c_str()) != 0) {
        result.error = errno;
        return result;
    }
    result.placed = true;
    if (exchanged && ::unlink(out.temp.c_str()) != 0) {
        result.error = errno;
        result.leftover = out.temp;
    }
    g_temporaries.drop(out.slot);
    out.slot = -1;
    out.temp.clear();
    if (sync) {
        const std::string dir = directory_of(out.path);
        if (const int rc = sync_directory(dir.c_str()); rc != 0) {
            if (result.error == 0) result.error = rc;
            result.unsynced_dir = dir;
        }
    }
    return result;
}

void remove_output(Output& out) noexcept {
    if (out.handle != kNoFile) {
        ::close(static_cast<int>(out.handle));
        out.handle = kNoFile;
    }
    if (!out.temp.empty()) {
        ::unlink(out.temp.c_str());
        out.temp.clear();
    }
    g_temporaries.drop(out.slot);
    out.slot = -1;
    out.unnamed = false;
}

// ---- Names and directories ---------------------------------------------------

const char kPathSeparator = '/';

bool is_separator(char c) noexcept { return c == '/'; }

bool is_absolute(std::string_view path) noexcept { return !path.empty() && path[0] == '/'; }

std::size_t root_length(std::string_view path) noexcept { return is_absolute(path) ? 1 : 0; }

bool leaves_directory(std::string_view) noexcept { return false; }

std::string join(std::string_view dir, std::string_view name) {
    std::string out(dir);
    if (!out.empty() && out.back() != '/') out += '/';
    out += name;
    return out;
}

std::size_t max_path() noexcept { return PATH_MAX; }

// Names are bytes, told apart as bytes; any of them but NUL and '/' may be
// in a component.
std::string compared_form(std::string_view path) { return std::string(path); }

int unfit_name(std::string_view) noexcept { return 0; }

// The shell has expanded every wildcard already.
std::vector<std::string> expand_wildcards(const std::string&) { return {}; }

std::string current_directory() {
    char cwd[PATH_MAX];
    return ::getcwd(cwd, sizeof cwd) != nullptr ? std::string(cwd) : std::string();
}

std::string read_link(const char* path, int& error) {
    struct stat st {};
    if (::lstat(path, &st) != 0) {
        error = errno;
        return {};
    }
    if (!S_ISLNK(st.st_mode)) {
        error = EINVAL;
        return {};
    }
    std::string link(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : PATH_MAX), '\0');
    const ssize_t n = ::readlink(path, link.data(), link.size());
    if (n < 0) {
        error = errno;
        return {};
    }
    link.resize(static_cast<std::size_t>(n));
    return link;
}

int list_directory(const char* path, std::vector<DirEntry>& entries) {
    DIR* dir = ::opendir(path);
    if (dir == nullptr) return errno;
    int error = 0;
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(dir);
        if (entry == nullptr) {
            error = errno;
            break;
        }
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        DirEntry e{std::string(name), FileKind::other};
#ifdef DT_UNKNOWN
        switch (entry->d_type) {
            case DT_REG: e.kind = FileKind::regular; break;
            case DT_DIR: e.kind = FileKind::directory; break;
            case DT_LNK: e.kind = FileKind::symlink; break;
            case DT_FIFO: e.kind = FileKind::fifo; break;
            case DT_SOCK: e.kind = FileKind::socket; break;
            case DT_CHR: e.kind = FileKind::character_device; break;
            case DT_BLK: e.kind = FileKind::block_device; break;
            default: e.kind = status_of(join(path, name).c_str(), false).kind; break;
        }
#else
        e.kind = status_of(join(path, name).c_str(), false).kind;
#endif
        entries.push_back(std::move(e));
    }
    ::closedir(dir);
    return error;
}

FileHandle open_for_append(const char* path, int& error) noexcept {
    const int fd = open_retrying(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0666);
    if (fd < 0) error = errno;
    return fd < 0 ? kNoFile : fd;
}

int make_directory(const char* path) noexcept { return ::mkdir(path, 0777) == 0 ? 0 : errno; }

int sync_directory(const char* path) noexcept {
    const int fd = open_retrying(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errno;
    const int rc = ::fsync(fd) == 0 ? 0 : errno;
    ::close(fd);
    return rc;
}

int check_writable_directory(const char* dir) noexcept { return ::access(dir, W_OK | X_OK) == 0 ? 0 : errno; }

// ---- Processors ------------------------------------------------------------

unsigned cpu_budget() noexcept {
    unsigned cpus = detail::processors_allowed();
    if (cpus == 0) {
        const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
        cpus = online > 0 ? static_cast<unsigned>(online) : 1;
    }
    try {
        if (auto limit = detail::cpu_quota()) cpus = std::min(cpus, *limit);
    } catch (...) {
        // Without the memory to read the quota, the processors alone.
    }
    return std::max(cpus, 1u);
}

// ---- Threads ------------------------------------------------------------------

namespace {

struct ThreadStart {
    void (*body)(void*);
    void* arg;
};

void* run_thread(void* start) {
    const ThreadStart s = *static_cast<ThreadStart*>(start);
    delete static_cast<ThreadStart*>(start);
    s.body(s.arg);
    return nullptr;
}

}  // namespace

int start_thread(void (*body)(void*), void* arg, std::size_t stack_bytes, std::uintptr_t* thread) noexcept {
    static_assert(sizeof(pthread_t) <= sizeof(std::uintptr_t), "a thread's id is kept in an integer");
    auto* start = new (std::nothrow) ThreadStart{body, arg};
    if (start == nullptr) return ENOMEM;
    pthread_attr_t attr;
    int rc = pthread_attr_init(&attr);
    if (rc == 0) {
        set_stack_size(attr, stack_bytes);
        pthread_t t;
        rc = pthread_create(&t, &attr, run_thread, start);
        pthread_attr_destroy(&attr);
        if (rc == 0) {
            *thread = 0;
            std::memcpy(thread, &t, sizeof t);
            return 0;
        }
    }
    delete start;
    return rc;
}

void join_thread(std::uintptr_t thread) noexcept {
    pthread_t t;
    std::memcpy(&t, &thread, sizeof t);
    pthread_join(t, nullptr);
}

// ---- The process ------------------------------------------------------------

void fill_closed_standard_streams() noexcept {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // The lowest free number is this one, those below it being open by
        // now. Without a null device (a bare chroot) the root directory
        // serves: it cannot be written either, nor read as a list.
        int opened = open_retrying("/dev/null", fd == STDIN_FILENO ? O_WRONLY : O_RDONLY);
        if (opened < 0) opened = open_retrying("/", O_RDONLY | O_DIRECTORY);
        if (opened >= 0 && opened != fd) {
            ::dup2(opened, fd);
            ::close(opened);
        }
    }
}

void prepare_process() noexcept {
    // A full disk or a file-size limit must fail the write, not kill the run.
    ::signal(SIGXFSZ, SIG_IGN);
}

int end_process(int status) noexcept { return status; }

void install_cleanup(CleanupHook hook) noexcept {
    g_hook.store(hook);
    sigset_t wanted;
    sigemptyset(&wanted);
    auto want = [&](int s) {
        // Only a signal at its default action: one ignored at start stays
        // ignored, one a tool loaded before main handles stays its.
        struct sigaction old {};
        if (::sigaction(s, nullptr, &old) == 0 && (old.sa_flags & SA_SIGINFO) == 0 && old.sa_handler == SIG_DFL)
            sigaddset(&wanted, s);
    };
    for (int s : kCleanupSignals) want(s);
#if defined(SIGRTMIN) && defined(SIGRTMAX)
    for (int s = SIGRTMIN; s <= SIGRTMAX; ++s) want(s);
#endif
    // Blocked before any other thread exists, so that every later thread
    // has them blocked too and only the signal thread receives them.
    sigset_t before;
    pthread_sigmask(SIG_BLOCK, &wanted, &before);
    g_taken = wanted;
    pthread_attr_t attr;
    pthread_t thread;
    bool started = false;
    if (pthread_attr_init(&attr) == 0) {
        pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
        set_stack_size(attr, kThreadStackBytes);
        started = pthread_create(&thread, &attr, take_signals, nullptr) == 0;
        pthread_attr_destroy(&attr);
    }
    if (started) {
        g_thread_takes = true;
        return;
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    g_handlers = true;
    struct sigaction act {};
    act.sa_handler = cleanup_and_reraise;
    act.sa_mask = wanted;  // one cleanup at a time on a thread
    for (int s = 1; s < NSIG; ++s)
        if (sigismember(&wanted, s) == 1) ::sigaction(s, &act, nullptr);
}

void take_stop_requests() noexcept {
    if (::pipe(g_stop_pipe) != 0) return;  // the signals then end the run, as in a batch
    for (int fd : g_stop_pipe) {
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        ::fcntl(fd, F_SETFL, O_NONBLOCK);
    }
    g_take_stops.store(true);
}

bool stop_requested() noexcept { return g_stop.load(); }

namespace detail {
int stop_descriptor() noexcept { return g_stop_pipe[0]; }
}  // namespace detail

ReportSection::ReportSection() noexcept { g_sections.enter(); }

ReportSection::~ReportSection() { g_sections.leave(); }

void end_if_pipe_signal() noexcept {
    if (sigismember(&g_taken, SIGPIPE) != 1) return;
    if (g_thread_takes) {
        // A write to a pipe without a reader raises SIGPIPE in the writing
        // thread, where it is blocked: sent again to the process, it
        // reaches the signal thread, which ends the process as the signal
        // would have, without waiting for this thread's section.
        g_sections.abandon();
        ::kill(::getpid(), SIGPIPE);
        for (;;) ::pause();
    }
    // With handlers, the write's SIGPIPE waits in this thread while its
    // section holds it back: given back, its handler ends the process.
    sigset_t pending;
    if (g_handlers && ::sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1) {
        g_sections.abandon();
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        pthread_sigmask(SIG_UNBLOCK, &pipe, nullptr);
        for (;;) ::pause();
    }
}

FileHandle handle_of(std::FILE* stream) noexcept { return ::fileno(stream); }

bool names_stream(const char* path, std::FILE* stream) noexcept {
    struct stat mine {};
    struct stat named {};
    const int fd = ::fileno(stream);
    return fd >= 0 && ::fstat(fd, &mine) == 0 && ::stat(path, &named) == 0 && mine.st_dev == named.st_dev &&
           mine.st_ino == named.st_ino;
}

bool same_terminal(FileHandle file, std::FILE* stream) noexcept {
    const int mine = ::fileno(stream);
    const int other = static_cast<int>(file);
    if (mine < 0 || other < 0 || ::isatty(mine) != 1 || ::isatty(other) != 1) return false;
    struct stat a {};
    struct stat b {};
    if (::fstat(mine, &a) == 0 && ::fstat(other, &b) == 0 && a.st_rdev == b.st_rdev) return true;
    // /dev/tty is a device of its own that stands for the controlling
    // terminal: two terminals that both control this process's session
    // are one (tcgetsid fails on any other).
    const pid_t session = ::tcgetsid(mine);
    return session != -1 && session == ::tcgetsid(other);
}

bool is_terminal(std::FILE* stream) noexcept { return ::isatty(::fileno(stream)) == 1; }

bool terminal_takes_escapes(std::FILE* stream) noexcept { return is_terminal(stream); }

unsigned terminal_columns(std::FILE* stream) noexcept {
    winsize ws {};
    if (::ioctl(::fileno(stream), TIOCGWINSZ, &ws) != 0) return 0;
    return ws.ws_col;
}

void write_if_ready(FileHandle file, const char* data, std::size_t n) noexcept {
    // A look first, without waiting (poll is async-signal-safe): a
    // terminal stopped by XOFF or a full pipe would hold the write, and the
    // end with it. Its file status is not made non-blocking for the write:
    // the terminal's other users share it.
    pollfd ready{static_cast<int>(file), POLLOUT, 0};
    int seen;
    do {
        seen = ::poll(&ready, 1, 0);
    } while (seen < 0 && errno == EINTR);
    if (seen != 1 || (ready.revents & POLLOUT) == 0) return;
    [[maybe_unused]] ssize_t done = ::write(static_cast<int>(file), data, n);
}

// ---- Errors and memory -------------------------------------------------------

std::string error_text(int error) {
    char buf[256] = {};
    return reason_text(::strerror_r(error, buf, sizeof buf), buf);
}

void bound_allocator_arenas(unsigned workers) noexcept {
#if defined(__GLIBC__) && defined(M_ARENA_MAX)
    // What glibc reserves for an arena (HEAP_MAX_SIZE: 64 MiB on 64-bit
    // systems, 1 MiB on 32-bit ones).
    constexpr std::uint64_t kArenaBytes = sizeof(void*) == 8 ? std::uint64_t{64} << 20 : std::uint64_t{1} << 20;
    std::uint64_t arenas = std::max(workers, 1u);
    struct rlimit r {};
    if (::getrlimit(RLIMIT_AS, &r) == 0 && r.rlim_cur != RLIM_INFINITY)
        arenas = std::clamp<std::uint64_t>(static_cast<std::uint64_t>(r.rlim_cur) / 8 / kArenaBytes, 1, arenas);
    ::mallopt(M_ARENA_MAX, static_cast<int>(std::min<std::uint64_t>(arenas, 1 << 16)));
#else
    (void)workers;
#endif
}

void* map_pages(std::size_t bytes) noexcept {
    void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) return nullptr;
#ifdef MADV_HUGEPAGE
    ::madvise(p, bytes, MADV_HUGEPAGE);
#endif
    return p;
}

void release_pages(void* p, std::size_t bytes) noexcept { ::munmap(p, bytes); }

// ---- Plain POSIX forms of what linux.cpp does better ---------------------------

#ifndef KORVINT_PLATFORM_LINUX
namespace detail {

Unnamed create_unnamed(const std::string&) { return {}; }
int link_unnamed(FileHandle, const std::string&) { return ENOTSUP; }
bool exchange_with_regular(const std::string&, const std::string&) { return false; }
unsigned processors_allowed() { return 0; }
std::optional<unsigned> cpu_quota() { return std::nullopt; }
void expect_size(FileHandle, std::uint64_t) noexcept {}

}  // namespace detail

int current_processor() noexcept { return -1; }
void leave_processor(int) noexcept {}

// ---- Watching: no events here; the caller lists the folders ----------------------

struct Watcher::State {};

Watcher::Watcher() : state_(nullptr) {}
Watcher::~Watcher() = default;
bool Watcher::has_events() const noexcept { return false; }
int Watcher::add(const std::string&) { return ENOSYS; }
void Watcher::remove(const std::string&) {}

void Watcher::wait(unsigned timeout_ms, std::vector<Event>&) {
    // Only a stop request ends the wait early.
    pollfd p{detail::stop_descriptor(), POLLIN, 0};
    if (p.fd < 0) {
        timespec left{static_cast<time_t>(timeout_ms / 1000), static_cast<long>(timeout_ms % 1000) * 1000000L};
        while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
        }
        return;
    }
    if (stop_requested()) return;
    while (::poll(&p, 1, static_cast<int>(timeout_ms)) < 0 && errno == EINTR) {
    }
}
#endif

}  // namespace korvint::platform
