// The watch: folders converted as images arrive in them, until a stop is
// asked for.
//
// Contract: called once, from main's thread, after the platform's cleanup
// is installed and stop requests are taken (platform::take_stop_requests).
// In: the options (watch_dirs, -u and -k set). Out: the exit status, 0 when
// no image was rejected (and nothing else failed) in the whole watch. Lines,
// JSON objects and the --failed file (appended to) are those of a batch,
// one image at a time in the order they are done; outputs are placed as a
// batch places them. Threads it starts end before it returns.
//
// Which files: regular files below each folder (below its subfolders too
// with --recursive, never in the output directory or below it) whose name
// matches --watch-glob, by default ending .tif or .tiff in any case. When:
// a file is offered by the system's events (or found changed by a listing)
// and is taken once its size and modification time have stayed the same
// over the settling interval and its output is not newer than it (-u). One
// that changes while it is converted is converted again, its first result
// dropped; one that is rejected is reported only when it has stayed the
// same for another interval, and tried again when it changes before.
//
// Memory: the files in flux (offered, not yet settled or converted) and
// one entry per folder; nothing of the files done.
#pragma once

#include <cstdio>
#include <string_view>

#include "options.h"

namespace korvint {

int run_watch(const Options& options, std::FILE* out, std::FILE* err);

// Whether a file's name (its last component) is one the watch takes:
// pattern as --watch-glob gives it ('*', '?', "[a-z]", "[!x]"), or when
// empty the default, ".tif" or ".tiff" at its end in any case.
bool watched_name(std::string_view name, std::string_view pattern);

// An event's path cut into the watched folder it is in, as that folder was
// added (a root keeps its separator: "/", "E:\\"), and the name in it.
struct FolderAndName {
    std::string_view folder, name;
};
FolderAndName folder_and_name(std::string_view path);

}  // namespace korvint
