// Every call korvint makes to the operating system, and nothing else.
//
// One implementation per system family, chosen at build time
// (KORVINT_PLATFORM): posix.cpp for every POSIX system, linux.cpp adding
// what only Linux has (unnamed temporaries, exchanging renames, the
// affinity mask, cgroup CPU quotas), windows.cpp for Windows.
//
// Contract, for every function below unless it says otherwise:
// - Names are UTF-8 on every system; a name may use '/' on every system and
//   '\' too on Windows. On Windows a name that is not UTF-8 is taken in the
//   system's ANSI code page (as `dir` writes names when the console is not
//   UTF-8); a UTF-8 name is never taken otherwise.
// - Threads: any thread may call it, at any time, but for these:
//   prepare_process and install_cleanup run once, from main, before any
//   other thread starts; an Output belongs to one thread at a time (the
//   worker that creates, writes and seals it, then whoever places or
//   removes it); place_output is called by one thread at a time, in list
//   order. The cleanup hook runs on whichever thread takes the signal or
//   console event while the others may still run (none of them can give a
//   temporary a name any more), so it must be async-signal-safe.
// - Nothing here keeps state between calls except the registry of named
//   temporaries (guarded inside) and what install_cleanup sets up once.
// - Errors come back as errno-style codes (Windows errors are mapped to the
//   nearest errno value: ERROR_FILE_NOT_FOUND -> ENOENT, ERROR_ACCESS_DENIED
//   -> EACCES, a sharing violation -> EBUSY, a broken pipe -> EPIPE, ...);
//   error_text() turns one into the system's words. 0 means no error.
//   Nothing here throws except where std::string allocation may.
// - Interrupted calls (EINTR) are retried inside; callers never see EINTR.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvint::platform {

// ---- Open files --------------------------------------------------------------

// A descriptor, or a Windows HANDLE.
using FileHandle = std::intptr_t;
inline constexpr FileHandle kNoFile = -1;

// What a name or an open file is.
enum class FileKind { regular, directory, fifo, socket, character_device, block_device, symlink, other };

// Where a file lives: device and file number (volume serial and file index
// on Windows). Equal ids are one file.
struct FileId {
    std::uint64_t device = 0;
    std::uint64_t number = 0;
    bool operator==(const FileId&) const = default;
};

struct FileStatus {
    int error = 0;  // nonzero: nothing else is set (ENOENT for a missing name)
    FileKind kind = FileKind::other;
    std::uint64_t size = 0;
    FileId id;
    // Last modification, as seconds and nanoseconds since the epoch.
    std::int64_t modified_s = 0;
    std::int64_t modified_ns = 0;
    // Last change of the entry itself (a rename, a new link: ctime on POSIX,
    // ChangeTime on Windows; the modified time where it cannot be read).
    std::int64_t changed_s = 0;
    std::int64_t changed_ns = 0;
};

// The status of what path names; with follow, symbolic links at the end
// of the path are followed (stat), without, the link itself (lstat).
FileStatus status_of(const char* path, bool follow = true) noexcept;
// The status of an open file (fstat).
FileStatus status_of(FileHandle file) noexcept;

struct OpenedFile {
    enum class Result {
        opened,
        not_found,    // could not be opened: error holds the reason
        not_regular,  // kind tells what it is
    };
    Result result = Result::not_found;
    FileHandle handle = kNoFile;
    std::uint64_t size = 0;
    FileKind kind = FileKind::other;
    int error = 0;
};

// Opens a regular file for reading. Anything else (a directory, a FIFO or
// named pipe, a socket, a device such as CON) is refused before a byte is
// read and without ever blocking.
OpenedFile open_regular_file(const char* path) noexcept;

// A second handle on the file `file` is open on: the same file, whatever
// its name names by now. Refused like open_regular_file when it is not a
// regular file.
OpenedFile duplicate_file(FileHandle file) noexcept;

// Opens any readable name but a directory for reading from its start to its
// end, in order: a file, a FIFO, a terminal (may block until a writer
// comes, as reading a list of names should). kind is set when refused.
OpenedFile open_stream(const char* path) noexcept;

// The process's standard input, for reading in binary (no end-of-file
// character, no line-end translation). Never closed by close_file.
FileHandle standard_input() noexcept;

// Copies up to n bytes at pos; returns how many were copied, fewer only at
// the end of the file or when a read fails (error then holds its code;
// otherwise it is left alone).
std::size_t read_at(FileHandle file, std::uint64_t pos, std::uint8_t* dst, std::size_t n, int& error) noexcept;

// Reads the next up to n bytes of a stream: how many (0 at its end), or -1
// with error set.
std::ptrdiff_t read_some(FileHandle file, void* dst, std::size_t n, int& error) noexcept;

// Closes a file that was only read; nothing to report.
void close_file(FileHandle file) noexcept;

// Closes a file that was written: 0, or the code of a failure that may mean
// written data never arrived.
int close_written(FileHandle file) noexcept;

// ---- Writing ------------------------------------------------------------------

// A piece of bytes to write, held by reference (an iovec).
struct Slice {
    const void* data = nullptr;
    std::size_t size = 0;
};

// Writes all n bytes at pos: 0, or the code of the failure (ENOSPC when the
// system wrote nothing and said nothing). Short writes are continued.
int write_at(FileHandle file, std::uint64_t pos, const void* data, std::size_t n) noexcept;

// Tells the system that the file will be written up to `bytes`, so that it
// can set the blocks aside in one step rather than one write at a time.
// Only a hint: the file's size and contents stay as they are, a system or
// file system that cannot does nothing, and a full disk is still found by
// the writes.
void expect_size(FileHandle file, std::uint64_t bytes) noexcept;

// Writes the pieces one after another from pos, in as few calls as the
// system allows (pwritev): 0 or the failure's code. May modify the slices
// it is given (to continue after a short write).
int write_slices_at(FileHandle file, std::uint64_t pos, Slice* slices, std::size_t count) noexcept;

// Writes the pieces one after another at the stream's current position (a
// FIFO, a terminal, a device named as a file): 0 or the failure's code.
int write_slices(FileHandle file, Slice* slices, std::size_t count) noexcept;

// Opens an existing name that is not a regular file (a FIFO, /dev/stdout,
// a terminal) for writing, never becoming its controlling terminal.
// kNoFile with error set on failure.
FileHandle open_existing_for_writing(const char* path, int& error) noexcept;

// ---- Outputs: create, seal, place, remove --------------------------------------
//
// An output is written into a temporary file in its own directory and put
// at its path in one step, so that the path holds either the older file or
// the new one at every moment. Named temporaries are registered so that
// install_cleanup's handler removes them when a signal or console event
// ends the process.

struct Output {
    FileHandle handle = kNoFile;  // open for writing until sealed
    std::string path;             // where it goes
    std::string temp;             // its temporary name, once it has one
    int slot = -1;                // its cleanup registry slot, or -1
    bool unnamed = false;         // a file without a name yet (Linux O_TMPFILE)
};

// The step of sealing or placing that failed.
enum class OutputStep { none, sync, link, close, rename };

// Creates the temporary beside path with the mode a new file would get
// (0666 less the umask; hidden on Windows): 0 or the failure's code (the
// output is then empty). out must not hold a temporary.
int create_output(const std::string& path, Output& out);

// Finishes an output's file without touching its path: flushes it to stable
// storage with sync, gives an unnamed file a registered name, closes it.
// Any thread, in any order with other outputs. On failure returns the step
// and sets error; the temporary is left for remove_output.
OutputStep seal_output(Output& out, bool sync, int& error);

struct Placed {
    bool placed = false;      // the new file is at the path
    int error = 0;            // rename's failure, or a leftover's / flush's
    // When placed but the older file, swapped out, could not be removed:
    // its name. When sync's directory flush failed after placing: the
    // directory.
    std::string leftover;
    std::string unsynced_dir;
};

// Puts a sealed output at its path (rename, or an exchange and removal of
// the older regular file where the system has it; ReplaceFileW on
// Windows), then with sync flushes the directory. Called in list order by
// one thread at a time. On success the output is forgotten (out.temp
// empty); on failure it is left for remove_output.
Placed place_output(Output& out, bool sync);

// Closes and removes whatever temporary the output holds and unregisters
// it; nothing at the path changes. Safe on an empty Output.
void remove_output(Output& out) noexcept;

// ---- Names and directories ---------------------------------------------------

// The separator this system writes between a directory and a name.
extern const char kPathSeparator;
// True for a character that separates components here ('/', and '\' on Windows).
bool is_separator(char c) noexcept;
// True for an absolute path ("/x"; "C:\x", "\\server\share" on Windows).
bool is_absolute(std::string_view path) noexcept;
// How much of path is its root, which no directory maker creates: "/" on
// POSIX; on Windows "C:\" or "C:" (a drive), "\" (the drive's root) or
// "\\server\share". 0 for a path without one.
std::size_t root_length(std::string_view path) noexcept;
// True for a name that, put after a directory, names no place below it: on
// Windows one with a drive or a root ("C:x", "C:\x", "\x",
// "\\server\share\x"). Never on POSIX, where DIR + "/" + "/x" is DIR's x.
bool leaves_directory(std::string_view name) noexcept;
// dir + separator + name, without doubling a separator dir ends with.
std::string join(std::string_view dir, std::string_view name);
// A name this long or longer is longer than any path the system opens.
std::size_t max_path() noexcept;
// The path as this system tells names apart: two paths with the same form
// name one file where no links are involved. Windows: upper-cased by the
// system's own case mapping (LCMapStringEx's file-system casing, not a
// language's) with each component's trailing dots and blanks dropped, as
// Windows drops them; a name neither UTF-8 nor ANSI stays as it is. Elsewhere
// the path unchanged.
std::string compared_form(std::string_view path);
// 0 when name, taken below a directory, is one this system can give a file
// (and its directories), else a code error_text words. Windows: a ':' or
// another character names cannot hold in any component, a component that
// ends in a dot or a blank (which Windows would drop, naming another file),
// as the last component a device's name (CON, aux.tif), "." or ".." or
// nothing. Elsewhere always 0.
int unfit_name(std::string_view name) noexcept;
// What the names a command-line argument's wildcards ('*', '?') match, on
// a system whose shell leaves them to the program (Windows): when the last
// component holds one, the files it matches there (no directories, no
// hidden or system files, never "." or ".."), each with the directory part
// as typed, sorted by compared_form. Empty when the argument holds no
// wildcard in its last component or matches nothing, and always elsewhere,
// where the shell has expanded them.
std::vector<std::string> expand_wildcards(const std::string& argument);
// The working directory, or empty when it cannot be found.
std::string current_directory();
// Where a symbolic link leads, as written in it; error set when path is no
// link or cannot be read.
std::string read_link(const char* path, int& error);

// One entry of a directory, as list_directory finds it.
struct DirEntry {
    std::string name;  // the name alone, never "." or ".."
    FileKind kind = FileKind::other;  // what the name itself is (a link is a symlink)
};
// The entries of a directory, in no particular order: 0, or the code of
// why it cannot be read (ENOENT, ENOTDIR, EACCES). On failure entries holds
// what was read before it.
int list_directory(const char* path, std::vector<DirEntry>& entries);

// Creates one directory (mode 0777 less the umask): 0 or the failure's
// code (EEXIST when something is there already).
int make_directory(const char* path) noexcept;

// Flushes a directory's entries to stable storage: 0 or the failure's code.
// Always 0 where the system has no such flush (Windows).
int sync_directory(const char* path) noexcept;

// Whether this process could create files in dir: 0 or the code (EACCES,
// ENOENT, ...) of why not.
int check_writable_directory(const char* dir) noexcept;

// ---- Processors ------------------------------------------------------------

// How many images to convert at a time by default: the processors this
// process may run on, capped where the system says so (Linux: the
// affinity mask and the cgroup CPU quota; Windows: processor groups,
// affinity, a job object's rate cap). At least 1.
unsigned cpu_budget() noexcept;

// The quota cap alone, from a cgroup v2 cpu.max text ("max 100000" or
// "150000 100000"): processors rounded up, nullopt when unlimited. Pure
// text: available on every system (tests use it).
std::optional<unsigned> cpus_from_cpu_max(const std::string& text);

// ---- Threads ------------------------------------------------------------------

// The stack every thread of korvint's gets. The deepest use measured is
// about 20 KiB (the decoders keep their state on the heap), libtiff's
// codecs included; this leaves ample room. Set explicitly, because the
// system's default (on Linux the stack limit, 8 MiB) is address space
// taken by each thread whether used or not.
inline constexpr std::size_t kThreadStackBytes = std::size_t{512} << 10;

// Starts body(arg) on a new thread whose stack is stack_bytes (raised to
// the system's minimum where that is more): 0 with the thread in *thread,
// or the errno-style code when it cannot be started (EAGAIN, ENOMEM).
int start_thread(void (*body)(void*), void* arg, std::size_t stack_bytes, std::uintptr_t* thread) noexcept;
// Waits for a thread that start_thread started to end, and frees it. Once
// per thread, from another thread.
void join_thread(std::uintptr_t thread) noexcept;

// The processor the calling thread runs on now; -1 where the system does
// not say.
int current_processor() noexcept;
// For a thread just started by one that goes on working: moves the calling
// thread off processor `starter` (the starting thread's, from
// current_processor) when it runs there and may run elsewhere, and leaves
// it free to run wherever it could before. Linux may keep a new thread on
// its starter's processor for tens of milliseconds while another idles.
// Nothing where starter is -1 (current_processor says -1 but on Linux).
void leave_processor(int starter) noexcept;

// A thread running a callable, as std::thread does, with its stack size
// chosen (std::thread cannot choose it). Destroyed while still joinable,
// it ends the process, as std::thread does.
class Thread {
public:
    Thread() noexcept = default;
    // Throws std::system_error when the system cannot start a thread,
    // std::bad_alloc when there is no memory for the callable.
    explicit Thread(std::function<void()> body, std::size_t stack_bytes = kThreadStackBytes);
    Thread(Thread&& other) noexcept;
    Thread& operator=(Thread&& other) noexcept;
    ~Thread();

    bool joinable() const noexcept { return started_; }
    void join() noexcept;

private:
    std::uintptr_t thread_ = 0;
    bool started_ = false;
};

// ---- The process: signals, console events, standard streams ---------------------

// Called first thing in main, before anything is opened: each standard
// descriptor (0, 1, 2) that is closed is opened on the null device, stdin
// for writing and stdout and stderr for reading, so that no file the run
// opens takes its number (the --failed file, say, would get the lines
// meant for stdout) and every use of it still fails (EBADF) as on a closed
// one. Nothing to do on Windows, where a file's handle never becomes a
// standard stream.
void fill_closed_standard_streams() noexcept;

// Called once at the start of main, before any other thread: makes a full
// disk or a file-size limit fail a write rather than end the process
// (SIGXFSZ ignored), puts standard streams into binary mode where that
// differs.
void prepare_process() noexcept;

// The end of main, with the status it returns. Windows: standard streams
// flushed and the console's code page given back, then the process ends
// here, without the C runtime's exit-time handlers: after many threads have
// come and gone, MinGW's thread library can wait forever in one of them (it
// deletes its thread-local key under a lock a finished thread never gave
// back). Elsewhere it returns status, and main returns it.
int end_process(int status) noexcept;

// Something to do, async-signal-safe, after the temporaries are removed and
// before the process ends on a signal (clearing the status line).
using CleanupHook = void (*)() noexcept;

// Removes named temporaries when a signal whose default action ends the
// process arrives (SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGALRM,
// SIGUSR1, SIGUSR2, SIGXCPU, SIGVTALRM, SIGPROF, SIGIO, SIGPWR, SIGSTKFLT,
// the real-time signals, where the system has them; Windows: Ctrl-C,
// Ctrl-Break, console close, logoff, shutdown), runs hook, then ends the
// process as the signal would have (Windows: STATUS_CONTROL_C_EXIT). First
// it waits for every ReportSection to end, for at most kEndWaitMs. Signals
// not at their default action at start (ignored, or handled by a tool
// loaded before main) stay as they are; so do SIGXFSZ (ignored by
// prepare_process) and the signals of a fault in the program itself
// (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS, SIGABRT): what they
// find cannot be trusted to name files to remove. Call from main before
// any other thread starts.
void install_cleanup(CleanupHook hook) noexcept;

// What is done and what is said of it, whole: while one lives on a thread,
// that thread puts an output in place and writes its lines, or writes a
// line. A signal or console event that ends the process waits until none
// is open, so that the process ends between two whole lines and never
// between placing an output and writing its line; but for at most
// kEndWaitMs, so that a reader that takes nothing (a stopped pager or
// terminal, a full pipe nobody drains) cannot hold the end off. A thread
// that opens or closes one once the end has begun waits there for the
// end. They nest (only the outermost counts); open one before any lock
// that a line's writing takes.
class ReportSection {
public:
    ReportSection() noexcept;
    ~ReportSection();
    ReportSection(const ReportSection&) = delete;
    ReportSection& operator=(const ReportSection&) = delete;
};

// Long enough for any line a reader is taking, and for a directory flush
// of --sync; short enough that a person pressing Ctrl-C barely notices.
inline constexpr unsigned kEndWaitMs = 2000;

// After a write failed with EPIPE: ends the process as the broken pipe's
// signal would have where it is not blocked. Returns only when that signal
// is ignored, so that the failure is the caller's to report. Any thread,
// in a ReportSection or not (the end does not wait for the caller's).
void end_if_pipe_signal() noexcept;

// The handle a C stream writes to (fileno / _get_osfhandle).
FileHandle handle_of(std::FILE* stream) noexcept;
// True when the stream is a terminal (a console on Windows).
bool is_terminal(std::FILE* stream) noexcept;
// True when the stream is a terminal that acts on the escape sequences the
// status line is drawn with (erasing to the end of the line): any terminal
// on POSIX; on Windows a console whose virtual-terminal processing is on
// (prepare_process asks for it) and that is seen to act on one erase
// written at the cursor (wiped again where it shows as text). A console
// that refuses would show the sequences as text.
bool terminal_takes_escapes(std::FILE* stream) noexcept;
// The terminal's width in columns, 0 when unknown or not a terminal.
unsigned terminal_columns(std::FILE* stream) noexcept;
// True when path names the very file the stream writes to, symbolic links
// at path followed (/dev/stdout is one): the same device and file number,
// or volume and file index. False when either cannot be told.
bool names_stream(const char* path, std::FILE* stream) noexcept;
// True when the open file and the stream are one terminal: the same
// terminal device, or both the terminal that controls this process
// (/dev/tty stands for it); on Windows, both the console. False when
// either is no terminal or it cannot be told.
bool same_terminal(FileHandle file, std::FILE* stream) noexcept;
// Writes bytes straight to a handle, async-signal-safe, ignoring failure,
// and never waits where the system can tell: when the file cannot take
// them at once (a terminal stopped by XOFF, a full pipe) nothing is
// written (Windows cannot tell for a console: written). For the last words
// of a process ending on a signal.
void write_if_ready(FileHandle file, const char* data, std::size_t n) noexcept;

// Opens a file for appending (created with mode 0666 less the umask when it
// is missing): every write goes to its end, so a run that ends early keeps
// what it wrote. kNoFile with error set on failure.
FileHandle open_for_append(const char* path, int& error) noexcept;

// ---- Stopping a watch -----------------------------------------------------------

// From now on the first SIGINT or SIGTERM (Windows: Ctrl-C or Ctrl-Break)
// asks the run to stop instead of ending the process: stop_requested()
// becomes true and a Watcher's wait returns. A second one ends the process
// as install_cleanup says. Called once, from main's thread, after
// install_cleanup.
void take_stop_requests() noexcept;
bool stop_requested() noexcept;

// ---- Watching folders ----------------------------------------------------------
//
// What a folder's watch tells, and how: on Linux inotify (a file closed
// after writing, IN_CLOSE_WRITE, or moved in, IN_MOVED_TO; never a mere
// write), on Windows ReadDirectoryChangesW (a name added, renamed in or
// written, and a file that can then be opened for reading with no sharing
// conflict), elsewhere nothing: the caller lists the folders itself
// (has_events() is false). An event says a file may be whole now; it never
// says it is, so the caller still checks that it has settled. Events can
// be lost (a full queue): that is an event too, and the caller lists the
// folder again.
//
// Contract: one thread owns a Watcher (adds, waits, removes); nothing runs
// behind its back but the system's queue. Memory: one entry per watched
// folder, and the events of one wait.
class Watcher {
public:
    struct Event {
        enum class Kind {
            file,        // path: a file written and closed, or moved in
            folder,      // path: a folder made or moved in (to watch too, with subfolders)
            overflow,    // path: events of this folder were lost ("" : of every folder); list it again
            gone,        // path: the watched folder itself was removed or moved away
        } kind;
        std::string path;  // the watched folder's path as added, joined with the name
    };

    Watcher();
    ~Watcher();
    Watcher(const Watcher&) = delete;
    Watcher& operator=(const Watcher&) = delete;

    // Whether this system tells of files at all; false: list the folders.
    bool has_events() const noexcept;
    // Starts watching a folder: 0, or the code: ENOSPC when the system's
    // limit of watches is reached, ENOSYS where there are no events, ENOENT
    // and the like for the folder. Watching one twice is watching it once.
    int add(const std::string& dir);
    // Stops watching a folder (and forgets it); nothing when not watched.
    void remove(const std::string& dir);
    // Waits up to timeout_ms for events, appending them, or less when a
    // stop is asked for (stop_requested). Events of one folder come in the
    // order the system saw them.
    void wait(unsigned timeout_ms, std::vector<Event>& events);

private:
    struct State;
    State* state_;
};

// ---- Errors and memory -------------------------------------------------------

// The text the system gives for an error code ("No such file or directory").
std::string error_text(int error);

// Bounds the C library's allocator for a run of `workers` threads: at most
// one arena (the pools that let threads allocate without waiting for each
// other) per worker, and under an address-space limit (RLIMIT_AS, as
// `ulimit -v` or a scheduler's virtual-memory limit sets it) no more than
// an eighth of the limit reserves, at least one. With glibc each arena but
// the first reserves 64 MiB of address space, used or not, and by default
// there may be eight per processor. Called before other threads allocate.
// Nothing happens where the allocator has no arenas to bound (Windows, C
// libraries other than glibc).
void bound_allocator_arenas(unsigned workers) noexcept;

// bytes of zeroed memory whose pages are only committed as they are first
// written (huge pages where the system offers them); nullptr when there is
// not that much address space. Released with release_pages and the same size.
void* map_pages(std::size_t bytes) noexcept;
void release_pages(void* p, std::size_t bytes) noexcept;

}  // namespace korvint::platform
