// An output being written: a temporary file in the output's own directory,
// put in place in one step only when it is complete, so that the path holds
// either the older file or the new one at every moment and no interruption
// leaves a partial or hidden file behind.
#pragma once

#include <string>

namespace korvint {

// Removes named temporary files when SIGINT, SIGTERM, SIGHUP, SIGQUIT or
// SIGPIPE arrives, then lets the signal end the process as it would have.
// Signals that were ignored when the program started stay ignored. Call it
// before any other thread starts: the signals are taken by a thread of
// their own and blocked in every other.
void install_cleanup_handlers();

// After a write failed with EPIPE: ends the process by SIGPIPE, as the
// write would have where the signal is not blocked. Returns only when
// SIGPIPE is ignored (or handled in the writing thread), so that the
// failure is the caller's to report.
void end_if_pipe_signal();

class OutputFile {
public:
    OutputFile() = default;
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;
    OutputFile(OutputFile&& other) noexcept;
    OutputFile& operator=(OutputFile&& other) noexcept;
    ~OutputFile() { discard(); }

    // Creates the temporary file beside path, with the mode a new file would
    // get (0666 less the umask). Unnamed where the file system allows it;
    // otherwise a hidden name that the cleanup handlers know. False with
    // errno set when it cannot be made.
    bool create(const std::string& path);

    int fd() const noexcept { return fd_; }
    bool is_open() const noexcept { return fd_ >= 0; }

    struct Commit {
        enum class Step { none, sync, link, close, rename };
        bool placed = false;  // the new file is at the path
        Step step = Step::none;  // when not placed: the step that failed
        int error = 0;        // errno of the step that failed, or of a leftover
        // When placed but the older file, swapped out, could not be removed:
        // its name. When --sync's directory flush failed after placing: the
        // directory.
        std::string leftover;
        std::string unsynced_dir;
    };
    // Puts the file at the path given to create(). With sync, the file is
    // flushed to stable storage first and its directory after. Close and
    // flush errors are detected before anything is replaced.
    Commit commit(bool sync);

    // Drops the temporary file; nothing at the path changes.
    void discard() noexcept;

private:
    int fd_ = -1;
    bool unnamed_ = false;
    std::string path_;
    std::string temp_;  // the temporary name, once there is one
    int slot_ = -1;     // the cleanup registry slot of temp_
};

}  // namespace korvint
