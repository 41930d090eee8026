// The options, from the outside: what each adds to a run, and how bad ones
// are refused. Every output is read back with libtiff.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/black_box.h"
#include "support/checks.h"

namespace {

namespace fs = std::filesystem;
using namespace tiff_test;

constexpr const char* kUsage = "usage : korvint inputfile \n";
constexpr const char* kTryHelp = "Try 'korvint --help' for more information.\n";

class Options : public BlackBox {};

// ---- Refused command lines ------------------------------------------------

struct BadCommandLine {
    std::vector<std::string> args;
    std::string problem;  // the first line; empty when only the usage line is due
};

TEST_F(Options, BadCommandLinesNameTheProblemThenGiveTheUsage) {
    list("a.tif\n");
    put("a.tif", image(1, 1, 8, {1}));
    const std::vector<BadCommandLine> cases{
        {{"--bogus", "list"}, "korvint: unrecognized option '--bogus'\n"},
        {{"--bogus"}, "korvint: unrecognized option '--bogus'\n"},
        {{"-x", "list"}, "korvint: invalid option -- 'x'\n"},
        {{"-kx", "list"}, "korvint: invalid option -- 'x'\n"},
        {{"-o"}, "korvint: option requires an argument -- 'o'\n"},
        {{"--output-dir"}, "korvint: option '--output-dir' requires an argument\n"},
        {{"--failed"}, "korvint: option '--failed' requires an argument\n"},
        {{"--keep-going=yes", "list"}, "korvint: option '--keep-going' doesn't allow an argument\n"},
        {{"-j", "0", "list"}, "korvint: invalid value for --jobs: '0' (a number from 1 to 1024)\n"},
        {{"-j0", "list"}, "korvint: invalid value for --jobs: '0' (a number from 1 to 1024)\n"},
        {{"--jobs=two", "list"}, "korvint: invalid value for --jobs: 'two' (a number from 1 to 1024)\n"},
        {{"--jobs=-1", "list"}, "korvint: invalid value for --jobs: '-1' (a number from 1 to 1024)\n"},
        {{"-j", "99999999999", "list"}, "korvint: invalid value for --jobs: '99999999999' (a number from 1 to 1024)\n"},
        {{"--part", "4/4", "list"}, "korvint: invalid value for --part: '4/4' (K/N with 0 <= K < N)\n"},
        {{"--part=1", "list"}, "korvint: invalid value for --part: '1' (K/N with 0 <= K < N)\n"},
        {{"--part=0/0", "list"}, "korvint: invalid value for --part: '0/0' (K/N with 0 <= K < N)\n"},
        {{"--part=-1/2", "list"}, "korvint: invalid value for --part: '-1/2' (K/N with 0 <= K < N)\n"},
        {{"--part=1/2x", "list"}, "korvint: invalid value for --part: '1/2x' (K/N with 0 <= K < N)\n"},
        {{"-o", "", "list"}, "korvint: invalid value for --output-dir: '' (a directory)\n"},
        {{"--failed=", "list"}, "korvint: invalid value for --failed: '' (a file name)\n"},
        {{"--progress=sometimes", "list"}, "korvint: invalid value for --progress: 'sometimes' (auto, never or always)\n"},
        {{"--progress"}, "korvint: option '--progress' requires an argument\n"},
        {{"--bigtiff=yes", "list"}, "korvint: invalid value for --bigtiff: 'yes' (never, auto or always)\n"},
        {{"--bigtiff=", "list"}, "korvint: invalid value for --bigtiff: '' (never, auto or always)\n"},
        {{"--bigtiff"}, "korvint: option '--bigtiff' requires an argument\n"},
        {{"--scale=full", "list"}, "korvint: invalid value for --scale: 'full' (none or bits)\n"},
        {{"--scale=", "list"}, "korvint: invalid value for --scale: '' (none or bits)\n"},
        {{"--scale"}, "korvint: option '--scale' requires an argument\n"},
        {{"--pages=some", "list"}, "korvint: invalid value for --pages: 'some' (first or all)\n"},
        {{"--pages=", "list"}, "korvint: invalid value for --pages: '' (first or all)\n"},
        {{"--pages"}, "korvint: option '--pages' requires an argument\n"},
        {{"--lines", "-0", "list"}, "korvint: --lines and -0 (--null) cannot be used together\n"},
        {{"--null", "--lines", "list"}, "korvint: --lines and -0 (--null) cannot be used together\n"},
        {{"--images"}, "korvint: --images: no image names given\n"},
        {{"-k", "--images", "--"}, "korvint: --images: no image names given\n"},
        // Options but no LIST: as no argument at all.
        {{"-k"}, ""},
        {{"-k", "--"}, ""},
    };
    for (const BadCommandLine& c : cases) {
        const ProcessResult r = run(c.args);
        std::string label = ::testing::PrintToString(c.args);
        EXPECT_EQ(r.exit_status, 1) << label;
        EXPECT_EQ(r.out, "") << label;
        // A named problem is followed by the pointer to --help; the bare
        // usage line stands alone.
        EXPECT_EQ(r.err, c.problem + kUsage + (c.problem.empty() ? "" : kTryHelp)) << label;
    }
    EXPECT_EQ(hex_entries(), Names{});
}

constexpr const char* kIgnoredTail = " (options go before LIST; several lists: cat them, or use --images)\n";

// Arguments after LIST are not read (neither options nor other lists), and
// one line before the run says so; the run is the one without them.
TEST_F(Options, ArgumentsAfterTheListAreIgnoredAndSaidToBe) {
    put("a.tif", image(2, 1, 8, {5, 6}));
    put("bad.tif", Bytes{'n', 'o', 't', ' ', 't', 'i', 'f', 'f'});
    put("c.tif", image(1, 1, 8, {7}));
    list("a.tif\n");
    list("c.tif\n", "b.lst");
    const ProcessResult r = run({"-k", "list", "--bogus", "-j0"});
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.out, announced({"a.tif"}));
    EXPECT_EQ(r.err, std::string("korvint: ignoring arguments after LIST: --bogus -j0") + kIgnoredTail +
                         "korvint: 1 converted, 0 rejected, 0 not written\n");
    EXPECT_EQ(hex_entries(), Names{"a.tif"});

    // -k after LIST does not keep the run going, nor is b.lst read.
    list("a.tif bad.tif c.tif\n");
    fs::remove(hex("a.tif"));
    const ProcessResult stopped = run({"list", "-k", "b.lst"});
    EXPECT_EQ(stopped.exit_status, 1);
    EXPECT_EQ(stopped.out, announced({"a.tif"}));
    EXPECT_EQ(stopped.err, std::string("korvint: ignoring arguments after LIST: -k b.lst") + kIgnoredTail +
                               "bad.tif : bad magic number.\n");
    EXPECT_EQ(hex_entries(), Names{"a.tif"});

    // With --images every argument is an image: nothing is ignored.
    const ProcessResult images = run({"--images", "a.tif", "c.tif"});
    EXPECT_EQ(images.exit_status, 0);
    EXPECT_EQ(images.out, announced({"a.tif", "c.tif"}));
    EXPECT_EQ(images.err, "");
}

// --json with a list that cannot be opened: stdout still holds JSON Lines
// (one object saying so), the line goes to stderr for a person; the status
// is the same. Without --json the line stays on stdout.
TEST_F(Options, JsonListThatCannotBeOpenedIsAnObject) {
    constexpr const char* kDigest = R"PY(
import json, sys
for line in sys.stdin.buffer.read().decode("utf-8").split("\n")[:-1]:
    o = json.loads(line)
    name = o["list"].encode("latin-1" if o.get("list_bytes") else "utf-8")
    print(o["error"], repr(name), o["reason"], o["exit_status"], ",".join(sorted(o)), sep="|")
)PY";
    fs::create_directory(path("dir"));
    struct Case {
        std::string list;
        std::string digest;
        bool posix_only;  // a name that is not UTF-8
    };
    const std::vector<Case> cases{
        {"missing.lst", "cannot open|b'missing.lst'|No such file or directory|246|error,exit_status,list,reason\n", false},
        {"dir", "cannot open|b'dir'|Is a directory|246|error,exit_status,list,reason\n", false},
        {"caf\xe9 \"q\".lst",
         "cannot open|b'caf\\xe9 \"q\".lst'|No such file or directory|246|error,exit_status,list,list_bytes,reason\n",
         true},
    };
    for (const Case& c : cases) {
        if (c.posix_only && windows_binary()) continue;
        const ProcessResult r = run({"--json", "-k", c.list});
        EXPECT_EQ(r.exit_status, 246) << c.list;
        EXPECT_EQ(r.err, "cannot open " + c.list + " \n") << c.list;
        RunOptions feed;
        feed.stdin_data = r.out;
        const ProcessResult parsed = run_process({"python3", "-c", kDigest}, feed);
        EXPECT_EQ(parsed.exit_status, 0) << parsed.err << r.out;
        EXPECT_EQ(parsed.out, c.digest) << r.out;

        const ProcessResult plain = run({"-k", c.list});
        EXPECT_EQ(plain.exit_status, 246) << c.list;
        EXPECT_EQ(plain.out, "cannot open " + c.list + " \n") << c.list;
        EXPECT_EQ(plain.err, "") << c.list;
    }
    EXPECT_EQ(hex_entries(), Names{});
}

TEST_F(Options, DoubleDashEndsTheOptions) {
    put("a.tif", image(1, 1, 8, {9}));
    list("a.tif\n", "-x");
    for (const std::vector<std::string>& args : {std::vector<std::string>{"--", "-x"}, {"./-x"}, {"-j1", "--", "-x"}}) {
        const ProcessResult r = run(args);
        EXPECT_EQ(r.exit_status, 0) << r.err;
        EXPECT_EQ(r.out, announced({"a.tif"}));
    }
    const ProcessResult r = run({"-x"});
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.err, std::string("korvint: invalid option -- 'x'\n") + kUsage + kTryHelp);
}

// ---- -k, --failed ----------------------------------------------------------

// One of each: converted, rejected by the reader, not written (its output
// path is a directory), converted.
class KeepGoing : public Options {
protected:
    void SetUp() override {
        Options::SetUp();
        put("a.tif", image(2, 2, 16, sa_));
        put("bad.tif", Bytes{'n', 'o', 't', ' ', 'a', ' ', 't', 'i', 'f', 'f'});
        put("c.tif", image(1, 1, 8, {3}));
        put("d.tif", image(3, 1, 8, {4, 5, 6}));
        fs::create_directory(hex("c.tif"));
        list("a.tif bad.tif c.tif d.tif missing.tif\n");
    }
    const Samples sa_ = pattern(4, 1);
};

TEST_F(KeepGoing, ReaderAndWriteFailuresDoNotStopTheRun) {
    const ProcessResult r = run({"-k", "--failed", "failed.txt", "list"});
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.out, announced({"a.tif", "d.tif"}));
    EXPECT_EQ(r.err,
              "bad.tif : bad magic number.\n"
              "korvint: bad.tif: not a TIFF file (header 6e 6f 74 20)\n"
              "TIFFOpen: ./hex/c.tif: Cannot open.\n"
              "korvint: ./hex/c.tif: not written (Is a directory)\n"
              "missing.tif : file not found.\n"
              "korvint: missing.tif: No such file or directory\n"
              "korvint: 2 converted, 2 rejected, 1 not written\n");
    expect_output(hex("a.tif"), 2, 2, sa_);
    expect_output(hex("d.tif"), 3, 1, {4, 5, 6});
    EXPECT_EQ(read_file(path("failed.txt")), (Bytes{'b', 'a', 'd', '.', 't', 'i', 'f', '\n', 'c', '.', 't', 'i', 'f', '\n',
                                                    'm', 'i', 's', 's', 'i', 'n', 'g', '.', 't', 'i', 'f', '\n'}));
    EXPECT_EQ(hex_entries(), (Names{"a.tif", "c.tif", "d.tif"}));
}

TEST_F(KeepGoing, WithoutItTheFirstReaderFailureStops) {
    const ProcessResult r = run({"--failed=failed.txt", "list"});
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.out, announced({"a.tif"}));
    EXPECT_EQ(r.err, "bad.tif : bad magic number.\n");
    EXPECT_EQ(read_file(path("failed.txt")), (Bytes{'b', 'a', 'd', '.', 't', 'i', 'f', '\n'}));
    EXPECT_EQ(hex_entries(), (Names{"a.tif", "c.tif"}));
}

TEST_F(KeepGoing, FailedFileRepeatsTheRunOnTheFailuresOnly) {
    ASSERT_EQ(run({"-k", "--failed=failed.txt", "list"}).exit_status, 1);
    // The failures mended, the failed names make the next list.
    put("bad.tif", image(1, 1, 8, {7}));
    put("missing.tif", image(1, 1, 8, {8}));
    fs::remove(hex("c.tif"));
    const ProcessResult r = run({"-k", "--failed=failed2.txt", "failed.txt"});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.out, announced({"bad.tif", "c.tif", "missing.tif"}));
    EXPECT_EQ(r.err, "korvint: 3 converted, 0 rejected, 0 not written\n");
    EXPECT_EQ(read_file(path("failed2.txt")), Bytes{});
}

// The --failed file may be the list being read, given by name, as standard
// input, or with NUL-ended names: the whole old list is read (longer than
// one block of reading), and the new failures replace it at the end.
TEST_F(Options, FailedFileMayBeTheListItReads) {
    std::string names;
    for (int i = 0; i < 8000; ++i) names += "missing-" + std::to_string(i) + ".tif\n";
    struct Case {
        const char* label;
        std::vector<std::string> args;
        bool null_names;
    };
    for (const Case& c : {Case{"by name", {"-k", "--failed=again", "again"}, false},
                          Case{"standard input", {"-k", "--failed=again", "-"}, false},
                          Case{"NUL names", {"-0", "-k", "--failed=again", "again"}, true}}) {
        std::string text = names;
        if (c.null_names) std::replace(text.begin(), text.end(), '\n', '\0');
        list(text, "again");
        std::string command = "exec " + shell_words(korvint_command());
        for (const std::string& a : c.args) command += " " + a;
        const ProcessResult r =
            run_process({"/bin/bash", "-c", command + (c.args.back() == "-" ? " < again" : "")},
                        dir_.path());
        const std::string err = as_posix_text(r.err);
        EXPECT_EQ(r.exit_status, 1) << c.label;
        EXPECT_NE(err.find("korvint: 0 converted, 8000 rejected, 0 not written\n"), std::string::npos)
            << c.label << ": " << err.substr(err.size() > 300 ? err.size() - 300 : 0);
        const Bytes after = read_file(path("again"));
        EXPECT_TRUE(std::string(after.begin(), after.end()) == text) << c.label << ": " << after.size() << " bytes";
    }
}

// FILE that is not a regular file: a device or a pipe takes the names as
// they come; a directory is refused before anything is done. The pipe is
// reached through a link of the test's own, so that a fault here can only
// replace that link, never the machine's /dev/stdout.
TEST_F(KeepGoing, FailedFileThatIsADeviceOrADirectory) {
    // (Windows has no device that is the process's stdout.)
    if (!windows_binary()) {
        fs::create_symlink("/proc/self/fd/1", path("to-stdout"));
        const ProcessResult r = run({"-k", "--failed=to-stdout", "list"});
        EXPECT_EQ(r.exit_status, 1);
        EXPECT_EQ(r.out, "a.tif -> ./hex/a.tif \nbad.tif\nc.tif\nd.tif -> ./hex/d.tif \nmissing.tif\n");
    }
    fs::create_directory(path("dir"));
    const ProcessResult dir = run({"-k", "--failed=dir", "list"});
    EXPECT_EQ(dir.exit_status, 1);
    EXPECT_EQ(dir.out, "");
    EXPECT_EQ(dir.err, "korvint: dir: cannot create (Is a directory)\n");
}

// FILE that is the run's own stdout or stderr, redirected to a regular file
// (named as /dev/stdout, by its name, through a link, appended to): the
// failed names join the stream's other lines in order, and what the run
// wrote there is kept, not replaced by the names alone.
TEST_F(KeepGoing, FailedFileThatIsTheRunsOwnStdoutOrStderr) {
    using namespace std::string_literals;
    const std::string progress_and_names =
        "a.tif -> ./hex/a.tif \nbad.tif\nc.tif\nd.tif -> ./hex/d.tif \nmissing.tif\n";
    const std::string stderr_and_names =
        "bad.tif : bad magic number.\n"
        "korvint: bad.tif: not a TIFF file (header 6e 6f 74 20)\n"
        "bad.tif\n"
        "TIFFOpen: ./hex/c.tif: Cannot open.\n"
        "korvint: ./hex/c.tif: not written (Is a directory)\n"
        "c.tif\n"
        "missing.tif : file not found.\n"
        "korvint: missing.tif: No such file or directory\n"
        "missing.tif\n"
        "korvint: 2 converted, 2 rejected, 1 not written\n";
    struct Case {
        const char* label;
        std::vector<std::string> options;
        const char* redirect;  // to out.txt, as a shell does it
        std::string before;    // out.txt's text before the run
        std::string expected;  // out.txt's text after it
        bool posix_only;       // /dev/std*: no such name on Windows (Wine opens another file there)
    };
    fs::create_symlink("out.txt", path("link"));
    const std::vector<Case> cases{
        {"/dev/stdout", {"--failed=/dev/stdout"}, "> out.txt", "", progress_and_names, true},
        {"stdout's file by name", {"--failed=out.txt"}, "> out.txt", "", progress_and_names, false},
        {"appended to", {"--failed=out.txt"}, ">> out.txt", "earlier\n", "earlier\n" + progress_and_names, false},
        {"through a link, NUL-ended",
         {"-0", "--failed=link"},
         "> out.txt",
         "",
         "a.tif -> ./hex/a.tif \nbad.tif\0c.tif\0d.tif -> ./hex/d.tif \nmissing.tif\0"s,
         false},
        {"/dev/stderr", {"--failed=/dev/stderr"}, "2> out.txt", "", stderr_and_names, true},
        {"stderr's file by name", {"--failed=out.txt"}, "2> out.txt", "", stderr_and_names, false},
    };
    for (const Case& c : cases) {
        if (c.posix_only && windows_binary()) continue;
        list(c.before, "out.txt");
        list(c.options.front() == "-0" ? "a.tif\0bad.tif\0c.tif\0d.tif\0missing.tif\0"s
                                       : "a.tif bad.tif c.tif d.tif missing.tif\n"s);
        std::string command = "exec " + shell_words(korvint_command()) + " -k";
        for (const std::string& o : c.options) command += " " + o;
        const ProcessResult r = run_process({"/bin/bash", "-c", command + " list " + c.redirect}, dir_.path());
        EXPECT_EQ(r.exit_status, 1) << c.label << ": " << r.err;
        const Bytes after = read_file(path("out.txt"));
        EXPECT_EQ(as_posix_text(std::string(after.begin(), after.end())), c.expected) << c.label;
    }
}

// A standard descriptor closed at the start (`>&-`, `2>&-`, `<&-`) is
// taken by no file of the run: the --failed file holds the failed names
// alone, a closed stdout is a stdout that fails (as for any write error, the
// run stops at its first line), and a closed stdin is a list that cannot be
// read at all.
TEST_F(KeepGoing, ClosedStandardStreamsTakeNoFileOfTheRun) {
    KORVINT_POSIX_ONLY("closed descriptors");
    const std::string bad_and_missing =
        "bad.tif : bad magic number.\n"
        "korvint: bad.tif: not a TIFF file (header 6e 6f 74 20)\n"
        "missing.tif : file not found.\n"
        "korvint: missing.tif: No such file or directory\n";
    const std::string whole_list_err =
        "bad.tif : bad magic number.\n"
        "korvint: bad.tif: not a TIFF file (header 6e 6f 74 20)\n"
        "TIFFOpen: ./hex/c.tif: Cannot open.\n"
        "korvint: ./hex/c.tif: not written (Is a directory)\n"
        "missing.tif : file not found.\n"
        "korvint: missing.tif: No such file or directory\n"
        "korvint: 2 converted, 2 rejected, 1 not written\n";
    const std::string images = " --images bad.tif missing.tif a.tif d.tif";
    struct Case {
        const char* label;
        std::string args;  // after -k, with the redirection
        int status;
        std::string out, err;
        std::optional<std::string> failed;  // f.lst afterwards; none when not there
        Names hex;
    };
    const std::vector<Case> cases{
        {"stdout closed", "--failed=f.lst" + images + " >&-", 1, "",
         bad_and_missing + "korvint: standard output: Bad file descriptor\n"
                           "korvint: 1 converted, 2 rejected, 0 not written\n",
         "bad.tif\nmissing.tif\n", {"a.tif", "c.tif"}},
        {"stdout closed, the names meant for it", "--failed=/dev/stdout" + images + " >&-", 1, "",
         "bad.tif : bad magic number.\n"
         "korvint: bad.tif: not a TIFF file (header 6e 6f 74 20)\n"
         "korvint: standard output: Bad file descriptor\n"
         "korvint: 0 converted, 1 rejected, 0 not written\n",
         std::nullopt, {"c.tif"}},
        {"stderr closed", "--failed=f.lst" + images + " 2>&-", 1, announced({"a.tif", "d.tif"}), "",
         "bad.tif\nmissing.tif\n", {"a.tif", "c.tif", "d.tif"}},
        {"stdin closed", "--failed=f.lst list <&-", 1, announced({"a.tif", "d.tif"}), whole_list_err,
         "bad.tif\nc.tif\nmissing.tif\n", {"a.tif", "c.tif", "d.tif"}},
        {"stdin closed, LIST -", "--failed=f.lst - <&-", 246, "cannot open - \n", "", std::nullopt, {"c.tif"}},
    };
    for (const Case& c : cases) {
        fs::remove(path("f.lst"));
        for (const char* name : {"a.tif", "d.tif"}) fs::remove(hex(name));
        const ProcessResult r =
            run_process({"/bin/bash", "-c", "exec " + shell_words(korvint_command()) + " -k " + c.args}, dir_.path());
        EXPECT_EQ(r.exit_status, c.status) << c.label;
        EXPECT_EQ(r.out, c.out) << c.label;
        EXPECT_EQ(r.err, c.err) << c.label;
        if (c.failed) {
            const Bytes failed = read_file(path("f.lst"));
            EXPECT_EQ(std::string(failed.begin(), failed.end()), *c.failed) << c.label;
        } else {
            EXPECT_FALSE(fs::exists(path("f.lst"))) << c.label;
        }
        EXPECT_EQ(hex_entries(), c.hex) << c.label;
    }
}

// FILE as the shell's `>` would take it: a loop of symbolic links is
// refused before the first image and stays a link; a dangling link gets
// its target created, unless the target's directory is missing.
TEST_F(KeepGoing, FailedFileThroughLinksThatLeadNowhere) {
    KORVINT_POSIX_ONLY("symbolic link loops and dangling links as POSIX resolves them");
    fs::create_symlink("self", path("self"));
    fs::create_symlink("there/target", path("dangling"));
    fs::create_directory(path("there"));
    fs::create_symlink("nowhere/target", path("into-nothing"));
    fs::create_symlink("loop/f", path("loop"));  // a loop on the way to FILE's directory
    struct Case {
        const char* failed;
        std::string err;  // the first line, or the summary
        std::string written;  // where the names go, when they do
    };
    const std::vector<Case> cases{
        {"self", "korvint: self: cannot create (Too many levels of symbolic links)\n", ""},
        {"loop/f", "korvint: loop/f: cannot create (Too many levels of symbolic links)\n", ""},
        {"into-nothing", "korvint: into-nothing: cannot create (No such file or directory)\n", ""},
        {"dangling", "korvint: 2 converted, 2 rejected, 1 not written\n", "there/target"},
    };
    for (const Case& c : cases) {
        for (const char* name : {"a.tif", "d.tif"}) fs::remove(hex(name));
        const ProcessResult r = run({"-k", std::string("--failed=") + c.failed, "list"});
        EXPECT_EQ(r.exit_status, 1) << c.failed;
        if (c.written.empty()) {
            EXPECT_EQ(r.err, c.err) << c.failed;
            EXPECT_EQ(r.out, "") << c.failed;
            EXPECT_EQ(hex_entries(), Names{"c.tif"}) << c.failed;
        } else {
            EXPECT_EQ(r.err.substr(r.err.rfind("korvint: ")), c.err) << c.failed;
            const Bytes names = read_file(path(c.written));
            EXPECT_EQ(std::string(names.begin(), names.end()), "bad.tif\nc.tif\nmissing.tif\n") << c.failed;
        }
    }
    for (const char* link : {"self", "loop", "into-nothing", "dangling"}) EXPECT_TRUE(fs::is_symlink(path(link))) << link;
    // No temporary left beside them (the loops are not walked into).
    Names left;
    for (const fs::directory_entry& e : fs::directory_iterator(dir_.path())) left.push_back(e.path().filename());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (Names{"a.tif", "bad.tif", "c.tif", "d.tif", "dangling", "hex", "into-nothing", "list", "loop",
                           "self", "there"}));
    EXPECT_EQ(entries("there"), Names{"target"});
}

// --json's stdout carries JSON Lines: a --failed file that is that stdout
// (by name or as the file stdout goes to) is refused before anything runs,
// as a bad value; stderr takes the names without harm.
TEST_F(Options, JsonRefusesAFailedFileThatIsItsStdout) {
    put("a.tif", image(1, 1, 8, {1}));
    list("a.tif missing.tif\n");
    struct Case {
        const char* failed;
        const char* redirect;
        bool posix_only;  // /dev/std*
    };
    for (const Case& c : {Case{"/dev/stdout", "", true}, Case{"/dev/stdout", "> out.json", true},
                          Case{"out.json", "> out.json", false}}) {
        if (c.posix_only && windows_binary()) continue;
        const std::string label = std::string(c.failed) + " " + c.redirect;
        const ProcessResult r = run_process(
            {"/bin/bash", "-c",
             "exec " + shell_words(korvint_command()) + " -k --json --failed=" + c.failed + " list " + c.redirect},
            dir_.path());
        EXPECT_EQ(r.exit_status, 1) << label;
        EXPECT_EQ(r.out, "") << label;
        EXPECT_EQ(as_posix_text(r.err), std::string("korvint: invalid value for --failed: '") + c.failed +
                                             "' (the run's standard output carries --json's report)\n" + kUsage +
                                             kTryHelp)
            << label;
        if (*c.redirect != '\0') {
            EXPECT_EQ(read_file(path("out.json")), Bytes{}) << label;
        }
        EXPECT_EQ(hex_entries(), Names{}) << label;
    }
    if (windows_binary()) return;
    const ProcessResult r = run({"-k", "--json", "--failed=/dev/stderr", "list"});
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.out.substr(0, 20), "{\"name\":\"a.tif\",\"out");
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 3);
    EXPECT_EQ(r.out.find("\nmissing.tif\n"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("No such file or directory\nmissing.tif\n"), std::string::npos) << r.err;
}

TEST_F(Options, SummaryWhenNothingFails) {
    put("a.tif", image(1, 1, 8, {1}));
    list("a.tif a.tif");
    const ProcessResult r = run({"--keep-going", "list"});
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.out, announced({"a.tif", "a.tif"}));
    EXPECT_EQ(r.err, "korvint: 2 converted, 0 rejected, 0 not written\n");
}

TEST_F(Options, FailedFileThatCannotBeCreatedStopsBeforeAnything) {
    put("a.tif", image(1, 1, 8, {1}));
    list("a.tif");
    const ProcessResult r = run({"--failed", "no-such-dir/failed.txt", "list"});
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "korvint: no-such-dir/failed.txt: cannot create (No such file or directory)\n");
    EXPECT_EQ(hex_entries(), Names{});
}

// ---- -n, --check ------------------------------------------------------------

TEST_F(Options, CheckDecodesEverythingAndWritesNothing) {
    put("a.tif", image(3, 2, 16, pattern(6, 1), Order::big));
    GrayImage lzw;
    lzw.width = 4;
    lzw.height = 1;
    lzw.compression = 5;
    lzw.strips = {lzw_encode({1, 2, 3, 4})};
    put("lzw.tif", gray_image(Order::little, lzw).bytes());
    GrayImage packbits = lzw;
    packbits.compression = 32773;
    packbits.bits = 4;
    packbits.strips = {packbits_encode({0x12, 0x34})};
    put("pb.tif", gray_image(Order::little, packbits).bytes());
    GrayImage bilevel = lzw;  // one bit: its line says "1 bit"
    bilevel.width = 9;
    bilevel.compression = 1;
    bilevel.bits = 1;
    bilevel.strips = {{0xA5, 0x80}};
    put("one.tif", gray_image(Order::little, bilevel).bytes());
    Bytes cut = image(4, 4, 8, pattern(16, 4, 0xFF));
    cut.resize(cut.size() - 3);
    put("cut.tif", cut);
    put("sub/b.tif", image(1, 1, 8, {1}));  // hex/sub does not exist
    list("a.tif cut.tif lzw.tif sub/b.tif pb.tif one.tif missing.tif\n");
    const Names before = hex_entries();

    const ProcessResult r = run({"-n", "--mkdir", "--failed=failed", "list"});
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.out,
              "a.tif : ok 3 x 2, 16 bits, uncompressed\n"
              "lzw.tif : ok 4 x 1, 8 bits, LZW\n"
              "sub/b.tif : ok 1 x 1, 8 bits, uncompressed\n"
              "pb.tif : ok 4 x 1, 4 bits, PackBits\n"
              "one.tif : ok 9 x 1, 1 bit, uncompressed\n");
    // Each reader line is followed by what the file holds where it failed.
    EXPECT_EQ(r.err,
              "cut.tif : unexpected end of file.\n"
              "korvint: cut.tif: strip 0 at offset 122 with 16 bytes; the file ends at 135\n"
              "missing.tif : file not found.\n"
              "korvint: missing.tif: No such file or directory\n"
              "korvint: 5 ok, 2 rejected, 0 not writable\n");
    // --mkdir could create hex/sub: it is not counted as unwritable, and
    // nothing is created.
    EXPECT_EQ(hex_entries(), before);
    EXPECT_EQ(read_file(path("failed")), (Bytes{'c', 'u', 't', '.', 't', 'i', 'f', '\n', 'm', 'i', 's', 's', 'i', 'n',
                                                'g', '.', 't', 'i', 'f', '\n'}));
}

// -k says why each image was rejected, in words, after its reader line;
// --check keeps its detail lines as they were (the raw values), and a run
// without -k keeps the reader line alone.
TEST_F(Options, KeepGoingSaysWhyInWords) {
    GrayImage rgb;
    rgb.photometric = 1;
    rgb.strips = {{1}};
    TiffBuilder three = gray_image(Order::little, rgb);
    three.set(kSamplesPerPixel, kShort, {3});
    GrayImage deflate;
    deflate.compression = 8;
    deflate.strips = {{1}};
    const Bytes whole = image(4, 4, 8, pattern(16, 4, 0xFF));
    Bytes cut_strip = whole;
    cut_strip.resize(cut_strip.size() - 3);
    const unsigned entries = whole[8] | whole[9] << 8;  // the directory is at byte 8
    struct Case {
        std::string name;
        Bytes bytes;  // none: the file does not exist
        std::string why;
    };
    const std::vector<Case> cases{
        {"rgb.tif", three.bytes(), "RGB (SamplesPerPixel 3): only grayscale is converted"},
        {"zip.tif", gray_image(Order::big, deflate).bytes(),
         "Deflate compression (Compression 8): only uncompressed, LZW and PackBits are read without --lenient"},
        {"text.tif", Bytes{'n', 'o', 't', ' ', 'a', 'n', ' ', 'i', 'm', 'a', 'g', 'e'},
         "not a TIFF file (header 6e 6f 74 20)"},
        {"empty.tif", Bytes{}, "empty file, not a TIFF image"},
        {"head.tif", Bytes{'I', 'I', 42, 0}, "file cut short: it ends inside its header, at byte 4"},
        {"far.tif", Bytes{'M', 'M', 0, 42, 0, 0, 0x10, 0}, "the image directory at byte 4096 lies past the end of the file (8 bytes)"},
        {"dir.tif", Bytes(whole.begin(), whole.begin() + 30),
         "directory cut short at byte 30 (its " + std::to_string(entries) + " entries need " +
             std::to_string(10 + 12 * entries) + " bytes)"},
        {"cut.tif", cut_strip, "file cut short (strip 0 at offset 122 with 16 bytes; the file ends at 135)"},
        {"missing.tif", {}, "No such file or directory"},
    };
    std::string names, expected;
    for (const Case& c : cases) {
        if (c.name != "missing.tif") put(c.name, c.bytes);
        names += c.name + "\n";
    }
    list(names);
    const ProcessResult plain = run({"-k", "list"});
    const ProcessResult check = run({"-n", "list"});
    const ProcessResult stop = run({"list"});
    for (const Case& c : cases) {
        const std::string reader_line = c.name + " : ";
        std::size_t at = plain.err.find(reader_line);
        ASSERT_NE(at, std::string::npos) << c.name;
        std::size_t next = plain.err.find('\n', at) + 1;
        EXPECT_EQ(plain.err.substr(next, plain.err.find('\n', next) + 1 - next),
                  "korvint: " + c.name + ": " + c.why + "\n")
            << c.name;
    }
    EXPECT_NE(plain.err.find("korvint: 0 converted, 9 rejected, 0 not written\n"), std::string::npos);
    // --check: the raw detail lines, unchanged.
    EXPECT_NE(check.err.find("rgb.tif : too many samples per pixel.\n"
                             "korvint: rgb.tif: SamplesPerPixel 3\n"
                             "zip.tif : unknown image compression method.\n"
                             "korvint: zip.tif: Compression 8 (Deflate)\n"
                             "text.tif : bad magic number.\n"
                             "korvint: text.tif: header 6e 6f 74 20\n"),
              std::string::npos)
        << check.err;
    EXPECT_EQ(stop.err, "rgb.tif : too many samples per pixel.\n");
}

TEST_F(Options, CheckCountsAMissingOutputDirectory) {
    put("a.tif", image(1, 1, 8, {1}));
    put("sub/b.tif", image(1, 1, 8, {2}));
    list("a.tif sub/b.tif\n");
    const ProcessResult r = run({"--check", "list"});
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.out, "a.tif : ok 1 x 1, 8 bits, uncompressed\n");
    EXPECT_EQ(r.err,
              "korvint: ./hex/sub/b.tif: not writable (No such file or directory; create ./hex/sub, or use --mkdir)\n"
              "korvint: 1 ok, 0 rejected, 1 not writable\n");
    fs::remove(path("hex"));
    put("bad.tif", Bytes{'x'});
    list("a.tif bad.tif sub/b.tif\n");
    const ProcessResult none = run({"--check", "list"});
    EXPECT_EQ(none.exit_status, 1);
    EXPECT_EQ(none.out, "");
    // A missing output directory is said once, and the images are still
    // checked (bad.tif's lines); they all count as not writable.
    EXPECT_EQ(none.err,
              "korvint: ./hex: No such file or directory (create it, or use --mkdir)\n"
              "bad.tif : bad magic number.\n"
              "korvint: bad.tif: header 78\n"
              "korvint: 0 ok, 1 rejected, 2 not writable\n");
    EXPECT_FALSE(fs::exists(path("hex")));
}

// ---- -o, --mkdir ------------------------------------------------------------

TEST_F(Options, OutputDirectoryAsGivenWithOneSlash) {
    const Samples s = pattern(6, 3);
    put("a.tif", image(3, 2, 16, s));
    list("a.tif\n");
    fs::create_directory(path("out"));
    const std::string absolute = path("abs");
    fs::create_directory(absolute);
    struct Case {
        std::vector<std::string> args;
        std::string prefix;
        std::string written;
    };
    const std::vector<Case> cases{
        {{"-o", "out", "list"}, "out/", "out/a.tif"},
        {{"-o", "out/", "list"}, "out/", "out/a.tif"},
        {{"--output-dir=out//", "list"}, "out/", "out/a.tif"},
        {{"-oout", "list"}, "out/", "out/a.tif"},
        {{"-o", absolute, "list"}, absolute + "/", "abs/a.tif"},
    };
    for (const Case& c : cases) {
        fs::remove(path(c.written));
        const ProcessResult r = run(c.args);
        EXPECT_EQ(r.exit_status, 0) << r.err;
        EXPECT_EQ(r.out, announced({"a.tif"}, c.prefix));
        expect_output(path(c.written), 3, 2, s);
    }
    EXPECT_EQ(hex_entries(), Names{});
}

TEST_F(Options, MkdirCreatesWhatANameNeeds) {
    put("a.tif", image(1, 1, 8, {1}));
    put("x/y/b.tif", image(1, 1, 8, {2}));
    list("a.tif x/y/b.tif\n");
    // Without --mkdir nothing is created.
    const ProcessResult without = run({"-o", "new/out", "list"});
    EXPECT_EQ(without.exit_status, 1);
    EXPECT_FALSE(fs::exists(path("new")));

    const mode_t mask = ::umask(0);
    ::umask(mask);
    const ProcessResult r = run({"-o", "new/out", "--mkdir", "list"});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.out, announced({"a.tif", "x/y/b.tif"}, "new/out/"));
    expect_output(path("new/out/a.tif"), 1, 1, {1});
    expect_output(path("new/out/x/y/b.tif"), 1, 1, {2});
    struct stat st {};
    ASSERT_EQ(::stat(path("new/out/x").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0777 & ~mask);
    EXPECT_EQ(entries("new"), (Names{"out", "out/a.tif", "out/x", "out/x/y", "out/x/y/b.tif"}));
}

// ---- --flat -------------------------------------------------------------------

// A name from anywhere: above the working directory, absolute, or below it.
TEST_F(Options, FlatPutsEveryNameInTheOutputDirectory) {
    put("scans/a.tif", image(1, 1, 8, {1}));
    put("abs/deep/b.tif", image(1, 1, 8, {2}));
    put("run/sub/c.tif", image(1, 1, 8, {3}));
    const std::string b = path("abs/deep/b.tif");
    RunOptions in_run;
    in_run.cwd = path("run");
    const ProcessResult r = run({"-k", "--flat", "--mkdir", "-o", "out", "--images", "../scans/a.tif", b, "sub/c.tif"},
                                in_run);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.out, "../scans/a.tif -> out/a.tif \n" + b + " -> out/b.tif \nsub/c.tif -> out/c.tif \n");
    expect_output(path("run/out/a.tif"), 1, 1, {1});
    expect_output(path("run/out/b.tif"), 1, 1, {2});
    expect_output(path("run/out/c.tif"), 1, 1, {3});
    EXPECT_EQ(entries("run/out"), (Names{"a.tif", "b.tif", "c.tif"}));
}

// Without --flat an absolute name is joined to the output directory with
// one slash, as any other name is, and keeps its directories below it.
TEST_F(Options, AbsoluteNameBelowTheOutputDirectoryWithOneSlash) {
    KORVINT_POSIX_ONLY("on Windows a rooted name is outside the output directory (Windows.DrivesAndRootsInNamesAndInDashO)");
    put("abs/b.tif", image(1, 1, 8, {2}));
    const std::string b = path("abs/b.tif");
    const ProcessResult r = run({"--mkdir", "-o", "out", "--images", b});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.out, b + " -> out" + b + " \n");
    expect_output(path("out" + b), 1, 1, {2});
}

// Two inputs with one output: the first listed writes it, the second is
// not written, whatever -j, and whether the first is converted, checked or
// up to date. The same input listed again is converted again.
TEST_F(Options, FlatNamesWithOneOutputWriteTheFirstOnly) {
    put("a/x.tif", image(1, 1, 8, {1}));
    put("b/x.tif", image(1, 1, 8, {2}));
    put("c/y.tif", image(1, 1, 8, {3}));
    const std::string clash = "korvint: ./hex/x.tif: not written (the output of a/x.tif has this name)\n";
    for (const char* jobs : {"-j1", "-j4"}) {
        fs::remove_all(path("hex"));
        fs::create_directory(path("hex"));
        const ProcessResult r = run({jobs, "-k", "--flat", "--images", "a/x.tif", "b/x.tif", "c/y.tif", "a/x.tif"});
        EXPECT_EQ(r.exit_status, 1) << jobs;
        EXPECT_EQ(r.out, "a/x.tif -> ./hex/x.tif \nc/y.tif -> ./hex/y.tif \na/x.tif -> ./hex/x.tif \n") << jobs;
        EXPECT_EQ(r.err, clash + "korvint: 3 converted, 0 rejected, 1 not written\n") << jobs;
        expect_output(hex("x.tif"), 1, 1, {1});
        expect_output(hex("y.tif"), 1, 1, {3});
        EXPECT_EQ(hex_entries(), (Names{"x.tif", "y.tif"})) << jobs;
    }

    // The first up to date still has the name; the second, however new its
    // output looks, is not written.
    fs::last_write_time(path("a/x.tif"), fs::last_write_time(hex("x.tif")) - std::chrono::seconds(10));
    fs::last_write_time(path("b/x.tif"), fs::last_write_time(hex("x.tif")) - std::chrono::seconds(10));
    const Bytes before = read_file(hex("x.tif"));
    const ProcessResult update = run({"-k", "-u", "--flat", "--images", "a/x.tif", "b/x.tif"});
    EXPECT_EQ(update.exit_status, 1);
    EXPECT_EQ(update.out, "");
    EXPECT_EQ(update.err, clash + "korvint: 0 converted, 0 rejected, 1 not written, 1 up to date\n");
    EXPECT_EQ(read_file(hex("x.tif")), before);

    const ProcessResult check = run({"--check", "--flat", "--images", "a/x.tif", "b/x.tif"});
    EXPECT_EQ(check.exit_status, 1);
    EXPECT_EQ(check.out, "a/x.tif : ok 1 x 1, 8 bits, uncompressed\n");
    EXPECT_EQ(check.err, "korvint: ./hex/x.tif: not writable (the output of a/x.tif has this name)\n"
                         "korvint: 1 ok, 0 rejected, 1 not writable\n");
    EXPECT_EQ(read_file(hex("x.tif")), before);
}

// --part deals by the flat output: both names go to one part, which sees
// the clash; the other part takes neither.
TEST_F(Options, FlatPartsDealByTheFlatOutput) {
    put("a/x.tif", image(1, 1, 8, {1}));
    put("b/x.tif", image(1, 1, 8, {2}));
    put("c/y.tif", image(1, 1, 8, {3}));
    list("a/x.tif c/y.tif b/x.tif\n");
    const ProcessResult first = run({"-k", "--flat", "--part=0/2", "list"});
    EXPECT_EQ(first.exit_status, 1);
    EXPECT_EQ(first.out, "a/x.tif -> ./hex/x.tif \n");
    EXPECT_EQ(first.err, "korvint: ./hex/x.tif: not written (the output of a/x.tif has this name)\n"
                         "korvint: 1 converted, 0 rejected, 1 not written\n");
    const ProcessResult second = run({"-k", "--flat", "--part=1/2", "list"});
    EXPECT_EQ(second.exit_status, 0) << second.err;
    EXPECT_EQ(second.out, "c/y.tif -> ./hex/y.tif \n");
    expect_output(hex("x.tif"), 1, 1, {1});
    expect_output(hex("y.tif"), 1, 1, {3});
}

// A name with no last component of its own is not written under --flat.
TEST_F(Options, FlatNameWithoutAFileName) {
    put("a.tif", image(1, 1, 8, {1}));
    fs::create_directory(path("d"));
    const ProcessResult r = run({"-k", "--flat", "--images", "d/", "d/.", "d/..", "a.tif"});
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.out, "a.tif -> ./hex/a.tif \n");
    EXPECT_EQ(r.err, "korvint: ./hex/: not written (no file name to write)\n"
                     "korvint: ./hex/.: not written (no file name to write)\n"
                     "korvint: ./hex/..: not written (no file name to write)\n"
                     "korvint: 1 converted, 0 rejected, 3 not written\n");
    EXPECT_EQ(hex_entries(), Names{"a.tif"});
}

// ---- -u, --update -------------------------------------------------------------

TEST_F(Options, UpdateSkipsOutputsNewerThanTheirInput) {
    put("a.tif", image(1, 1, 8, {1}));
    put("b.tif", image(1, 1, 8, {2}));
    put("c.tif", image(1, 1, 8, {3}));
    list("a.tif b.tif c.tif\n");
    ASSERT_EQ(run({"list"}).exit_status, 0);
    // b changes after its output was made; c's output goes.
    const Bytes a_before = read_file(hex("a.tif"));
    put("b.tif", image(1, 1, 8, {20}));
    const auto later = fs::last_write_time(hex("a.tif")) + std::chrono::seconds(5);
    fs::last_write_time(path("b.tif"), later);
    fs::remove(hex("c.tif"));

    const ProcessResult r = run({"-k", "-u", "list"});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.out, announced({"b.tif", "c.tif"}));
    EXPECT_EQ(r.err, "korvint: 2 converted, 0 rejected, 0 not written, 1 up to date\n");
    expect_output(hex("b.tif"), 1, 1, {20});
    expect_output(hex("c.tif"), 1, 1, {3});
    EXPECT_EQ(read_file(hex("a.tif")), a_before);

    // An output exactly as old as its input is made again.
    fs::last_write_time(hex("a.tif"), fs::last_write_time(path("a.tif")));
    list("a.tif\n");
    const ProcessResult same = run({"--update", "list"});
    EXPECT_EQ(same.out, announced({"a.tif"}));
}

TEST_F(Options, UpdateSeesAnOutputMadeEarlierInTheSameRun) {
    put("a.tif", image(1, 1, 8, {1}));
    // Older by far than any output the run makes: the file system's clock
    // may give a file written in the same few milliseconds the same time,
    // and an output no newer than its input is made again.
    fs::last_write_time(path("a.tif"), fs::last_write_time(path("a.tif")) - std::chrono::seconds(10));
    list("a.tif a.tif\n");
    for (const char* jobs : {"-j1", "-j4"}) {
        fs::remove(hex("a.tif"));
        const ProcessResult r = run({jobs, "-k", "-u", "list"});
        EXPECT_EQ(r.out, announced({"a.tif"})) << jobs;
        EXPECT_EQ(r.err, "korvint: 1 converted, 0 rejected, 0 not written, 1 up to date\n") << jobs;
    }
}

// ---- LIST -, -0 ---------------------------------------------------------------

TEST_F(Options, NamesFromStandardInput) {
    put("a b.tif", image(1, 1, 8, {1}));
    put("c.tif", image(1, 1, 8, {2}));
    put("d.tif", image(1, 1, 8, {3}));
    RunOptions piped;
    piped.stdin_data = std::string("c.tif\n d.tif");
    const ProcessResult plain = run({"-"}, piped);
    EXPECT_EQ(plain.exit_status, 0) << plain.err;
    EXPECT_EQ(plain.out, announced({"c.tif", "d.tif"}));

    // find -print0: names may hold blanks, empty names are skipped, and a
    // last name without its NUL still counts.
    piped.stdin_data = std::string("a b.tif\0\0c.tif\0d.tif", 20);
    const ProcessResult null = run({"-0", "-"}, piped);
    EXPECT_EQ(null.exit_status, 0) << null.err;
    EXPECT_EQ(null.out, announced({"a b.tif", "c.tif", "d.tif"}));
    expect_output(hex("a b.tif"), 1, 1, {1});

    // The README's recipe, find scans -name '*.tif' -print0 | korvint -0 -k
    // --mkdir -: names below scans/ need hex/scans/, which only --mkdir makes.
    ASSERT_EQ(::mkdir(path("scans").c_str(), 0755), 0);
    put("scans/e.tif", image(1, 1, 8, {4}));
    piped.stdin_data = std::string("scans/e.tif\0", 12);
    const ProcessResult without = run({"-0", "-k", "-"}, piped);
    EXPECT_EQ(without.exit_status, 1);
    EXPECT_NE(without.err.find("korvint: ./hex/scans/e.tif: not written (No such file or directory; create ./hex/scans, "
                               "or use --mkdir)\n"),
              std::string::npos)
        << without.err;
    const ProcessResult recipe = run({"-0", "-k", "--mkdir", "-"}, piped);
    EXPECT_EQ(recipe.exit_status, 0) << recipe.err;
    EXPECT_EQ(recipe.out, announced({"scans/e.tif"}));
    expect_output(hex("scans/e.tif"), 1, 1, {4});

    // The same from a file, and --failed ends names with NUL too.
    const std::string text("a b.tif\0missing\0", 16);
    list(text);
    const ProcessResult file = run({"--null", "-k", "--failed=f", "list"});
    EXPECT_EQ(file.out, announced({"a b.tif"}));
    EXPECT_EQ(read_file(path("f")), (Bytes{'m', 'i', 's', 's', 'i', 'n', 'g', '\0'}));
}

// ---- --lines and UTF-16 lists ---------------------------------------------------

// --lines: a name ends at LF or CR LF and keeps its blanks, leading ones
// too; empty lines (also CR LF ones) are skipped, and a last line without
// its end counts. The same from a pipe; a --failed file written by such a
// run is read back with --lines as the names it holds.
TEST_F(Options, LinesKeepBlanksAndTakeCrLf) {
    put("a b.tif", image(1, 1, 8, {1}));
    put("c.tif", image(1, 1, 8, {2}));
    put(" d.tif", image(1, 1, 8, {3}));
    const std::string text = "a b.tif\r\n\r\n\nc.tif\n d.tif";
    list(text);
    const ProcessResult file = run({"--lines", "list"});
    EXPECT_EQ(file.exit_status, 0) << file.err;
    EXPECT_EQ(file.out, announced({"a b.tif", "c.tif", " d.tif"}));
    expect_output(hex("a b.tif"), 1, 1, {1});
    expect_output(hex(" d.tif"), 1, 1, {3});

    RunOptions piped;
    piped.stdin_data = text;
    const ProcessResult pipe = run({"--lines", "-"}, piped);
    EXPECT_EQ(pipe.exit_status, 0) << pipe.err;
    EXPECT_EQ(pipe.out, announced({"a b.tif", "c.tif", " d.tif"}));

    // A CR that ends no line stays in the name.
    list("a b.tif\r\nno\rpe.tif\r\n");
    const ProcessResult failed = run({"--lines", "-k", "--failed=again", "list"});
    EXPECT_EQ(failed.exit_status, 1);
    EXPECT_EQ(failed.out, announced({"a b.tif"}));
    EXPECT_EQ(read_file(path("again")), (Bytes{'n', 'o', '\r', 'p', 'e', '.', 't', 'i', 'f', '\n'}));
    list("missing one.tif\n", "again");
    const ProcessResult again = run({"--lines", "-k", "again"});
    EXPECT_EQ(again.exit_status, 1);
    EXPECT_NE(again.err.find("missing one.tif : file not found.\n"), std::string::npos) << again.err;
    EXPECT_NE(again.err.find("korvint: 0 converted, 1 rejected, 0 not written"), std::string::npos) << again.err;
}

// text as UTF-16 with its byte-order mark, as Notepad's "Unicode" and
// PowerShell 5.1's > write it.
std::string utf16(const std::u16string& text, bool big) {
    std::string bytes = big ? "\xFE\xFF" : "\xFF\xFE";
    for (char16_t u : text) {
        const char hi = static_cast<char>(u >> 8), lo = static_cast<char>(u & 0xFF);
        bytes += big ? hi : lo;
        bytes += big ? lo : hi;
    }
    return bytes;
}

// A list with a UTF-16 byte-order mark is read as UTF-16, its names as
// UTF-8, in every mode and from a pipe too. A surrogate pair that the
// first block of reading cuts in two (the padding is empty lines) is one
// character.
TEST_F(Options, Utf16ListsAreReadAsUtf8) {
    for (const char* name : {"\xC3\xA9.tif", "x y.tif", "x", "y.tif", "\xF0\x9F\x98\x80.tif"})
        put(name, image(1, 1, 8, {7}));
    const std::string e = "\xC3\xA9.tif", smile = "\xF0\x9F\x98\x80.tif";
    const std::u16string padding(32766, u'\n');  // with the mark, 65534 bytes
    struct Case {
        std::vector<std::string> args;
        std::u16string text;
        Names names;
    };
    const std::vector<Case> cases{
        {{"list"}, u"\u00E9.tif\r\nx y.tif\r\n", {e, "x", "y.tif"}},
        {{"--lines", "list"}, u"\u00E9.tif\r\nx y.tif\r\n", {e, "x y.tif"}},
        {{"-0", "list"}, std::u16string(u"\u00E9.tif\0x y.tif\0", 14), {e, "x y.tif"}},
        {{"--lines", "-"}, u"\u00E9.tif\r\nx y.tif", {e, "x y.tif"}},
        {{"--lines", "list"}, padding + u"\U0001F600.tif\r\n", {smile}},
        {{"-"}, padding + u"\U0001F600.tif\r\n", {smile}},
    };
    for (const bool big : {false, true}) {
        for (const Case& c : cases) {
            const std::string label = ::testing::PrintToString(c.args) + (big ? " BE " : " LE ") +
                                      ::testing::PrintToString(c.names);
            const std::string bytes = utf16(c.text, big);
            list(bytes);
            RunOptions piped;
            if (c.args.back() == "-") piped.stdin_data = bytes;
            const ProcessResult r = run(c.args, piped);
            EXPECT_EQ(r.exit_status, 0) << label << ": " << r.err;
            EXPECT_EQ(r.out, announced(c.names)) << label;
        }
    }
    expect_output(hex(e), 1, 1, {7});
    expect_output(hex("x y.tif"), 1, 1, {7});
}

// An unpaired surrogate, or an odd byte at the end, ends the reading there:
// the names before it are converted, then the list's read error.
TEST_F(Options, Utf16ListThatIsNotUtf16) {
    put("a.tif", image(1, 1, 8, {1}));
    put("b.tif", image(1, 1, 8, {2}));
    for (const bool lines : {false, true}) {
        for (const auto& [label, tail] :
             {std::pair{"lone high surrogate", utf16(u"\xD800" u"b.tif\n", false).substr(2)},
              std::pair{"lone low surrogate", utf16(u"b\xDC00.tif\n", false).substr(2)},
              std::pair{"high surrogate at the end", utf16(u"b.tif\xD83D", false).substr(2)},
              std::pair{"odd byte at the end", std::string("b", 1)}}) {
            list(utf16(u"a.tif\n", false) + tail);
            const ProcessResult r = run(lines ? std::vector<std::string>{"--lines", "list"}
                                              : std::vector<std::string>{"list"});
            EXPECT_EQ(r.exit_status, 1) << label;
            EXPECT_EQ(r.out, announced({"a.tif"})) << label;
            EXPECT_EQ(r.err, "korvint: list: read error (not valid UTF-16)\n") << label;
        }
    }
    EXPECT_EQ(hex_entries(), Names{"a.tif"});
}

// ---- --sync ---------------------------------------------------------------------

// --sync --mkdir: each directory made is flushed in the directory that
// holds it, before the output is; a flush that fails is named, the output
// is still written.
TEST_F(Options, SyncFlushesTheParentOfEveryDirectoryItMakes) {
    KORVINT_POSIX_ONLY("the LD_PRELOAD fault library");
    put("sub/a.tif", image(1, 1, 8, {5}));
    list("sub/a.tif\n");
    struct Case {
        std::string fault_path;
        int nth;
        std::string unsynced;
    };
    // The directory flushes in order: the working directory (holding deep),
    // deep (holding out), deep/out (holding sub), then after the file's own
    // flush deep/out/sub.
    for (const Case& c : {Case{dir_.path(), 1, "."}, Case{"/deep", 1, "deep"}, Case{"/deep", 2, "deep/out"}}) {
        fs::remove_all(path("deep"));
        const ProcessResult r = run_with_faults(
            {"--sync", "--mkdir", "-o", "deep/out", "list"},
            {"KORVINT_FAULT_PATH=" + c.fault_path, "KORVINT_FAULT_KIND=dir", "KORVINT_FAULT_FSYNC=5",
             "KORVINT_FAULT_NTH=" + std::to_string(c.nth)});
        EXPECT_EQ(r.exit_status, 1) << c.unsynced;
        EXPECT_EQ(r.out, announced({"sub/a.tif"}, "deep/out/")) << c.unsynced;
        EXPECT_EQ(r.err, "korvint: " + c.unsynced + ": directory not flushed to stable storage (Input/output error)\n");
        expect_output(path("deep/out/sub/a.tif"), 1, 1, {5});
    }
}

TEST_F(Options, SyncWritesTheSameFiles) {
    const Samples s = pattern(40 * 30, 9);
    put("a.tif", image(40, 30, 16, s));
    list("a.tif\n");
    ASSERT_EQ(run({"list"}).exit_status, 0);
    const Bytes plain = read_file(hex("a.tif"));
    const ProcessResult r = run({"--sync", "list"});
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.out, announced({"a.tif"}));
    EXPECT_EQ(read_file(hex("a.tif")), plain);
    EXPECT_EQ(hex_entries(), Names{"a.tif"});
}

// ---- --part ---------------------------------------------------------------------

TEST_F(Options, PartsAreDealtByOutputAndCoverTheListOnce) {
    // Eight distinct outputs, one name listed twice and one reached through
    // two spellings that are two distinct outputs.
    std::string text;
    for (int i = 0; i < 8; ++i) {
        std::string name = "i" + std::to_string(i) + ".tif";
        put(name, image(1, 1, 8, {static_cast<std::uint16_t>(i)}));
        text += name + "\n";
        if (i == 2) text += "i0.tif\n";  // the first name again
    }
    list(text);
    // Distinct outputs in order of first appearance: i0..i7, dealt in turn;
    // the repeat of i0 goes with i0, at its place in the list.
    const std::vector<std::string> in_order[3] = {
        {"i0.tif", "i0.tif", "i3.tif", "i6.tif"}, {"i1.tif", "i4.tif", "i7.tif"}, {"i2.tif", "i5.tif"}};
    for (unsigned k = 0; k < 3; ++k) {
        fs::remove_all(path("hex"));
        fs::create_directory(path("hex"));
        const ProcessResult r = run({"--part", std::to_string(k) + "/3", "-k", "list"});
        EXPECT_EQ(r.exit_status, 0) << r.err;
        EXPECT_EQ(r.out, announced(in_order[k])) << k;
        EXPECT_EQ(r.err, "korvint: " + std::to_string(in_order[k].size()) + " converted, 0 rejected, 0 not written\n");
    }
    const ProcessResult whole = run({"--part=0/1", "list"});
    EXPECT_EQ(whole.out, announced({"i0.tif", "i1.tif", "i2.tif", "i0.tif", "i3.tif", "i4.tif", "i5.tif", "i6.tif",
                                    "i7.tif"}));
}

// Every spelling of one output path is one output: "." components, repeated
// slashes and a ".." over a directory named before it.
TEST_F(Options, PartsDealEverySpellingOfAnOutputTogether) {
    put("a.tif", image(1, 1, 8, {1}));
    put("sub/b.tif", image(1, 1, 8, {2}));
    fs::create_directories(hex("sub"));
    list("a.tif\n./a.tif\nsub/b.tif\nsub//b.tif\n.//sub/./b.tif\nsub/../a.tif\n");
    const Names parts[2] = {{"a.tif", "./a.tif", "sub/../a.tif"}, {"sub/b.tif", "sub//b.tif", ".//sub/./b.tif"}};
    for (unsigned k = 0; k < 2; ++k) {
        const ProcessResult r = run({"--part=" + std::to_string(k) + "/2", "list"});
        EXPECT_EQ(r.exit_status, 0) << r.err;
        EXPECT_EQ(r.out, announced(parts[k])) << k;
    }
}

}  // namespace
