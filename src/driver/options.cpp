/*
 * Turns the command line into Options, or into a request for help, the version or a usage error.
 * One table, kOptions, feeds getopt_long's tables, the lookup of a returned code and the help
 * text, so these cannot disagree about names and letters. parse_command_line first takes the
 * options one by one, checking each value by itself, then checks which options go together and
 * reads the remaining arguments as folders, images or a list. The small parsers return an empty
 * optional for bad text, and the caller words the message. getopt_long keeps its position in
 * globals, so one parse must end before another begins.
 */
#include "options.h"

#include <getopt.h>

#include <algorithm>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include <korvint/platform.h>

namespace korvint {

namespace {

using Id = OptionDef::Id;

// A null value name means that the option takes no argument. Rows of one group must stay together,
// because the help prints a heading whenever the group changes. A new row also needs its case in
// parse_command_line, or the option is accepted without effect.
constexpr OptionDef kOptions[] = {
    {Id::images, "images", '\0', nullptr, nullptr, "Input", "the arguments after the options are images, not a list"},
    {Id::null, "null", '0', nullptr, nullptr, "Input", "names in LIST end at NUL bytes (find -print0)"},
    {Id::lines, "lines", '\0', nullptr, nullptr, "Input", "one name per line in LIST (LF or CR LF), blanks kept"},
    {Id::lenient, "lenient", '\0', nullptr, nullptr, "Input", "read images outside the strict subset through libtiff"},
    {Id::pages, "pages", '\0', "WHICH", "first all", "Input",
     "the pages of a file to convert: first (the default) or\n"
     "all, every page into one output of as many pages"},
    {Id::output_dir, "output-dir", 'o', "DIR", nullptr, "Output", "write DIR/<name> instead of ./hex/<name>"},
    {Id::flat, "flat", '\0', nullptr, nullptr, "Output",
     "write DIR/<last component of the name>, whatever\n"
     "directories the name holds"},
    {Id::mkdir, "mkdir", '\0', nullptr, nullptr, "Output", "create the output directory and subdirectories as needed"},
    {Id::update, "update", 'u', nullptr, nullptr, "Output", "skip a name whose output is newer than its input"},
    {Id::sync, "sync", '\0', nullptr, nullptr, "Output",
     "put every output on stable storage before it replaces\n"
     "the older file"},
    {Id::bigtiff, "bigtiff", '\0', "WHEN", "never auto always", "Output",
     "write outputs as BigTIFF: never (the default; an output\n"
     "past 4 GiB is not written), auto (when a classic TIFF\n"
     "cannot hold it) or always"},
    {Id::scale, "scale", '\0', "HOW", "none bits", "Output",
     "the output's values: none (the default; as read) or bits\n"
     "(a B-bit value v becomes v * 65535 / (2^B - 1), rounded:\n"
     "the full 16-bit range; 0-bit images stay 0)"},
    {Id::keep_tags, "keep-tags", '\0', "GROUP[,GROUP...]", kTagGroupNames, "Output",
     "copy these fields of each input to its output:\n"
     "resolution, time, source, geo, or all of them"},
    {Id::keep_going, "keep-going", 'k', nullptr, nullptr, "Batch",
     "go on after an image that cannot be read; print a summary"},
    {Id::check, "check", 'n', nullptr, nullptr, "Batch", "decode every image and write nothing; say what each holds"},
    {Id::jobs, "jobs", 'j', "N", nullptr, "Batch", "convert N images at a time (default: the CPUs available)"},
    {Id::part, "part", '\0', "K/N", nullptr, "Batch", "convert only part K (0 to N-1) of N parts of the list"},
    {Id::watch, "watch", '\0', nullptr, nullptr, "Watch",
     "the arguments after the options are folders: convert\n"
     "what is not up to date, then every TIFF that appears\n"
     "or changes, until interrupted (-k and -u implied)"},
    {Id::watch_glob, "watch-glob", '\0', "PATTERN", nullptr, "Watch",
     "--watch takes names matching PATTERN (*, ?, [...])\n"
     "instead of those ending .tif or .tiff, any case"},
    {Id::recursive, "recursive", '\0', nullptr, nullptr, "Watch", "--watch takes subfolders too"},
    {Id::poll, "poll", '\0', "SECONDS", nullptr, "Watch",
     "--watch lists the folders every SECONDS (0.1 to 3600)\n"
     "instead of taking the system's events (network shares);\n"
     "a file is taken once unchanged over SECONDS"},
    {Id::failed, "failed", '\0', "FILE", nullptr, "Reports",
     "write the names that failed to FILE, one per line; FILE\n"
     "is replaced when the run ends (it may be LIST itself; a\n"
     "watch appends to it as they fail)"},
    {Id::json, "json", '\0', nullptr, nullptr, "Reports",
     "one JSON object per image on stdout (JSON Lines), then\n"
     "a summary object, instead of the progress lines"},
    {Id::progress, "progress", '\0', "WHEN", "auto never always", "Reports",
     "a live status line on stderr: auto (when stderr is a\n"
     "terminal, the default), never or always"},
    {Id::help, "help", 'h', nullptr, nullptr, "Reports", "show this help"},
    {Id::version, "version", '\0', nullptr, nullptr, "Reports", "show the version"},
};

// getopt_long's code for an option: its letter, or past any character for
// one without.
int code_of(const OptionDef& option) {
    // Letters give codes up to 255 and the other options 256 plus their row, so the two cannot
    // collide: --images, in row 0, is 256 and --lines, in row 2, is 258. The reference must be to
    // an element of kOptions itself, not to a copy, because the row comes from its address.
    return option.short_name != '\0' ? static_cast<unsigned char>(option.short_name)
                                    : 256 + static_cast<int>(&option - kOptions);
}

// The inverse of code_of. Null also covers getopt_long's '?' for a rejected argument, as no option
// has that letter.
const OptionDef* option_of(int code) {
    for (const OptionDef& option : kOptions)
        if (code_of(option) == code) return &option;
    return nullptr;
}

// Both halves are made from kOptions and handed to getopt_long together.
struct GetoptTables {
    std::vector<option> long_options;  // ends with the all-zero row
    std::string short_options;
};

const GetoptTables& getopt_tables() {
    // Built at the first call and kept, so the pointers given to getopt_long stay good for the
    // whole run.
    static const GetoptTables tables = [] {
        GetoptTables t;
        // '+': stop at the first non-option (LIST), so that arguments after it
        // are left alone; ':' first: a missing value is reported as ':', not '?'.
        t.short_options = "+:";
        for (const OptionDef& option : kOptions) {
            const bool takes_value = option.value != nullptr;
            // With a null flag pointer getopt_long returns the last field, the code that option_of
            // looks up, for the long form as for the letter.
            t.long_options.push_back({option.name, takes_value ? required_argument : no_argument, nullptr, code_of(option)});
            if (option.short_name == '\0') continue;
            t.short_options += option.short_name;
            // A ':' after a letter says that it takes a value; with the rows above the string
            // becomes "+:0o:uknj:h".
            if (takes_value) t.short_options += ':';
        }
        // The row of zeros ends the array, for getopt_long and for the loop in describe_rejected.
        t.long_options.push_back({nullptr, 0, nullptr, 0});
        return t;
    }();
    return tables;
}

// Limits both the value of --jobs and the default taken from the CPUs. The message for a bad
// --jobs spells the number out and has to change with it.
constexpr unsigned kMaxJobs = 1024;

// A decimal number from lo to hi, nothing else around it.
std::optional<unsigned long> parse_number(std::string_view text, unsigned long lo, unsigned long hi) {
    // The bounds lo and hi are included. Empty text, signs, blanks and more than ten characters
    // give nothing; leading zeros are accepted, so "08" is 8.
    if (text.empty() || text.size() > 10) return std::nullopt;
    unsigned long value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned long>(c - '0');
    }
    if (value < lo || value > hi) return std::nullopt;
    return value;
}

std::optional<Part> parse_part(std::string_view text) {
    std::size_t slash = text.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    // The count is read first because it limits the index. It is at least 1, so *count - 1 cannot
    // wrap below zero. "0/4" and "3/4" are accepted, "4/4" is not, and "1/2/3" fails because "2/3"
    // is not a number.
    auto count = parse_number(text.substr(slash + 1), 1, 1000000);
    if (!count) return std::nullopt;
    auto index = parse_number(text.substr(0, slash), 0, *count - 1);
    if (!index) return std::nullopt;
    return Part{static_cast<unsigned>(*index), static_cast<unsigned>(*count)};
}

// One directory, with exactly one separator between it and the names below it.
std::string output_prefix(std::string_view dir) {
    while (dir.size() > 1 && platform::is_separator(dir.back())) dir.remove_suffix(1);
    std::string prefix(dir);
    // A directory that is only a separator, the root, already ends as needed; a second one is not
    // added. "out" and "out//" both become "out" plus one separator.
    if (!(prefix.size() == 1 && platform::is_separator(prefix[0]))) prefix += platform::kPathSeparator;
    return prefix;
}

// getopt_long has rejected argv[optind - 1]; say why in GNU's words.
std::string describe_rejected(const char* arg, int optopt_value, bool missing_value) {
    // getopt_long tells that a long option was rejected but not in what way, so the lookup is
    // repeated here on the argument's text. Short options are described from the letter in optopt.
    std::string_view text = arg;
    if (text.size() > 2 && text.substr(0, 2) == "--") {
        // The name ends before any '=', so "--json=x" is looked up as "json".
        std::string_view name = text.substr(2, text.find('=') == std::string_view::npos ? std::string_view::npos
                                                                                            : text.find('=') - 2);
        // Long names may be shortened as long as they stay unique, so every name that begins with
        // the given text is collected. An exact match replaces the others and ends the search:
        // "watch" is complete although "watch-glob" starts with it, while "keep" fits both
        // keep-tags and keep-going and is ambiguous.
        std::vector<const option*> matches;
        for (const option* o = getopt_tables().long_options.data(); o->name != nullptr; ++o) {
            std::string_view candidate = o->name;
            if (candidate == name) {
                matches.assign(1, o);
                break;
            }
            if (candidate.substr(0, name.size()) == name) matches.push_back(o);
        }
        if (matches.empty()) return "unrecognized option '--" + std::string(name) + "'";
        if (matches.size() > 1) return "option '--" + std::string(name) + "' is ambiguous";
        std::string full = std::string("--") + matches[0]->name;
        // With a single match the name was fine, so the value was the trouble: one given to an
        // option that takes none, or one missing where it is required.
        if (matches[0]->has_arg == no_argument) return "option '" + full + "' doesn't allow an argument";
        return "option '" + full + "' requires an argument";
    }
    char c = static_cast<char>(optopt_value);
    if (missing_value) return std::string("option requires an argument -- '") + c + "'";
    return std::string("invalid option -- '") + c + "'";
}

// Seconds from 0.1 to 3600, with at most three decimals, as milliseconds.
std::optional<unsigned> parse_seconds(std::string_view text) {
    // Without a dot, find gives npos and whole is the entire text. A dot with nothing after it, as
    // in "5.", is refused, but ".5" is taken as 0.5. Empty text ends in parse_number, which
    // refuses it.
    const std::size_t dot = text.find('.');
    const std::string_view whole = text.substr(0, dot);
    std::string_view fraction = dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
    if (dot != std::string_view::npos && fraction.empty()) return std::nullopt;
    if (fraction.size() > 3) return std::nullopt;
    const auto seconds = whole.empty() && !fraction.empty() ? std::optional<unsigned long>(0) : parse_number(whole, 0, 3600);
    if (!seconds) return std::nullopt;
    unsigned long ms = *seconds * 1000;
    if (!fraction.empty()) {
        const auto digits = parse_number(fraction, 0, 999);
        if (!digits) return std::nullopt;
        // The digits after the dot are scaled to thousandths by how many were written, so leading
        // zeros count: "5" becomes 500, "05" becomes 50 and "005" stays 5. "2.5" is thus 2000 +
        // 500 = 2500 ms.
        unsigned long scaled = *digits;
        for (std::size_t i = fraction.size(); i < 3; ++i) scaled *= 10;
        ms += scaled;
    }
    // Checked again on the sum, because the parts pass by themselves: "3600.5" has a valid whole
    // part but makes 3600500 ms, and "0.05" makes only 50.
    if (ms < 100 || ms > 3600000) return std::nullopt;
    return static_cast<unsigned>(ms);
}

// For example: invalid value for --poll: '0' (seconds from 0.1 to 3600).
std::string bad_value(const char* option_name, const char* value, const char* expected) {
    return std::string("invalid value for ") + option_name + ": '" + value + "' (" + expected + ")";
}

}  // namespace

// Stops at the first problem. An option given twice keeps its last value, and the checks between
// options wait until all have been read, so the order of the options does not matter to them.
ParsedCommandLine parse_command_line(int argc, char** argv) {
    ParsedCommandLine result;
    Options& o = result.options;
    auto fail = [&](std::string problem) {
        result.action = ParsedCommandLine::Action::usage_error;
        result.problem = std::move(problem);
        return result;
    };

    // Remembers an explicit --jobs, so that the number of CPUs does not replace it at the end.
    bool jobs_given = false;
    // Keeps getopt_long from printing messages of its own; describe_rejected words them and the
    // caller prints them.
    opterr = 0;
    optind = 0;  // a full reset: the parser may be run more than once
    const GetoptTables& tables = getopt_tables();
    int c;
    while ((c = getopt_long(argc, argv, tables.short_options.c_str(), tables.long_options.data(), nullptr)) != -1) {
        if (c == ':') return fail(describe_rejected(argv[optind - 1], optopt, true));
        const OptionDef* option = option_of(c);
        if (option == nullptr) return fail(describe_rejected(argv[optind - 1], optopt, false));
        switch (option->id) {
            // Help and version return at once: whatever follows them is not looked at, and neither
            // are conflicts among the options before them.
            case Id::help: result.action = ParsedCommandLine::Action::help; return result;
            case Id::version: result.action = ParsedCommandLine::Action::version; return result;
            case Id::keep_going: o.keep_going = true; break;
            case Id::check: o.check = true; break;
            case Id::update: o.update = true; break;
            case Id::null: o.null_names = true; break;
            case Id::lines: o.lines = true; break;
            case Id::mkdir: o.make_dirs = true; break;
            case Id::flat: o.flat = true; break;
            case Id::sync: o.sync = true; break;
            case Id::lenient: o.lenient = true; break;
            case Id::images: o.images = true; break;
            case Id::json: o.json = true; break;
            case Id::progress: {
                // optarg is set here, since the table marks this option as requiring a value.
                // Values are compared whole: unlike option names they cannot be shortened.
                std::string_view v = optarg;
                if (v == "auto") o.progress = Options::Progress::automatic;
                else if (v == "never") o.progress = Options::Progress::never;
                else if (v == "always") o.progress = Options::Progress::always;
                else return fail(bad_value("--progress", optarg, "auto, never or always"));
                break;
            }
            case Id::pages: {
                std::string_view v = optarg;
                if (v == "first") o.all_pages = false;
                else if (v == "all") o.all_pages = true;
                else return fail(bad_value("--pages", optarg, "first or all"));
                break;
            }
            case Id::bigtiff: {
                std::string_view v = optarg;
                if (v == "never") o.bigtiff = Options::BigTiff::never;
                else if (v == "auto") o.bigtiff = Options::BigTiff::automatic;
                else if (v == "always") o.bigtiff = Options::BigTiff::always;
                else return fail(bad_value("--bigtiff", optarg, "never, auto or always"));
                break;
            }
            case Id::scale: {
                std::string_view v = optarg;
                if (v == "none") o.scale = Options::Scale::none;
                else if (v == "bits") o.scale = Options::Scale::bits;
                else return fail(bad_value("--scale", optarg, "none or bits"));
                break;
            }
            case Id::keep_tags: {
                const std::optional<TagGroups> groups = parse_tag_groups(optarg);
                if (!groups) return fail(bad_value("--keep-tags", optarg, "a comma-separated list of resolution, time, source, geo, all"));
                // Replaces the groups of an earlier --keep-tags instead of adding to them; several
                // groups go into one value, separated by commas.
                o.keep_tags = *groups;
                break;
            }
            case Id::output_dir:
                // Without this test an empty DIR would turn into a lone separator in
                // output_prefix, which on POSIX systems is the root directory.
                if (*optarg == '\0') return fail(bad_value("--output-dir", optarg, "a directory"));
                o.output_prefix = output_prefix(optarg);
                break;
            case Id::failed:
                if (*optarg == '\0') return fail(bad_value("--failed", optarg, "a file name"));
                o.failed_file = optarg;
                break;
            case Id::jobs: {
                auto n = parse_number(optarg, 1, kMaxJobs);
                if (!n) return fail(bad_value("--jobs", optarg, "a number from 1 to 1024"));
                o.jobs = static_cast<unsigned>(*n);
                jobs_given = true;
                break;
            }
            case Id::watch: o.watch = true; break;
            case Id::recursive: o.recursive = true; break;
            case Id::watch_glob:
                // An empty pattern has to be refused because the check further down takes an empty
                // watch_glob to mean that the option was not given.
                if (*optarg == '\0') return fail(bad_value("--watch-glob", optarg, "a pattern"));
                o.watch_glob = optarg;
                break;
            case Id::poll: {
                auto ms = parse_seconds(optarg);
                if (!ms) return fail(bad_value("--poll", optarg, "seconds from 0.1 to 3600"));
                // The flag records that --poll was given, apart from its interval, so that its use
                // without --watch can be reported.
                o.poll = true;
                o.poll_ms = *ms;
                break;
            }
            case Id::part: {
                auto part = parse_part(optarg);
                if (!part) return fail(bad_value("--part", optarg, "K/N with 0 <= K < N"));
                o.part = *part;
                break;
            }
        }
    }
    // Each says where a name ends; which one was meant cannot be guessed.
    if (o.lines && o.null_names) return fail("--lines and -0 (--null) cannot be used together");
    if (o.watch) {
        // A watch takes folders, and runs until stopped: nothing that
        // decides which names of a list it takes, or only checks them.
        if (o.check) return fail("--watch and --check cannot be used together");
        if (o.images) return fail("--watch and --images cannot be used together");
        if (o.part) return fail("--watch and --part cannot be used together");
        if (o.null_names || o.lines) return fail("--watch takes folders, not a list: -0 and --lines do not apply");
        // Parsing stopped at the first argument that is not an option, so optind is where the
        // folders, images or list begin.
        if (optind >= argc) return fail("--watch: no folders given");
        for (int i = optind; i < argc; ++i) {
            const platform::FileStatus st = platform::status_of(argv[i]);
            // Only something known not to be a folder is refused. A path whose status cannot be
            // read, such as a missing one, passes and is left to the watch.
            if (st.error == 0 && st.kind != platform::FileKind::directory)
                return fail(std::string("--watch takes folders, not a list or images: '") + argv[i] + "' is not a folder");
            o.watch_dirs.emplace_back(argv[i]);
        }
        // Set after the loop, so these hold whether or not -k and -u were given.
        o.keep_going = true;
        o.update = true;
    } else if (!o.watch_glob.empty() || o.recursive || o.poll) {
        // Reached without --watch. If several of the three were given, only the first in this
        // order is named.
        return fail(std::string(!o.watch_glob.empty() ? "--watch-glob" : o.recursive ? "--recursive" : "--poll") +
                    " applies only with --watch");
    } else if (o.images) {
        if (optind >= argc) return fail("--images: no image names given");
        // Windows' shells leave wildcards to the program; a pattern that
        // matches nothing stays, to be reported as the name not found.
        for (int i = optind; i < argc; ++i) {
            std::vector<std::string> matches = platform::expand_wildcards(argv[i]);
            if (matches.empty())
                o.image_names.emplace_back(argv[i]);
            else
                o.image_names.insert(o.image_names.end(), std::make_move_iterator(matches.begin()),
                                     std::make_move_iterator(matches.end()));
        }
    } else {
        // The empty problem makes main print the usage line alone, without an error line or the
        // hint to try the help.
        if (optind >= argc) return fail("");
        o.list = argv[optind];
        // Empty when LIST is the last argument. Otherwise main warns that these are ignored and
        // goes on.
        o.after_list.assign(argv + optind + 1, argv + argc);
    }
    // JSON Lines hold objects only: a bare name among them would break
    // every reader of the report.
    if (o.json && o.failed_file && platform::names_stream(o.failed_file->c_str(), stdout))
        return fail(bad_value("--failed", o.failed_file->c_str(), "the run's standard output carries --json's report"));
    // Only without --jobs is the CPU budget asked for, and it is held to the same limit as a given
    // number.
    if (!jobs_given) o.jobs = std::min(platform::cpu_budget(), kMaxJobs);
    return result;
}

// The span refers to the constant table and stays valid for the whole run.
std::span<const OptionDef> option_table() { return kOptions; }

// Put together at the first call and kept in a static string, so the returned pointer stays valid
// and must not be freed.
const char* help_text() {
    static const std::string text = [] {
        // The option's column is 24 wide: "  -o, --output-dir=DIR  write ...".
        constexpr std::size_t kHelpColumn = 24;
        // Begins with "or:" lines because main prints kUsageLine just before it.
        std::string t =
            "   or: korvint [OPTION]... --images IMAGE...\n"
            "   or: korvint [OPTION]... --watch DIR...\n"
            "\n"
            "Converts every grayscale TIFF image named in the list file (whitespace-separated\n"
            "names) to an uncompressed little-endian 16-bit TIFF at ./hex/<name>, keeping the\n"
            "sample values. The directory ./hex must exist. The first bad image stops the run.\n"
            "LIST - reads the names from standard input. Options come before LIST:\n";
        // Starts empty, so the first row already differs and gets its heading.
        std::string_view group;
        for (const OptionDef& option : kOptions) {
            if (option.group != group) {
                group = option.group;
                t.append("\n").append(group).append(":\n");
            }
            // Six blanks, the width of "  -o, ", so that long names line up with or without a
            // letter.
            std::string line = "      ";
            if (option.short_name != '\0') line.assign("  -").append(1, option.short_name).append(", ");
            line.append("--").append(option.name);
            if (option.value != nullptr) line.append("=").append(option.value);
            // At least two blanks follow the option. "  -o, --output-dir=DIR" has 22 characters
            // and gets two, reaching column 24. The entry for --keep-tags is already longer, so
            // its help starts further right. The comparison also keeps the unsigned subtraction
            // from wrapping.
            line.append(line.size() + 2 > kHelpColumn ? 2 : kHelpColumn - line.size(), ' ');
            // One round for each line of the help text. The option stands before the first line,
            // and blanks of the same column width replace it before the later ones.
            for (std::string_view help = option.help;;) {
                const std::size_t end = help.find('\n');
                t.append(line).append(help.substr(0, end)).append("\n");
                if (end == std::string_view::npos) break;
                help.remove_prefix(end + 1);
                line.assign(kHelpColumn, ' ');
            }
        }
        // The paths as this system writes them: .\hex\<name> on Windows.
        const auto native = [&t](std::string_view posix, const std::string& here) {
            // The search goes on behind the inserted text. Where the system's own form equals the
            // POSIX one, looking again from the same place would find it forever.
            for (std::size_t at = t.find(posix); at != std::string::npos; at = t.find(posix, at + here.size()))
                t.replace(at, posix.size(), here);
        };
        // The longer path goes first. If "./hex" were replaced before it, "./hex/<name>" would no
        // longer be found on Windows and would keep its forward slash before the name.
        native("./hex/<name>", platform::join(platform::join(".", "hex"), "<name>"));
        native("./hex", platform::join(".", "hex"));
        native("DIR/<name>", platform::join("DIR", "<name>"));
        return t;
    }();
    return text.c_str();
}

}  // namespace korvint
