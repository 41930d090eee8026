// Questions about names and the files they reach.
#pragma once

#include <korvint/platform.h>

#include <optional>
#include <string>
#include <unordered_map>

namespace korvint {

// True when a name, taken below a directory, climbs out of it: "../x.tif",
// "a/../../x.tif", or on Windows names a drive or a root of its own
// ("C:\x.tif", "\x.tif"). Decided on the text alone, as the output path is
// formed.
bool climbs_out(const std::string& name);

// Where the output of name is written, as the system is given it: prefix
// (the output directory as given, ending in its separator) followed by the
// name with "." components and repeated separators dropped and each ".."
// taken back over the component before it, on the text. The system then
// never resolves a ".." of the name, so a symbolic link the name passes
// cannot take a ".." after it outside the output directory: the output
// lands where the text says, or through links reached without "..". A name
// that climbs out keeps its leading ".." (and is never written).
std::string output_target(const std::string& prefix, const std::string& name);

// The part of a listed name that its output takes below the output
// directory. With flat (--flat), its last component: what follows the last
// separator (on Windows '\\' and '/' both, and after a drive's "Z:"),
// empty for "dir/". Otherwise the whole name without its leading
// separators, so that an absolute name is joined to the directory with one
// separator, as every other name is.
std::string name_below(const std::string& name, bool flat);

// Whether a flat output has no file name of its own: "", "." or "..".
// Such a name is refused before it is read (it names a directory, which
// the reader would refuse first): kNoFileName is why.
bool no_file_name(const std::string& below);
inline constexpr const char* kNoFileName = "no file name to write";

// The first component of name that a ".." of it takes back and that is a
// symbolic link below prefix, as the name spells it after prefix
// ("./hex/big" for "big/../b.tif"): where the name's text and the system
// would part. Empty when there is none. A component that does not exist is
// no link. Only whether a name is refused depends on it, never where an
// output goes, so a link made or removed meanwhile cannot misdirect one.
std::string link_taken_back(const std::string& prefix, const std::string& name);

// A directory entry: the directory that holds it (by device and inode) and
// the name in it. Two paths with equal entries name the same entry, so that
// writing one replaces what the other reads.
struct EntryKey {
    platform::FileId dir;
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

// The path with the symbolic links at its end followed, each resolved
// against the directory that holds it: what a write to path reaches.
std::string resolve_links(const std::string& path);

// Both entries of an input: its own, and the one a read reaches (the same
// unless the name is a symbolic link), at the cost of one lookup more than
// one entry.
struct InputEntries {
    EntryKey own;
    EntryKey read;
};
InputEntries input_entries(const std::string& path);

// The path's text with "." components and repeated slashes dropped and
// ".." taken back over the component before it where there is one: every
// spelling of one file below a directory without links gets one form.
std::string lexical_form(const std::string& path);

// An output directory that is missing (it, or a directory on its way):
// said once before the first image, not once for each. error is 0 when it
// is there, when --mkdir makes it, or when asking failed otherwise (each
// image then says why it is not written).
struct MissingDir {
    std::string dir;
    int error = 0;  // ENOENT or ENOTDIR
};
MissingDir missing_output_dir(const std::string& output_prefix, bool make_dirs);

// make's rule, as -u decides: the output at target is a regular file
// modified after the input.
bool output_is_newer(const std::string& input, const std::string& target);

// A name this long or longer is longer than any path the system opens.
bool too_long_to_open(const std::string& name);

// What --part deals a name by: its output's lexical form, as the system
// tells names apart (platform::compared_form: on Windows, case and trailing
// dots and blanks aside), so that every spelling of one output goes to one
// part; a name too long to open (output left empty) gets its own key, by
// the name's hash, as it is written nowhere.
std::string part_key(const std::string& name, const std::string& output);

// --flat's outputs, where different inputs share a last component all the
// time: the first name of each output claims it, whether it is then
// written, up to date or fails, and a later name of another input with the
// same output is refused. The same input named again claims it again.
// Keyed as --part deals (every spelling of one output is one key), one
// entry for each distinct output claimed.
class OutputClaims {
public:
    // Empty when name (the input entry `input`) may write output; otherwise
    // why not.
    std::string claim(const std::string& name, const std::string& output, const EntryKey& input);

private:
    struct Claim {
        std::string name;
        EntryKey input;
    };
    std::unordered_map<std::string, Claim> claimed_;
};

// --part's dealing, for the batch and for the status line's count alike:
// the i-th distinct part key, in order of first appearance, belongs to part
// i mod count, and every later name with that key goes with it.
class PartDeal {
public:
    PartDeal(unsigned index, unsigned count) : index_(index), count_(count) {}
    // Whether this part takes the next listed name (output empty when the
    // name is too long to open).
    bool takes(const std::string& name, const std::string& output);

private:
    unsigned index_;
    unsigned count_;
    std::unordered_map<std::string, std::size_t> seen_;
};

// Creates the directories that path's parent needs, as mkdir -p does
// (mode 0777 less the umask). False with errno set on failure. With sync,
// the directory that holds each new one is flushed to stable storage, so
// that the new directory survives a power loss with what goes into it;
// a flush that fails leaves the directory's path in unsynced (the first
// such) and its error in sync_error, and the creating goes on.
bool make_parent_dirs(const std::string& path, bool sync = false, std::string* unsynced = nullptr,
                      int* sync_error = nullptr);

// The directory part of a path ("." when it has none).
std::string parent_of(const std::string& path);

}  // namespace korvint
