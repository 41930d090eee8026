#include "options.h"

#include <getopt.h>

#include <algorithm>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include <korvint/platform.h>

namespace korvint {

namespace {

// Long options without a short form get codes above any character.
enum LongOnly : int {
    kMkdir = 256,
    kFailed,
    kSync,
    kLenient,
    kPart,
    kVersion,
    kImages,
    kJson,
    kProgress,
};

constexpr option kLongOptions[] = {
    {"keep-going", no_argument, nullptr, 'k'},
    {"check", no_argument, nullptr, 'n'},
    {"output-dir", required_argument, nullptr, 'o'},
    {"mkdir", no_argument, nullptr, kMkdir},
    {"failed", required_argument, nullptr, kFailed},
    {"update", no_argument, nullptr, 'u'},
    {"null", no_argument, nullptr, '0'},
    {"sync", no_argument, nullptr, kSync},
    {"jobs", required_argument, nullptr, 'j'},
    {"lenient", no_argument, nullptr, kLenient},
    {"part", required_argument, nullptr, kPart},
    {"images", no_argument, nullptr, kImages},
    {"json", no_argument, nullptr, kJson},
    {"progress", required_argument, nullptr, kProgress},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, kVersion},
    {nullptr, 0, nullptr, 0},
};

// '+': stop at the first non-option (LIST), so that arguments after it are
// left alone; ':' first: a missing value is reported as ':', not '?'.
constexpr const char* kShortOptions = "+:hkno:u0j:";

constexpr unsigned kMaxJobs = 1024;

// A decimal number from lo to hi, nothing else around it.
std::optional<unsigned long> parse_number(std::string_view text, unsigned long lo, unsigned long hi) {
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
    if (!(prefix.size() == 1 && platform::is_separator(prefix[0]))) prefix += platform::kPathSeparator;
    return prefix;
}

// getopt_long has rejected argv[optind - 1]; say why in GNU's words.
std::string describe_rejected(const char* arg, int optopt_value, bool missing_value) {
    std::string_view text = arg;
    if (text.size() > 2 && text.substr(0, 2) == "--") {
        std::string_view name = text.substr(2, text.find('=') == std::string_view::npos ? std::string_view::npos
                                                                                            : text.find('=') - 2);
        std::vector<const option*> matches;
        for (const option* o = kLongOptions; o->name != nullptr; ++o) {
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
        if (matches[0]->has_arg == no_argument) return "option '" + full + "' doesn't allow an argument";
        return "option '" + full + "' requires an argument";
    }
    char c = static_cast<char>(optopt_value);
    if (missing_value) return std::string("option requires an argument -- '") + c + "'";
    return std::string("invalid option -- '") + c + "'";
}

std::string bad_value(const char* option_name, const char* value, const char* expected) {
    return std::string("invalid value for ") + option_name + ": '" + value + "' (" + expected + ")";
}

}  // namespace

ParsedCommandLine parse_command_line(int argc, char** argv) {
    ParsedCommandLine result;
    Options& o = result.options;
    auto fail = [&](std::string problem) {
        result.action = ParsedCommandLine::Action::usage_error;
        result.problem = std::move(problem);
        return result;
    };

    bool jobs_given = false;
    opterr = 0;
    optind = 0;  // a full reset: the parser may be run more than once
    int c;
    while ((c = getopt_long(argc, argv, kShortOptions, kLongOptions, nullptr)) != -1) {
        switch (c) {
            case 'h': result.action = ParsedCommandLine::Action::help; return result;
            case kVersion: result.action = ParsedCommandLine::Action::version; return result;
            case 'k': o.keep_going = true; break;
            case 'n': o.check = true; break;
            case 'u': o.update = true; break;
            case '0': o.null_names = true; break;
            case kMkdir: o.make_dirs = true; break;
            case kSync: o.sync = true; break;
            case kLenient: o.lenient = true; break;
            case kImages: o.images = true; break;
            case kJson: o.json = true; break;
            case kProgress: {
                std::string_view v = optarg;
                if (v == "auto") o.progress = Options::Progress::automatic;
                else if (v == "never") o.progress = Options::Progress::never;
                else if (v == "always") o.progress = Options::Progress::always;
                else return fail(bad_value("--progress", optarg, "auto, never or always"));
                break;
            }
            case 'o':
                if (*optarg == '\0') return fail(bad_value("--output-dir", optarg, "a directory"));
                o.output_prefix = output_prefix(optarg);
                break;
            case kFailed:
                if (*optarg == '\0') return fail(bad_value("--failed", optarg, "a file name"));
                o.failed_file = optarg;
                break;
            case 'j': {
                auto n = parse_number(optarg, 1, kMaxJobs);
                if (!n) return fail(bad_value("--jobs", optarg, "a number from 1 to 1024"));
                o.jobs = static_cast<unsigned>(*n);
                jobs_given = true;
                break;
            }
            case kPart: {
                auto part = parse_part(optarg);
                if (!part) return fail(bad_value("--part", optarg, "K/N with 0 <= K < N"));
                o.part = *part;
                break;
            }
            case ':': return fail(describe_rejected(argv[optind - 1], optopt, true));
            default: return fail(describe_rejected(argv[optind - 1], optopt, false));
        }
    }
    if (o.images) {
        if (optind >= argc) return fail("--images: no image names given");
        o.image_names.assign(argv + optind, argv + argc);
    } else {
        if (optind >= argc) return fail("");
        o.list = argv[optind];
    }
    // JSON Lines hold objects only: a bare name among them would break
    // every reader of the report.
    if (o.json && o.failed_file && platform::names_stream(o.failed_file->c_str(), stdout))
        return fail(bad_value("--failed", o.failed_file->c_str(), "the run's standard output carries --json's report"));
    if (!jobs_given) o.jobs = std::min(platform::cpu_budget(), kMaxJobs);
    return result;
}

const char* help_text() {
    return "   or: korvint [OPTION]... --images IMAGE...\n"
           "\n"
           "Converts every grayscale TIFF image named in the list file (whitespace-separated\n"
           "names) to an uncompressed little-endian 16-bit TIFF at ./hex/<name>, keeping the\n"
           "sample values. The directory ./hex must exist. The first bad image stops the run.\n"
           "LIST - reads the names from standard input. Options come before LIST:\n"
           "\n"
           "Input:\n"
           "      --images          the arguments after the options are images, not a list\n"
           "  -0, --null            names in LIST end at NUL bytes (find -print0)\n"
           "      --lenient         read images outside the strict subset through libtiff\n"
           "\n"
           "Output:\n"
           "  -o, --output-dir=DIR  write DIR/<name> instead of ./hex/<name>\n"
           "      --mkdir           create the output directory and subdirectories as needed\n"
           "  -u, --update          skip a name whose output is newer than its input\n"
           "      --sync            put every output on stable storage before it replaces\n"
           "                        the older file\n"
           "\n"
           "Batch:\n"
           "  -k, --keep-going      go on after an image that cannot be read; print a summary\n"
           "  -n, --check           decode every image and write nothing; say what each holds\n"
           "  -j, --jobs=N          convert N images at a time (default: the CPUs available)\n"
           "      --part=K/N        convert only part K (0 to N-1) of N parts of the list\n"
           "\n"
           "Reports:\n"
           "      --failed=FILE     write the names that failed to FILE, one per line; FILE\n"
           "                        is replaced when the run ends (it may be LIST itself)\n"
           "      --json            one JSON object per image on stdout (JSON Lines), then\n"
           "                        a summary object, instead of the progress lines\n"
           "      --progress=WHEN   a live status line on stderr: auto (when stderr is a\n"
           "                        terminal, the default), never or always\n"
           "  -h, --help            show this help\n"
           "      --version         show the version\n";
}

}  // namespace korvint
