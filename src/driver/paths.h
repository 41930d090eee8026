// Questions about names and the files they reach.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace korvint {

// True when a name, taken below a directory, climbs out of it: "../x.tif",
// "a/../../x.tif". Decided on the text alone, as the output path is formed.
bool climbs_out(const std::string& name);

// A directory entry: the directory that holds it (by device and inode) and
// the name in it. Two paths with equal entries name the same entry, so that
// writing one replaces what the other reads.
struct EntryKey {
    dev_t dev = 0;
    ino_t ino = 0;
    std::string name;
    // Where the directory does not exist (yet), the path's text, made
    // absolute and tidied, stands in for it.
    std::string lexical;
    bool operator==(const EntryKey&) const = default;
};

// The entry that path names. With follow, symbolic links at the end of the
// path are followed first (the entry a read would reach); without, the
// entry itself (the one a rename would replace).
EntryKey entry_of(const std::string& path, bool follow);

// Both entries of an input: its own, and the one a read reaches (the same
// unless the name is a symbolic link), at the cost of one lookup more than
// one entry.
struct InputEntries {
    EntryKey own;
    EntryKey read;
};
InputEntries input_entries(const std::string& path);

// Creates the directories that path's parent needs, as mkdir -p does
// (mode 0777 less the umask). False with errno set on failure.
bool make_parent_dirs(const std::string& path);

// The directory part of a path ("." when it has none).
std::string parent_of(const std::string& path);

}  // namespace korvint
