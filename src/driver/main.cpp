// korvint [OPTION]... LIST: converts every TIFF image named in LIST to
// ./hex/<name> (or DIR/<name>); with --watch, the images that arrive in
// folders.
#include <cerrno>
#include <cstdio>
#include <new>
#include <string>

#include <korvint/platform.h>
#include <korvint/tiff16_writer.h>

#include "batch.h"
#include "json_report.h"
#include "name_list.h"
#include "options.h"
#include "progress.h"
#include "shown_name.h"
#include "watch.h"

namespace {

// A name as the stream shows it (escaped on a terminal), for the lines
// written before the reporter takes over.
std::string shown(const std::string& name, std::FILE* stream) {
    return std::string(korvint::shown_name(name, korvint::platform::is_terminal(stream)));
}

// `korvint *.tif` on a system that leaves wildcards to the program
// (Windows): no file has that name, but the pattern matches a TIFF image.
bool pattern_of_tiff_images(const std::string& argument) {
    for (const std::string& name : korvint::platform::expand_wildcards(argument)) {
        korvint::NameList probe;
        if (probe.open(name, korvint::NameList::Split::blanks) && probe.starts_like_tiff()) return true;
    }
    return false;
}

// One stderr line written before the reporter takes over, whole (a report
// section), a reader gone from stderr ending the run as for any filter.
void early_line(const std::string& line) {
    korvint::platform::ReportSection section;
    if (std::fputs(line.c_str(), stderr) == EOF && errno == EPIPE) korvint::platform::end_if_pipe_signal();
}

// The image given as the list: one line, status 1.
int image_as_list(const std::string& list) {
    early_line("korvint: " + shown(list, stderr) +
               ": is a TIFF image, not a list of names (to convert images named on the command line, use --images)\n");
    return 1;
}

int run(int argc, char** argv) {
    // Before anything is opened: a closed stdout must not become the
    // --failed file, nor a closed stdin the list.
    korvint::platform::fill_closed_standard_streams();
    using korvint::ParsedCommandLine;
    ParsedCommandLine command = korvint::parse_command_line(argc, argv);
    switch (command.action) {
        case ParsedCommandLine::Action::usage_error:
            // The problem quotes the argument, which may be a name.
            if (!command.problem.empty())
                std::fprintf(stderr, "korvint: %s\n", shown(command.problem, stderr).c_str());
            std::fputs(korvint::kUsageLine, stderr);
            if (!command.problem.empty()) std::fputs(korvint::kTryHelpLine, stderr);
            return 1;
        case ParsedCommandLine::Action::help:
            std::fputs(korvint::kUsageLine, stdout);
            std::fputs(korvint::help_text(), stdout);
            return std::fflush(stdout) == 0 ? 0 : 1;
        case ParsedCommandLine::Action::version:
            std::printf("korvint %s\n", KORVINT_VERSION);
            return std::fflush(stdout) == 0 ? 0 : 1;
        case ParsedCommandLine::Action::run: break;
    }
    const korvint::Options& options = command.options;

    korvint::platform::prepare_process();
    korvint::platform::install_cleanup(korvint::clear_status_line_for_signal);

    try {
        if (options.watch) {
            korvint::platform::take_stop_requests();
            return korvint::run_watch(options, stdout, stderr);
        }
        korvint::NameList list;
        if (options.images) {
            list.use_names(options.image_names);
        } else if (!list.open(options.list, korvint::NameList::split_of(options.null_names, options.lines))) {
            if (pattern_of_tiff_images(options.list)) return image_as_list(options.list);
            constexpr int kCannotOpen = -10;
            korvint::platform::ReportSection section;  // the line whole, as every line
            if (!options.json) {
                std::printf("cannot open %s \n", shown(options.list, stdout).c_str());
                if (std::fflush(stdout) != 0 && errno == EPIPE) korvint::platform::end_if_pipe_signal();
                return kCannotOpen;
            }
            // Stdout holds JSON Lines: the object goes there, the line to a
            // person on stderr, first, so that a reader gone from stdout
            // does not take it away.
            early_line("cannot open " + shown(options.list, stderr) + " \n");
            const std::string object =
                korvint::json_list_error("cannot open", options.list, korvint::platform::error_text(list.error()),
                                         kCannotOpen & 0xFF) +
                "\n";
            std::fwrite(object.data(), 1, object.size(), stdout);
            if (std::fflush(stdout) != 0 && errno == EPIPE) korvint::platform::end_if_pipe_signal();
            return kCannotOpen;
        } else if (list.starts_like_tiff()) {
            // Most likely `korvint *.tif`: its names would be the image's bytes.
            return image_as_list(options.list);
        }
        if (!options.after_list.empty()) {
            // Converted as without them, but not in silence: `korvint LIST -k`
            // and `korvint a.lst b.lst` would otherwise seem to be obeyed.
            std::string ignored;
            for (const std::string& arg : options.after_list) ignored.append(ignored.empty() ? "" : " ").append(arg);
            early_line("korvint: ignoring arguments after LIST: " + shown(ignored, stderr) +
                       " (options go before LIST; several lists: cat them, or use --images)\n");
        }
        return korvint::run_batch(options, list, stdout, stderr);
    } catch (const std::bad_alloc&) {
        korvint::platform::ReportSection section;
        if (std::fputs("memory allocation error.\n", stderr) == EOF && errno == EPIPE) korvint::platform::end_if_pipe_signal();
        return 1;
    }
}

}  // namespace

int main(int argc, char** argv) { return korvint::platform::end_process(run(argc, argv)); }
