// The command line: options before LIST, GNU style.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include <korvint/kept_tags.h>
#include <korvint/platform.h>

namespace korvint {

inline constexpr const char* kUsageLine = "usage : korvint inputfile \n";
// After the usage line of a bad command line (not after the bare one).
inline constexpr const char* kTryHelpLine = "Try 'korvint --help' for more information.\n";

struct Part {
    unsigned index = 0;  // 0 .. count - 1
    unsigned count = 1;
};

struct Options {
    bool keep_going = false;  // -k: a reader failure does not stop the run
    bool check = false;       // -n: decode only, write nothing
    bool make_dirs = false;   // --mkdir
    bool flat = false;        // --flat: outputs named by the name's last component
    bool update = false;      // -u: skip outputs newer than their input
    bool null_names = false;  // -0: names end at NUL bytes
    bool lines = false;       // --lines: one name per line
    bool sync = false;        // --sync: outputs on stable storage before they replace
    bool lenient = false;     // --lenient: libtiff reads what the strict reader refuses
    bool json = false;        // --json: one JSON object per image on stdout
    enum class Progress { automatic, never, always } progress = Progress::automatic;
    bool all_pages = false;   // --pages=all: every page of an input, not the first alone
    // --bigtiff: when an output is written as a BigTIFF.
    enum class BigTiff { never, automatic, always } bigtiff = BigTiff::never;
    // --scale: the outputs' values as read, or mapped to the full 16-bit range.
    enum class Scale { none, bits } scale = Scale::none;
    TagGroups keep_tags = 0;  // --keep-tags: the groups of fields each output keeps
    unsigned jobs = 1;        // -j
    std::optional<Part> part;
    // Outputs are output_prefix + name: "./hex/" (.\hex\ on Windows)
    // unless -o gives a directory.
    std::string output_prefix = platform::join(platform::join(".", "hex"), "");
    std::optional<std::string> failed_file;
    std::string list;  // "-" is standard input
    // The arguments after LIST, as given: not read, but said to be ignored.
    std::vector<std::string> after_list;
    // --images: the names themselves, given after the options instead of LIST.
    bool images = false;
    std::vector<std::string> image_names;
    // --watch: the arguments after the options are folders, watched until
    // a stop is asked for; -k and -u are implied.
    bool watch = false;
    std::vector<std::string> watch_dirs;
    std::string watch_glob;  // --watch-glob; empty: names ending .tif or .tiff, any case
    bool recursive = false;  // --recursive: subfolders too
    // --poll: the folders are listed again every poll_ms instead of the
    // system's events; without it, events where the system has them. Either
    // way a file is taken once its size and time are unchanged over
    // poll_ms (half a second without --poll).
    bool poll = false;
    unsigned poll_ms = 1000;
};

struct ParsedCommandLine {
    enum class Action { run, help, version, usage_error } action = Action::run;
    Options options;
    // For usage_error: the one line naming the problem, without a line end
    // (empty when only the usage line is due: no LIST at all).
    std::string problem;
};

// Every option, defined once: getopt_long's tables and --help's text are
// made of it, and a test holds the manual page and the bash completion to it.
struct OptionDef {
    enum class Id {
        images, null, lines, lenient, pages,
        output_dir, flat, mkdir, update, sync, bigtiff, scale, keep_tags,
        keep_going, check, jobs, part,
        watch, watch_glob, recursive, poll,
        failed, json, progress, help, version,
    } id;
    const char* name;          // the long name, without "--"
    char short_name;           // its letter, or '\0' when it has none
    const char* value;         // the value's placeholder ("N", "DIR"): it requires one; nullptr: it takes none
    const char* choices;       // the fixed values, separated by blanks ("auto never always"), or nullptr
    const char* group;         // its heading in --help
    const char* help;          // --help's text: lines separated by '\n', the first beside the option
};

// In --help's order, group by group.
std::span<const OptionDef> option_table();

ParsedCommandLine parse_command_line(int argc, char** argv);

// What --help prints after the usage line.
const char* help_text();

}  // namespace korvint
