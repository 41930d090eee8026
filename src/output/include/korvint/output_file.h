// An output being written: a temporary file in the output's own directory,
// put in place in one step only when it is complete, so that the path holds
// either the older file or the new one at every moment and no interruption
// leaves a partial or hidden file behind.
//
// Contract: create() and seal() on the worker that writes the file, in any
// order with other outputs; place() by the one thread that puts outputs in
// list order; discard() (and the destructor) anywhere. One OutputFile is
// used by one thread at a time. Errors are errno-style codes.
#pragma once

#include <korvint/platform.h>

#include <string>

namespace korvint {

class OutputFile {
public:
    OutputFile() = default;
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;
    OutputFile(OutputFile&& other) noexcept;
    OutputFile& operator=(OutputFile&& other) noexcept;
    ~OutputFile() { discard(); }

    // Creates the temporary file beside path, with the mode a new file would
    // get (0666 less the umask). Unnamed where the system allows it;
    // otherwise a hidden name that the cleanup on signals knows. 0, or the
    // code of why it cannot be made.
    int create(const std::string& path);

    platform::FileHandle handle() const noexcept { return out_.handle; }
    bool is_open() const noexcept { return out_.handle != platform::kNoFile; }
    // Created and not yet placed or discarded.
    bool is_pending() const noexcept { return pending_; }

    using Step = platform::OutputStep;
    struct Sealed {
        bool ok = true;
        Step step = Step::none;  // when not ok: the step that failed
        int error = 0;
    };
    // Finishes the file without touching the path: with sync, flushes it to
    // stable storage; closes it. A failed close or flush is found here,
    // before anything is replaced. On failure the temporary is dropped.
    Sealed seal(bool sync);

    struct Placed {
        bool placed = false;  // the new file is at the path
        Step step = Step::none;  // when not placed: the step that failed
        int error = 0;        // errno of the step that failed, or of a leftover
        // When placed but the older file, swapped out, could not be removed:
        // its name. When --sync's directory flush failed after placing: the
        // directory.
        std::string leftover;
        std::string unsynced_dir;
    };
    // Puts a sealed file at the path given to create(); with sync its
    // directory is flushed after. On failure the temporary is dropped.
    Placed place(bool sync);

    // Drops the temporary file; nothing at the path changes.
    void discard() noexcept;

private:
    platform::Output out_;
    bool pending_ = false;
};

}  // namespace korvint
