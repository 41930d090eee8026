// The --failed file: the names of the images that failed, one a line (or
// NUL-ended under -0), in list order.
//
// Written to a temporary file beside FILE and put in place when the run
// ends, so that a list read from it (or from standard input redirected from
// it) is read whole. Making the temporary file proves early that FILE's
// directory takes a new file. A FILE that is this run's stdout or stderr
// gets the names through that stream, among its other lines: replacing it
// would lose them.
#pragma once

#include <optional>
#include <string>

#include <korvint/output_file.h>
#include <korvint/platform.h>

#include "console.h"

namespace korvint {

class FailedList {
public:
    // name: FILE, or none for a run without --failed. append (a watch,
    // which may end any time): the names are added to FILE's end as they
    // come, nothing replaced.
    FailedList(const std::optional<std::string>& name, bool null_names, bool sync, Console& console,
               bool append = false);
    ~FailedList();
    FailedList(const FailedList&) = delete;
    FailedList& operator=(const FailedList&) = delete;

    // Before the first image. False (said) when FILE cannot be made.
    bool open();
    // An image that failed.
    void record(const std::string& image);
    // The run has ended: FILE goes in place. What placing it left undone
    // (an older file at a hidden name, a directory not flushed) is for the
    // reporter to say, as for any output.
    OutputFile::Placed close();
    // Whether writing or placing FILE failed (said): the run fails.
    bool failed() const { return failed_; }

private:
    bool cannot_create(int err);
    void error(int err);

    const std::optional<std::string>& name_;
    const bool null_names_;
    const bool sync_;
    const bool append_;
    Console& console_;
    OutputFile file_;  // the temporary file, until the end
    platform::FileHandle fd_ = platform::kNoFile;  // where the names are written
    std::FILE* stream_ = nullptr;  // or stdout or stderr, when FILE is that stream's file
    bool broken_ = false;  // a write failed: FILE keeps what it held
    bool failed_ = false;
};

}  // namespace korvint
