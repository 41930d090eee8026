#include "output_file.h"

#include "progress.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <string>

namespace korvint {

namespace {

// ---- Named temporary files, removed when a signal ends the process ------
//
// The signals are blocked in every thread and taken by one thread of their
// own (sigwait). That thread first takes the naming lock, which guards
// giving a temporary file its name and registering it, and never gives it
// back: from then on no temporary file gets a name. It then removes every
// registered one and ends the process with the signal. Everything that runs
// meanwhile can only write to files it already has.
//
// Where that thread cannot be started, handlers do the same on whichever
// thread the signal interrupts, without the lock (a handler may interrupt
// its holder): the names are kept without a lock for them, each slot holding
// its own copy of a name, or null. A handler first says that it is cleaning
// up, then removes every name it finds. A thread that takes a name out of
// its slot frees the copy only while no handler has started; otherwise it
// waits for the handler to end the process, so that a handler never reads a
// freed name.

constexpr int kCleanupSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE};

// More than the temporary files a run has at once: one per image in
// progress or waiting to be put in place.
constexpr std::size_t kNameSlots = 8192;
std::atomic<char*> g_names[kNameSlots];
std::atomic<bool> g_cleaning{false};
std::mutex g_naming;

// The signals the signal thread takes; set once, before any other thread.
sigset_t g_taken;
bool g_thread_takes = false;

// Called with the naming lock held.
int register_name(const std::string& name) {
    char* copy = ::strdup(name.c_str());
    if (copy == nullptr) return -1;
    for (std::size_t i = 0; i < kNameSlots; ++i) {
        char* expected = nullptr;
        if (g_names[i].compare_exchange_strong(expected, copy)) return static_cast<int>(i);
    }
    std::free(copy);
    return -1;
}

void unregister_name(int slot) {
    if (slot < 0) return;
    std::lock_guard lock(g_naming);
    char* copy = g_names[slot].exchange(nullptr);
    while (g_cleaning.load()) ::pause();
    std::free(copy);
}

void remove_registered() {
    for (std::atomic<char*>& slot : g_names)
        if (const char* name = slot.load()) ::unlink(name);
}

[[noreturn]] void end_by(int signal_number) {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    ::sigaction(signal_number, &dfl, nullptr);
    sigset_t unblock;
    sigemptyset(&unblock);
    sigaddset(&unblock, signal_number);
    pthread_sigmask(SIG_UNBLOCK, &unblock, nullptr);
    ::raise(signal_number);
    ::_exit(128 + signal_number);  // not reached: these signals end a process
}

void* take_signals(void*) {
    int signal_number = 0;
    while (::sigwait(&g_taken, &signal_number) != 0) {
    }
    g_naming.lock();  // kept until the end: no name is given from now on
    remove_registered();
    clear_status_line_for_signal();
    end_by(signal_number);
}

void cleanup_and_reraise(int signal_number) {
    int saved_errno = errno;
    g_cleaning.store(true);
    remove_registered();
    clear_status_line_for_signal();
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    ::sigaction(signal_number, &dfl, nullptr);
    sigset_t unblock;
    sigemptyset(&unblock);
    sigaddset(&unblock, signal_number);
    pthread_sigmask(SIG_UNBLOCK, &unblock, nullptr);
    ::raise(signal_number);
    errno = saved_errno;
}

// ---- Names and steps ------------------------------------------------------

std::string directory_of(const std::string& path) {
    std::string::size_type slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// A hidden name beside the output: a fixed short form, so that any output
// name that fits in its directory leaves room for it too.
std::string temporary_name(const std::string& dir) {
    static constexpr char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    thread_local std::mt19937_64 random{std::random_device{}() ^ static_cast<std::uint64_t>(::getpid())};
    std::string name = dir + "/.korvint-";
    for (int i = 0; i < 6; ++i) name += kChars[random() % (sizeof kChars - 1)];
    return name;
}

int open_retrying(const char* path, int flags, mode_t mode) {
    int fd;
    do {
        fd = ::open(path, flags, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

}  // namespace

void install_cleanup_handlers() {
    sigset_t wanted;
    sigemptyset(&wanted);
    for (int s : kCleanupSignals) {
        struct sigaction old {};
        if (::sigaction(s, nullptr, &old) == 0 && old.sa_handler != SIG_IGN) sigaddset(&wanted, s);
    }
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
        started = pthread_create(&thread, &attr, take_signals, nullptr) == 0;
        pthread_attr_destroy(&attr);
    }
    if (started) {
        g_thread_takes = true;
        return;
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    for (int s : kCleanupSignals) {
        if (!sigismember(&wanted, s)) continue;
        struct sigaction act {};
        act.sa_handler = cleanup_and_reraise;
        sigemptyset(&act.sa_mask);
        for (int other : kCleanupSignals) sigaddset(&act.sa_mask, other);
        ::sigaction(s, &act, nullptr);
    }
}

void end_if_pipe_signal() {
    // A write to a pipe without a reader raises SIGPIPE in the writing
    // thread, where it is blocked: sent again to the process, it reaches
    // the signal thread, which ends the process as the signal would have.
    if (!g_thread_takes || !sigismember(&g_taken, SIGPIPE)) return;
    ::kill(::getpid(), SIGPIPE);
    for (;;) ::pause();
}

OutputFile::OutputFile(OutputFile&& other) noexcept { *this = std::move(other); }

OutputFile& OutputFile::operator=(OutputFile&& other) noexcept {
    if (this != &other) {
        discard();
        fd_ = other.fd_;
        unnamed_ = other.unnamed_;
        path_ = std::move(other.path_);
        temp_ = std::move(other.temp_);
        slot_ = other.slot_;
        other.fd_ = -1;
        other.slot_ = -1;
        other.temp_.clear();
    }
    return *this;
}

bool OutputFile::create(const std::string& path) {
    discard();
    path_ = path;
    const std::string dir = directory_of(path);
#ifdef O_TMPFILE
    // The kernel applies the umask to the mode given here, as for any new file.
    fd_ = open_retrying(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
    if (fd_ >= 0) {
        unnamed_ = true;
        return true;
    }
    // File systems without unnamed files say so in one of these ways.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return false;
#endif
    unnamed_ = false;
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = temporary_name(dir);
        int slot = -1;
        {
            // Registered before it exists: a signal in between finds nothing to remove.
            std::lock_guard lock(g_naming);
            slot = register_name(name);
            fd_ = open_retrying(name.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0666);
        }
        if (fd_ >= 0) {
            temp_ = std::move(name);
            slot_ = slot;
            return true;
        }
        int err = errno;
        unregister_name(slot);
        errno = err;
        if (err != EEXIST) return false;
    }
    return false;
}

OutputFile::Commit OutputFile::commit(bool sync) {
    Commit result;
    auto fail = [&](Commit::Step step, int err) {
        result.step = step;
        result.error = err;
        discard();
        return result;
    };
    if (fd_ < 0) return fail(Commit::Step::close, EBADF);
    if (sync && ::fsync(fd_) != 0) return fail(Commit::Step::sync, errno);

    const std::string dir = directory_of(path_);
    if (unnamed_) {
        // An unnamed file gets a name only now, for the instant before the
        // rename: linkat cannot replace an existing file.
        char proc_path[64];
        std::snprintf(proc_path, sizeof proc_path, "/proc/self/fd/%d", fd_);
        for (int attempt = 0;; ++attempt) {
            std::string name = temporary_name(dir);
            int slot = -1;
            int rc;
            {
                std::lock_guard lock(g_naming);
                slot = register_name(name);
                rc = ::linkat(AT_FDCWD, proc_path, AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW);
                if (rc != 0 && errno == ENOENT) {
                    // No /proc: the descriptor itself, which needs more privilege.
                    rc = ::linkat(fd_, "", AT_FDCWD, name.c_str(), AT_EMPTY_PATH);
                }
            }
            if (rc == 0) {
                temp_ = std::move(name);
                slot_ = slot;
                break;
            }
            int err = errno;
            unregister_name(slot);
            if (err != EEXIST || attempt == 100) return fail(Commit::Step::link, err);
        }
    }

    // A failed close can mean that written data never arrived: nothing is
    // replaced by such a file.
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0 && errno != EINTR) return fail(Commit::Step::close, errno);

    bool exchanged = false;
#if defined(__linux__) && defined(RENAME_EXCHANGE)
    // An older regular file is swapped out and then removed, rather than
    // renamed over: some file systems (ext4's replace-via-rename heuristic)
    // flush the whole new file synchronously inside a rename over an
    // existing one, which costs more than writing it.
    struct stat st {};
    if (::lstat(path_.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::renameat2(AT_FDCWD, temp_.c_str(), AT_FDCWD, path_.c_str(), RENAME_EXCHANGE) == 0) {
        exchanged = true;
    }
#endif
    if (!exchanged && ::rename(temp_.c_str(), path_.c_str()) != 0) return fail(Commit::Step::rename, errno);
    result.placed = true;
    if (exchanged && ::unlink(temp_.c_str()) != 0) {
        result.error = errno;
        result.leftover = temp_;
    }
    unregister_name(slot_);
    slot_ = -1;
    temp_.clear();

    if (sync) {
        int dir_fd = open_retrying(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
        if (dir_fd < 0 || ::fsync(dir_fd) != 0) {
            if (result.error == 0) result.error = errno;
            result.unsynced_dir = dir;
        }
        if (dir_fd >= 0) ::close(dir_fd);
    }
    return result;
}

void OutputFile::discard() noexcept {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    if (!temp_.empty()) {
        ::unlink(temp_.c_str());
        temp_.clear();
    }
    unregister_name(slot_);
    slot_ = -1;
}

}  // namespace korvint
