// No silent failure and no loss: a disk that fails where a healthy one never
// does (through the fault library), signals in the middle of a write, an
// output that would replace its own input, standard output that cannot take
// a line, and lists that are not what they seem.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <algorithm>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "support/black_box.h"
#include "support/checks.h"
#include "support/child.h"

namespace {

namespace fs = std::filesystem;
using namespace tiff_test;

class Failures : public BlackBox {
protected:
    // Three images whose outputs replace older ones, so that a failure can be
    // seen to leave the older file as it was.
    void three_images() {
        put("a.tif", image(2, 2, 16, sa_));
        put("b.tif", image(3, 2, 16, sb_));
        put("c.tif", image(1, 1, 8, {7}));
        put("hex/b.tif", older_);
        list("a.tif b.tif c.tif\n");
    }
    // The fault-library setting that picks b's output alone, by its size
    // (from a run without faults into another directory): it holds whatever
    // the order in which the outputs are finished.
    std::string only_b_output() {
        const ProcessResult sized = run({"--mkdir", "-o", "sized", "list"});
        EXPECT_EQ(sized.exit_status, 0) << sized.err;
        const std::uintmax_t size = fs::file_size(path("sized/b.tif"));
        EXPECT_NE(fs::file_size(path("sized/a.tif")), size);
        EXPECT_NE(fs::file_size(path("sized/c.tif")), size);
        return "KORVINT_FAULT_SIZE=" + std::to_string(size);
    }
    const Samples sa_ = pattern(4, 1), sb_ = pattern(6, 2);
    const Bytes older_ = {'o', 'l', 'd', 'e', 'r'};
};

// ---- Close, fsync and unlink that fail ----------------------------------------

struct DiskFault {
    const char* label;
    std::vector<std::string> args;
    std::vector<std::string> faults;
    std::string reason;
};

void PrintTo(const DiskFault& c, std::ostream* os) { *os << c.label; }

class FailingDisk : public Failures, public ::testing::WithParamInterface<DiskFault> {};

// The second output's close or fsync fails: that image is not written and
// its older output stays; the others are written; status 1.
TEST_P(FailingDisk, LeavesTheOlderOutputAndSaysWhy) {
    KORVINT_POSIX_ONLY("the LD_PRELOAD fault library");
    const DiskFault& c = GetParam();
    three_images();
    std::vector<std::string> faults{"KORVINT_FAULT_PATH=/hex", only_b_output()};
    faults.insert(faults.end(), c.faults.begin(), c.faults.end());
    std::vector<std::string> args = c.args;
    args.push_back("list");
    const ProcessResult r = run_with_faults(args, faults);
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.out, announced({"a.tif", "c.tif"}));
    EXPECT_EQ(r.err, "korvint: ./hex/b.tif: not written (" + c.reason + ")\n");
    expect_output(hex("a.tif"), 2, 2, sa_);
    expect_output(hex("c.tif"), 1, 1, {7});
    EXPECT_EQ(read_file(hex("b.tif")), older_);
    EXPECT_EQ(hex_entries(), (Names{"a.tif", "b.tif", "c.tif"}));
}

INSTANTIATE_TEST_SUITE_P(
    Failures, FailingDisk,
    ::testing::Values(DiskFault{"CloseEIO", {"-j1"}, {"KORVINT_FAULT_CLOSE=5"}, "Input/output error"},
                      DiskFault{"CloseENOSPC", {"-j4"}, {"KORVINT_FAULT_CLOSE=28"}, "No space left on device"},
                      DiskFault{"CloseNamedTemporary", {}, {"KORVINT_FAULT_CLOSE=5", "KORVINT_FAULT_NO_TMPFILE=1"},
                                "Input/output error"},
                      DiskFault{"FsyncEIO", {"--sync"}, {"KORVINT_FAULT_FSYNC=5"}, "Input/output error"},
                      DiskFault{"FsyncNamedTemporary", {"--sync", "-j3"},
                                {"KORVINT_FAULT_FSYNC=5", "KORVINT_FAULT_NO_TMPFILE=1"}, "Input/output error"}),
    [](const auto& info) { return std::string(info.param.label); });

// Once the new output is in place the image counts as written; an older file
// that could not be removed afterwards is named, and the run ends with 1.
TEST_F(Failures, OlderOutputThatCannotBeRemovedIsNamed) {
    KORVINT_POSIX_ONLY("the LD_PRELOAD fault library");
    three_images();
    const ProcessResult r =
        run_with_faults({"list"}, {"KORVINT_FAULT_PATH=/.korvint-", "KORVINT_FAULT_UNLINK=13"});
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.out, announced({"a.tif", "b.tif", "c.tif"}));
    std::smatch m;
    ASSERT_TRUE(std::regex_match(
        r.err, m,
        std::regex("korvint: \\./hex/b\\.tif: the older output could not be removed from (\\./hex/\\.korvint-\\w{6}) "
                   "\\(Permission denied\\)\n")))
        << r.err;
    expect_output(hex("b.tif"), 3, 2, sb_);
    // The leftover is the older output, whole.
    EXPECT_EQ(read_file(path(m[1].str())), older_);
}

TEST_F(Failures, SyncOfTheDirectoryThatFailsIsNamed) {
    KORVINT_POSIX_ONLY("the LD_PRELOAD fault library");
    three_images();
    // The directory is flushed after each rename, in list order; make the
    // first one fail.
    const ProcessResult r = run_with_faults({"--sync", "-j1", "list"}, {"KORVINT_FAULT_PATH=/hex", "KORVINT_FAULT_KIND=dir",
                                                                       "KORVINT_FAULT_FSYNC=5", "KORVINT_FAULT_NTH=1"});
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.out, announced({"a.tif", "b.tif", "c.tif"}));
    EXPECT_EQ(r.err, "korvint: ./hex: directory not flushed to stable storage (Input/output error)\n");
    expect_output(hex("a.tif"), 2, 2, sa_);
}

// A disk that fills up while a large output is written (on its own thread
// where a core is free): that image is not written, the others are; an image
// whose last strip is cut short reports that, not the full disk.
TEST_F(Failures, FullDiskDuringALargeOutput) {
    KORVINT_POSIX_ONLY("file-size limits (ulimit)");
    put("small.tif", image(2, 2, 16, sa_));
    put("big.tif", image(2100, 2000, 16, pattern(2100 * 2000, 3)));
    Bytes cut = image(2100, 2000, 16, pattern(2100 * 2000, 4));
    cut.resize(cut.size() - 10);
    put("cut.tif", cut);
    put("hex/big.tif", older_);
    put("c.tif", image(1, 1, 8, {7}));
    list("small.tif big.tif cut.tif c.tif\n");
    for (const char* jobs : {"-j1", "-j2", "-j4"}) {
        const ProcessResult r = run_process({"/bin/bash", "-c", "ulimit -f 4096 && exec \"$0\" \"$@\"", korvint_binary(),
                                             jobs, "-k", "list"},
                                            dir_.path());
        EXPECT_EQ(r.exit_status, 1) << jobs;
        EXPECT_EQ(r.out, announced({"small.tif", "c.tif"})) << jobs;
        // libtiff's or korvint's word for the failed write, then the reason.
        EXPECT_NE(r.err.find("korvint: ./hex/big.tif: not written (File too large)\n"
                             "cut.tif : unexpected end of file.\n"
                             "korvint: cut.tif: file cut short (strip 0 at offset 122 with 8400000 bytes; "
                             "the file ends at 8400112)\n"
                             "korvint: 2 converted, 1 rejected, 1 not written\n"),
                  std::string::npos)
            << jobs << ": " << r.err;
        EXPECT_EQ(r.err.find("cut.tif : ", r.err.find("cut.tif : ") + 1), std::string::npos) << r.err;
        EXPECT_EQ(read_file(hex("big.tif")), older_);
        EXPECT_EQ(hex_entries(), (Names{"big.tif", "c.tif", "small.tif"}));
    }
}

// An input cut short by another process between its opening and the read
// of its strip: the detail gives the size the file has when the read falls
// short, not the size it had when it was opened.
TEST_F(Failures, InputTruncatedWhileReadSaysWhereItEndsNow) {
    KORVINT_POSIX_ONLY("the LD_PRELOAD fault library");
    // More than the reader takes in at once on opening, so that the strip is
    // read by itself, after the header and directory.
    const Bytes whole = image(700, 500, 8, pattern(700 * 500, 6, 0xFF));
    ASSERT_EQ(whole.size(), 350122u);
    const std::vector<std::string> faults = {"KORVINT_FAULT_PATH=/cut.tif", "KORVINT_FAULT_MIN_OFFSET=4096",
                                             "KORVINT_FAULT_TRUNCATE=200000"};
    const struct {
        const char* option;
        std::string detail;
    } cases[] = {
        {"-k", "file cut short (strip 0 at offset 122 with 350000 bytes; the file ends at 200000)"},
        {"-n", "strip 0 at offset 122 with 350000 bytes; the file ends at 200000"},
    };
    for (const auto& c : cases) {
        put("cut.tif", whole);
        list("cut.tif\n");
        const ProcessResult r = run_with_faults({"-j1", c.option, "list"}, faults);
        EXPECT_EQ(r.exit_status, 1) << c.option;
        EXPECT_EQ(r.out, "") << c.option;
        EXPECT_EQ(r.err, "cut.tif : unexpected end of file.\n"
                         "korvint: cut.tif: " + c.detail + "\n"
                         "korvint: 0 " + (c.option == std::string("-n") ? "ok" : "converted") + ", 1 rejected, 0 " +
                         (c.option == std::string("-n") ? "not writable" : "not written") + "\n")
            << c.option;
        EXPECT_EQ(fs::file_size(path("cut.tif")), 200000u) << c.option;
        EXPECT_EQ(hex_entries(), Names{}) << c.option;
    }
}

// A file system may take only part of a write; the rest goes out in the next
// call. Every output still comes out whole: the large one, whose rows go out
// by reference many at a time, and the small one, gathered and written once.
TEST_F(Failures, ShortWritesStillGiveWholeOutputs) {
    KORVINT_POSIX_ONLY("the LD_PRELOAD fault library");
    const Samples big = pattern(2100 * 2000, 5);
    put("big.tif", image(2100, 2000, 16, big));
    put("small.tif", image(2, 2, 16, sa_));
    list("big.tif small.tif\n");
    for (const char* jobs : {"-j1", "-j2"}) {
        const ProcessResult r =
            run_with_faults({jobs, "list"}, {"KORVINT_FAULT_PATH=/hex", "KORVINT_FAULT_SHORT_WRITES=4093"});
        EXPECT_EQ(r.exit_status, 0) << jobs << ": " << r.err;
        EXPECT_EQ(r.out, announced({"big.tif", "small.tif"})) << jobs;
        expect_output(hex("big.tif"), 2100, 2000, big);
        expect_output(hex("small.tif"), 2, 2, sa_);
    }
}

// ---- Signals ----------------------------------------------------------------------

struct Interruption {
    const char* label;
    int signal;
    const char* on;  // the call after which the signal arrives
    bool named;      // no unnamed temporary files on this file system
};

void PrintTo(const Interruption& c, std::ostream* os) { *os << c.label; }

class Interrupted : public Failures, public ::testing::WithParamInterface<Interruption> {};

// A signal in the middle of the second image's write: the process ends by
// that signal, no temporary file is left, the first output and its progress
// line are there, the older second output is untouched.
TEST_P(Interrupted, LeavesNoTemporaryFile) {
    KORVINT_POSIX_ONLY("the LD_PRELOAD fault library, POSIX signals");
    const Interruption& c = GetParam();
    put("a.tif", image(2, 2, 16, sa_));
    // Large enough that its strips go out in several writes.
    put("big.tif", image(1200, 1000, 16, pattern(1200 * 1000, 3)));
    put("hex/big.tif", older_);
    put("c.tif", image(1, 1, 8, {7}));
    list("a.tif big.tif c.tif\n");
    std::vector<std::string> faults{"KORVINT_FAULT_PATH=/hex", std::string("KORVINT_FAULT_SIGNAL_ON=") + c.on,
                                    "KORVINT_FAULT_SIGNAL=" + std::to_string(c.signal)};
    // Only the second image's output reaches past 1 MB; it is linked second.
    faults.push_back(std::string(c.on) == "pwrite" ? "KORVINT_FAULT_MIN_OFFSET=1000000" : "KORVINT_FAULT_NTH=2");
    if (c.named) faults.push_back("KORVINT_FAULT_NO_TMPFILE=1");
    // stdout goes to a file: progress lines must not wait in a buffer.
    RunOptions options;
    options.stdout_path = path("out.txt");
    const ProcessResult r = run_with_faults({"-j1", "list"}, faults, options);
    EXPECT_EQ(r.signal, c.signal) << r.err;
    EXPECT_EQ(r.err, "");
    const Bytes out = read_file(path("out.txt"));
    EXPECT_EQ(std::string(out.begin(), out.end()), announced({"a.tif"}));
    EXPECT_EQ(hex_entries(), (Names{"a.tif", "big.tif"}));
    EXPECT_EQ(read_file(hex("big.tif")), older_);
}

INSTANTIATE_TEST_SUITE_P(
    Failures, Interrupted,
    ::testing::Values(Interruption{"IntWhileWriting", SIGINT, "pwrite", false},
                      Interruption{"TermWhileWriting", SIGTERM, "pwrite", false},
                      Interruption{"HupWhileWritingNamed", SIGHUP, "pwrite", true},
                      Interruption{"QuitWhileWritingNamed", SIGQUIT, "pwrite", true},
                      Interruption{"PipeWhileWritingNamed", SIGPIPE, "pwrite", true},
                      Interruption{"TermWhileTheNameIsGiven", SIGTERM, "linkat", false},
                      Interruption{"IntWhileTheNameIsGiven", SIGINT, "linkat", false},
                      // Every other signal that ends a process unless taken
                      // (timeout -s ALRM, ulimit -t, kill -USR1, ...).
                      Interruption{"AlrmWhileWritingNamed", SIGALRM, "pwrite", true},
                      Interruption{"Usr1WhileWritingNamed", SIGUSR1, "pwrite", true},
                      Interruption{"Usr2WhileWritingNamed", SIGUSR2, "pwrite", true},
                      Interruption{"XcpuWhileWritingNamed", SIGXCPU, "pwrite", true},
                      Interruption{"VtalrmWhileWritingNamed", SIGVTALRM, "pwrite", true},
                      Interruption{"ProfWhileWritingNamed", SIGPROF, "pwrite", true},
                      Interruption{"IoWhileWritingNamed", SIGIO, "pwrite", true},
                      Interruption{"PwrWhileWritingNamed", SIGPWR, "pwrite", true},
                      Interruption{"StkfltWhileWritingNamed", SIGSTKFLT, "pwrite", true},
                      Interruption{"RealTimeWhileWritingNamed", SIGRTMIN + 2, "pwrite", true}),
    [](const auto& info) { return std::string(info.param.label); });

// ---- Signals while a run tells what it did --------------------------------------

struct TellingInterruption {
    const char* label;
    std::vector<std::string> args;
    std::vector<std::string> faults;
    bool older;  // the first output replaces an older one (exchanged where the system can)
};

void PrintTo(const TellingInterruption& c, std::ostream* os) { *os << c.label; }

class InterruptedAfterPlacing : public Failures, public ::testing::WithParamInterface<TellingInterruption> {};

// SIGTERM right after the first output is renamed into place, before its
// line is written: the run ends by the signal once the line is out, so
// that the log holds every output in place; no temporary file is left.
TEST_P(InterruptedAfterPlacing, LogHoldsEveryOutputInPlace) {
    KORVINT_POSIX_ONLY("the LD_PRELOAD fault library, POSIX signals");
    const TellingInterruption& c = GetParam();
    put("a.tif", image(2, 2, 16, sa_));
    put("b.tif", image(3, 2, 16, sb_));
    if (c.older) put("hex/a.tif", older_);
    list("a.tif b.tif\n");
    std::vector<std::string> faults{"KORVINT_FAULT_PATH=/hex/a.tif", "KORVINT_FAULT_SIGNAL_ON=rename",
                                    "KORVINT_FAULT_SIGNAL=" + std::to_string(SIGTERM)};
    faults.insert(faults.end(), c.faults.begin(), c.faults.end());
    std::vector<std::string> args = c.args;
    args.push_back("list");
    RunOptions options;
    options.stdout_path = path("out.txt");
    const ProcessResult r = run_with_faults(args, faults, options);
    EXPECT_EQ(r.signal, SIGTERM) << r.err;
    EXPECT_EQ(r.err, "");
    expect_output(hex("a.tif"), 2, 2, sa_);
    EXPECT_EQ(hex_entries(), Names{"a.tif"});
    const Bytes bytes = read_file(path("out.txt"));
    const std::string out(bytes.begin(), bytes.end());
    if (std::find(c.args.begin(), c.args.end(), "--json") == c.args.end()) {
        EXPECT_EQ(out, announced({"a.tif"}));
    } else {
        EXPECT_TRUE(std::regex_match(out, std::regex("\\{\"name\":\"a\\.tif\",[^\n]*\"status\":\"converted\",[^\n]*\\}\n")))
            << out;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Failures, InterruptedAfterPlacing,
    ::testing::Values(TellingInterruption{"ProgressLine", {"-j1"}, {}, false},
                      TellingInterruption{"ProgressLineOverAnOlderOutput", {"-j1"}, {}, true},
                      TellingInterruption{"JsonObject", {"-j3", "--json"}, {}, false},
                      // Handlers in place of the signal thread, and a named
                      // temporary that they would remove.
                      TellingInterruption{"WithoutTheSignalThread",
                                          {"-j1"},
                                          {"KORVINT_FAULT_THREADS=0", "KORVINT_FAULT_NO_TMPFILE=1"},
                                          false}),
    [](const auto& info) { return std::string(info.param.label); });

struct MidLineInterruption {
    const char* label;
    std::vector<std::string> args;
    bool found;  // the long name is an image (else it is too long to open)
};

void PrintTo(const MidLineInterruption& c, std::ostream* os) { *os << c.label; }

class InterruptedMidLine : public Failures, public ::testing::WithParamInterface<MidLineInterruption> {};

// A line longer than stdout's buffer goes out in two writes; SIGTERM between
// them ends the run only once the line is whole, so that a log (JSON Lines
// above all) never ends in half a line.
TEST_P(InterruptedMidLine, LeavesOnlyWholeLines) {
    KORVINT_POSIX_ONLY("the LD_PRELOAD fault library, POSIX signals");
    const MidLineInterruption& c = GetParam();
    // About 3,000 bytes in directories (NAME_MAX each); or 5,000 in one name.
    std::string name;
    if (c.found) {
        for (char d = 'a'; d < 'a' + 11; ++d) name += std::string(250, d) + "/";
        name += "x.tif";
        fs::create_directories(path(name.substr(0, name.rfind('/'))));
        put(name, image(2, 2, 16, sa_));
    } else {
        name = std::string(5000, 'n');
    }
    list(name + "\n");
    std::vector<std::string> args = c.args;
    args.push_back("list");
    RunOptions options;
    options.stdout_path = path("out.txt");
    const ProcessResult r =
        run_with_faults(args,
                        {"KORVINT_FAULT_PATH=out.txt", "KORVINT_FAULT_SIGNAL_ON=fflush", "KORVINT_FAULT_NTH=1",
                         "KORVINT_FAULT_SIGNAL=" + std::to_string(SIGTERM)},
                        options);
    EXPECT_EQ(r.signal, SIGTERM) << r.err;
    const Bytes bytes = read_file(path("out.txt"));
    const std::string out(bytes.begin(), bytes.end());
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.back(), '\n') << "cut after " << out.size() << " bytes";
    EXPECT_GT(out.size(), 4096u);  // more than one write's worth
    if (!c.found) {
        EXPECT_EQ(out, name + "\n");
    } else if (std::find(c.args.begin(), c.args.end(), "--json") != c.args.end()) {
        EXPECT_EQ(out.find('\n'), out.size() - 1) << out.substr(out.size() - 100);
        EXPECT_EQ(out.substr(0, 10), "{\"name\":\"a");
        EXPECT_EQ(out.substr(out.size() - 2), "}\n");
    } else {
        EXPECT_EQ(out, announced({name}));
    }
}

INSTANTIATE_TEST_SUITE_P(Failures, InterruptedMidLine,
                         ::testing::Values(MidLineInterruption{"ProgressLine", {"-j1", "--mkdir"}, true},
                                           MidLineInterruption{"JsonObject", {"-j2", "--mkdir", "--json"}, true},
                                           MidLineInterruption{"FailedNameThroughStdout",
                                                               {"-j1", "-k", "--failed=/dev/stdout"},
                                                               false}),
                         [](const auto& info) { return std::string(info.param.label); });

// ---- Signals while many jobs name temporary files ---------------------------------

struct ManyJobsInterruption {
    const char* label;
    bool named;  // no unnamed temporary files on this file system
};

void PrintTo(const ManyJobsInterruption& c, std::ostream* os) { *os << c.label; }

class InterruptedAtManyJobs : public Failures, public ::testing::WithParamInterface<ManyJobsInterruption> {};

// SIGINT at several moments of a run at -j 8, names on their way to
// existing made slow and the removing of temporary files too: the other
// jobs go on meanwhile, but none may give a temporary file a name once the
// signal has been taken. Every output left is complete.
TEST_P(InterruptedAtManyJobs, LeaveNoTemporaryFile) {
    KORVINT_POSIX_ONLY("the LD_PRELOAD fault library, POSIX signals");
    const ManyJobsInterruption& c = GetParam();
    Names names;
    for (int i = 0; i < 48; ++i) {
        const std::string name = "s" + std::to_string(i) + ".tif";
        put(name, image(64, 48, 16, pattern(64 * 48, static_cast<std::uint32_t>(i))));
        names.push_back(name);
    }
    std::string text;
    for (int round = 0; round < 3; ++round)
        for (const std::string& n : names) text += n + "\n";
    list(text);
    for (int nth : {2, 9, 23, 40, 71, 101}) {
        fs::remove_all(path("hex"));
        fs::create_directory(path("hex"));
        std::vector<std::string> faults{"KORVINT_FAULT_PATH=/hex", "KORVINT_FAULT_SIGNAL_ON=pwrite",
                                        "KORVINT_FAULT_SIGNAL=" + std::to_string(SIGINT),
                                        "KORVINT_FAULT_NTH=" + std::to_string(nth), "KORVINT_FAULT_SLOW_NAMING=2",
                                        "KORVINT_FAULT_SLOW_CLEANUP=20"};
        if (c.named) faults.push_back("KORVINT_FAULT_NO_TMPFILE=1");
        RunOptions options;
        options.stdout_path = path("out.txt");
        const ProcessResult r = run_with_faults({"-j8", "list"}, faults, options);
        EXPECT_EQ(r.signal, SIGINT) << nth << ": " << r.err;
        EXPECT_EQ(r.err, "") << nth;
        for (const std::string& entry : hex_entries()) {
            ASSERT_EQ(entry.rfind(".korvint-", 0), std::string::npos) << nth << ": left " << entry;
            const int i = std::stoi(entry.substr(1));
            expect_output(hex(entry), 64, 48, pattern(64 * 48, static_cast<std::uint32_t>(i)));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Failures, InterruptedAtManyJobs,
                         ::testing::Values(ManyJobsInterruption{"Named", true}, ManyJobsInterruption{"Unnamed", false}),
                         [](const auto& info) { return std::string(info.param.label); });

// ---- Memory and threads that run out --------------------------------------------

// A 1-bit PackBits image of width x 2 blank rows: a few KiB on disk, rows of
// width x 2 bytes once decoded.
Bytes wide_blank(std::uint32_t width) {
    GrayImage g;
    g.width = width;
    g.height = 2;
    g.bits = 1;
    g.compression = 32773;
    g.strips = {packbits_encode(Bytes(std::size_t{(width + 7) / 8} * 2, 0))};
    return gray_image(Order::little, g).bytes();
}

// Memory runs out for the wide image (an allocation of 1 MiB or more fails:
// its rows go in parts of 1 MiB, through an output buffer of 1 MiB): at every -j the run ends as it does on one thread, the images
// before it written, the line said, no summary, the images done ahead
// dropped with their temporary files, the --failed file in place.
TEST_F(Failures, MemoryThatRunsOutEndsTheRunAsWithOneJob) {
    KORVINT_POSIX_ONLY("the LD_PRELOAD fault library");
    put("a.tif", image(2, 2, 16, sa_));
    put("b.tif", image(3, 2, 16, sb_));
    // 12 MB of output, in rows of 6 MB.
    put("wide.tif", wide_blank(3000000));
    put("c.tif", image(1, 1, 8, {7}));
    put("d.tif", image(1, 1, 8, {8}));
    list("a.tif b.tif wide.tif c.tif d.tif\n");
    for (const char* jobs : {"-j1", "-j2", "-j8"}) {
        // With -k and unnamed temporary files, and without -k and named ones.
        for (const char* keep_going : {"-k", "--sync"}) {
            fs::remove_all(path("hex"));
            fs::create_directory(path("hex"));
            const bool named = std::string(keep_going) == "--sync";
            const ProcessResult r =
                run_with_faults({jobs, keep_going, "--failed=failed", "list"},
                                {"KORVINT_FAULT_NEW_ABOVE=1048575", std::string("KORVINT_FAULT_NO_TMPFILE=") + (named ? "1" : "0")});
            EXPECT_EQ(r.signal, 0) << jobs << ": " << r.err;
            EXPECT_EQ(r.exit_status, 1) << jobs;
            EXPECT_EQ(r.out, announced({"a.tif", "b.tif"})) << jobs;
            EXPECT_EQ(r.err, "memory allocation error.\n") << jobs;
            EXPECT_EQ(hex_entries(), (Names{"a.tif", "b.tif"})) << jobs;
            EXPECT_EQ(read_file(path("failed")), Bytes{}) << jobs;
        }
    }
}

// Memory that runs out for a while beside other workers (each output of a
// MiB or more takes a buffer of exactly 1 MiB: the first three fail): the
// images it ran out for are converted again once fewer workers hold memory,
// and the run is that of one job without the fault. With one job, the same
// fault ends the run at the first such image.
TEST_F(Failures, MemoryThatRunsOutForAWhileBesideOtherWorkersChangesNothing) {
    KORVINT_POSIX_ONLY("the LD_PRELOAD fault library");
    std::string text;
    for (int i = 0; i < 12; ++i) {
        const std::string big = "big" + std::to_string(i) + ".tif", small = "small" + std::to_string(i) + ".tif";
        const auto w = static_cast<std::uint32_t>(800 + i);
        put(big, image(w, 700, 16, pattern(std::size_t{w} * 700, static_cast<std::uint32_t>(i))));
        put(small, image(3, 2, 8, pattern(6, static_cast<std::uint32_t>(50 + i), 0xFF)));
        text += big + "\n" + small + "\n";
    }
    list(text);
    const std::vector<std::string> faults{"KORVINT_FAULT_NEW_ABOVE=1048575", "KORVINT_FAULT_NEW_BELOW=1048577",
                                          "KORVINT_FAULT_NEW_TIMES=3"};
    const ProcessResult faulty_one = run_with_faults({"-j1", "list"}, faults);
    EXPECT_EQ(faulty_one.exit_status, 1);
    EXPECT_EQ(faulty_one.err, "memory allocation error.\n");
    fs::remove_all(path("hex"));
    fs::create_directory(path("hex"));
    const ProcessResult one = run({"-j1", "list"});
    ASSERT_EQ(one.exit_status, 0) << one.err;
    fs::rename(path("hex"), path("ref"));
    for (const char* jobs : {"-j4", "-j8"}) {
        fs::remove_all(path("hex"));
        fs::create_directory(path("hex"));
        const ProcessResult r = run_with_faults({jobs, "list"}, faults);
        EXPECT_EQ(r.exit_status, 0) << jobs << ": " << r.err;
        EXPECT_EQ(r.out, one.out) << jobs;
        EXPECT_EQ(r.err, one.err) << jobs;
        ASSERT_EQ(hex_entries(), entries("ref")) << jobs;
        for (const std::string& entry : hex_entries())
            EXPECT_EQ(read_file(hex(entry)), read_file(path("ref/" + entry))) << jobs << ": " << entry;
    }
}

// No thread can be started (or only one besides the caller's): the run at
// -j 8 is that of -j 1, a large image that would be decoded by two readers
// included, and signals still remove what they must (through handlers).
TEST_F(Failures, ThreadsThatCannotStartMeanFewerWorkers) {
    KORVINT_POSIX_ONLY("the LD_PRELOAD fault library, POSIX signals");
    Names names;
    for (int i = 0; i < 6; ++i) {
        const std::string name = "i" + std::to_string(i) + ".tif";
        const auto w = static_cast<std::uint32_t>(20 + i);
        put(name, image(w, 10, 16, pattern(std::size_t{w} * 10, static_cast<std::uint32_t>(i))));
        names.push_back(name);
    }
    // A 2100 x 2000 16-bit PackBits image in strips of 16 rows: 8.4 MB of
    // output, decoded on two threads where one can be had.
    {
        const std::uint32_t w = 2100, h = 2000;
        const Samples s = pattern(std::size_t{w} * h, 11);
        GrayImage g;
        g.width = w;
        g.height = h;
        g.bits = 16;
        g.rows_per_strip = 16;
        g.compression = 32773;
        for (std::uint32_t first = 0; first < h; first += 16) {
            Bytes strip;
            for (std::size_t i = std::size_t{first} * w; i < std::size_t{std::min(h, first + 16)} * w; ++i)
                strip.insert(strip.end(), {static_cast<std::uint8_t>(s[i]), static_cast<std::uint8_t>(s[i] >> 8)});
            g.strips.push_back(packbits_encode(strip));
        }
        put("big.tif", gray_image(Order::little, g).bytes());
        names.insert(names.begin() + 2, "big.tif");
    }
    put("bad.tif", {'n', 'o'});
    names.insert(names.begin() + 4, "bad.tif");
    std::string text;
    for (const std::string& n : names) text += n + "\n";
    list(text);
    const ProcessResult one = run({"-j1", "-k", "list"});
    ASSERT_EQ(one.exit_status, 1) << one.err;
    for (const char* threads : {"0", "1", "2"}) {
        fs::remove_all(path("hex"));
        fs::create_directory(path("hex"));
        const ProcessResult r =
            run_with_faults({"-j8", "-k", "list"}, {std::string("KORVINT_FAULT_THREADS=") + threads});
        EXPECT_EQ(r.signal, 0) << threads << ": " << r.err;
        EXPECT_EQ(r.exit_status, one.exit_status) << threads;
        EXPECT_EQ(r.out, one.out) << threads;
        EXPECT_EQ(r.err, one.err) << threads;
        expect_output(hex("big.tif"), 2100, 2000, pattern(std::size_t{2100} * 2000, 11));
        EXPECT_EQ(hex_entries().size(), names.size() - 1) << threads;
    }
    // Without a thread for the signals, a signal mid-write still removes the
    // named temporary file.
    put("hex/big.tif", older_);
    const ProcessResult r = run_with_faults(
        {"-j8", "list"}, {"KORVINT_FAULT_THREADS=0", "KORVINT_FAULT_NO_TMPFILE=1", "KORVINT_FAULT_PATH=/hex",
                          "KORVINT_FAULT_SIGNAL_ON=pwrite", "KORVINT_FAULT_MIN_OFFSET=1000000",
                          "KORVINT_FAULT_SIGNAL=" + std::to_string(SIGTERM)});
    EXPECT_EQ(r.signal, SIGTERM) << r.err;
    for (const std::string& entry : hex_entries()) EXPECT_EQ(entry.rfind(".korvint-", 0), std::string::npos) << entry;
    EXPECT_EQ(read_file(hex("big.tif")), older_);
}

// ---- An address space that fits one job -------------------------------------------

// An 8-bit PackBits image of width x height, in strips of 16 rows, each
// its own bytes. (Unused where the sanitizers skip its test.)
[[maybe_unused]] Bytes packbits_image(std::uint32_t width, std::uint32_t height, std::uint32_t seed) {
    GrayImage g;
    g.width = width;
    g.height = height;
    g.compression = 32773;
    g.rows_per_strip = 16;
    const Samples s = pattern(std::size_t{width} * height, seed, 0xFF);
    for (std::uint32_t first = 0; first < height; first += 16) {
        const std::size_t from = std::size_t{first} * width, to = std::size_t{std::min(height, first + 16)} * width;
        g.strips.push_back(packbits_encode(Bytes(s.begin() + static_cast<std::ptrdiff_t>(from),
                                                 s.begin() + static_cast<std::ptrdiff_t>(to))));
    }
    return gray_image(Order::little, g).bytes();
}

// Under an address-space limit (`ulimit -v`, a scheduler's virtual-memory
// limit) at which one job converts a batch, sixteen jobs convert it whole
// too, with the same lines and the same outputs; an image that cannot fit
// even alone ends the run as it does with one job. The limits are found
// for the binary at hand: the smallest at which one job converts the
// batch, and a little and much more than that.
TEST_F(Failures, AddressSpaceThatFitsOneJobFitsSixteen) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers' shadow memory takes more address space than any limit leaves";
#else
    KORVINT_POSIX_ONLY("address-space limits");
    if (!korvint_binary_is_ours())
        GTEST_SKIP() << "run on the binary built with the tests only (another may be a sanitizer's)";
    // Large images: through libtiff (--lenient) one 4 MiB tile at a time,
    // and through the strict reader (8.7 MB of output, decoded by two
    // readers where a core is free); small ones between.
    Names names;
    std::string text;
    for (std::uint32_t i = 0; i < 8; ++i) {
        const std::string big = "big" + std::to_string(i) + ".tif", small = "small" + std::to_string(i) + ".tif";
        if (i % 4 == 3) {
            put(big, packbits_image(2900, 1500, i));
        } else {
            put("plain.tif", image(2048, 2048, 8, pattern(2048 * 2048, i, 0xFF)));
            ASSERT_EQ(tiffcp({"-c", "zip", "-t", "-w", "2048", "-l", "2048", path("plain.tif"), path(big)}).exit_status,
                      0);
        }
        put(small, image(30, 20, 16, pattern(30 * 20, 100 + i)));
        names.insert(names.end(), {big, small});
        text += big + "\n" + small + "\n";
    }
    fs::remove(path("plain.tif"));
    list(text);
    list("big0.tif\n", "one.lst");
    auto fresh = [&] {
        fs::remove_all(path("hex"));
        fs::create_directory(path("hex"));
    };
    auto limited = [&](const char* jobs, std::uint64_t mib, std::vector<std::string> args) {
        fresh();
        RunOptions options;
        options.address_space = mib << 20;
        args.insert(args.begin(), jobs);
        return run(args, options);
    };
    const ProcessResult one = run({"-j1", "--lenient", "list"});
    ASSERT_EQ(one.exit_status, 0) << one.err;
    fs::rename(path("hex"), path("ref"));

    // The smallest limit in MiB at which one job converts one large image,
    // then the whole batch.
    std::uint64_t low = 1, high = 1024;
    ASSERT_EQ(limited("-j1", high, {"--lenient", "one.lst"}).exit_status, 0);
    while (high - low > 1) {
        const std::uint64_t mid = (low + high) / 2;
        (limited("-j1", mid, {"--lenient", "one.lst"}).exit_status == 0 ? high : low) = mid;
    }
    while (limited("-j1", high, {"--lenient", "list"}).exit_status != 0)
        ASSERT_LT(++high, low + 64) << "one job needs more and more";
    std::printf("[ limit    ] one job converts the batch in %llu MiB\n", static_cast<unsigned long long>(high));

    for (const std::uint64_t more : {8, 24, 64, 200}) {
        const ProcessResult r = limited("-j16", high + more, {"--lenient", "list"});
        EXPECT_EQ(r.exit_status, 0) << more << " MiB more: " << r.err;
        EXPECT_EQ(r.out, one.out) << more << " MiB more";
        EXPECT_EQ(r.err, one.err) << more << " MiB more";
        ASSERT_EQ(hex_entries(), entries("ref")) << more << " MiB more";
        for (const std::string& n : names) EXPECT_EQ(read_file(hex(n)), read_file(path("ref/" + n))) << more << ": " << n;
    }

    // Tiled Deflate of 8192 x 8192, read through libtiff a row of tiles at
    // a time: 64 MiB held at once, which a limit of 32 MiB more than the
    // batch needs cannot give it even alone.
    {
        GrayImage g;
        g.width = 8192;
        g.height = 8192;
        g.compression = 32773;
        g.rows_per_strip = 64;
        for (std::uint32_t first = 0; first < g.height; first += 64) {
            Bytes strip;
            for (std::uint32_t y = first; y < first + 64; ++y)
                for (std::uint32_t x = 0; x < g.width; ++x) strip.push_back(static_cast<std::uint8_t>(x / 64 + y));
            g.strips.push_back(packbits_encode(strip));
        }
        put("flat.tif", gray_image(Order::little, g).bytes());
        ASSERT_EQ(tiffcp({"-c", "zip", "-t", "-w", "8192", "-l", "8192", path("flat.tif"), path("hog.tif")}).exit_status,
                  0);
        fs::remove(path("flat.tif"));
    }
    list("small0.tif big0.tif hog.tif big1.tif small1.tif\n", "hog.lst");
    const ProcessResult alone = limited("-j1", high + 32, {"--lenient", "hog.lst"});
    EXPECT_EQ(alone.exit_status, 1);
    EXPECT_EQ(alone.out, announced({"small0.tif", "big0.tif"}));
    EXPECT_EQ(alone.err, "memory allocation error.\n");
    const ProcessResult r = limited("-j16", high + 32, {"--lenient", "hog.lst"});
    EXPECT_EQ(r.exit_status, alone.exit_status);
    EXPECT_EQ(r.out, alone.out);
    EXPECT_EQ(r.err, alone.err);
    EXPECT_EQ(hex_entries(), (Names{"big0.tif", "small0.tif"}));
    for (const std::string n : {"small0.tif", "big0.tif"}) EXPECT_EQ(read_file(hex(n)), read_file(path("ref/" + n))) << n;
#endif
}

// ---- Standard output ------------------------------------------------------------

TEST_F(Failures, StandardOutputThatCannotBeWrittenEndsTheRun) {
    three_images();
    RunOptions options;
    options.stdout_path = "/dev/full";
    const ProcessResult r = run({"-k", "list"}, options);
    EXPECT_EQ(r.exit_status, 1);
    // The first image is in place; its line could not be told, so nothing
    // more is done.
    EXPECT_EQ(r.err,
              "korvint: standard output: No space left on device\n"
              "korvint: 1 converted, 0 rejected, 0 not written\n");
    expect_output(hex("a.tif"), 2, 2, sa_);
    EXPECT_EQ(read_file(hex("b.tif")), older_);
    EXPECT_EQ(hex_entries(), (Names{"a.tif", "b.tif"}));
}

// Also when the line goes out around the status line (whose drawing is
// all that stderr then holds).
TEST_F(Failures, ClosedPipeEndsTheRunAsForAnyFilter) {
    KORVINT_POSIX_ONLY("POSIX signals");
    three_images();
    RunOptions options;
    options.stdout_reader_gone = true;
    for (const char* progress : {"--progress=never", "--progress=always"}) {
        const ProcessResult r = run({progress, "list"}, options);
        EXPECT_EQ(r.signal, SIGPIPE) << progress;
        if (std::string(progress) == "--progress=never") EXPECT_EQ(r.err, "");
        else EXPECT_EQ(r.err.find("korvint"), std::string::npos) << r.err;
        EXPECT_EQ(read_file(hex("b.tif")), older_) << progress;
        EXPECT_EQ(hex_entries(), (Names{"a.tif", "b.tif"})) << progress;
    }
}

// stdout a pipe that nobody drains: the line in hand can never be finished,
// yet SIGTERM still ends the run (the end waits for it only a little).
// (A run that the pipe held would be killed after 30 s.)
TEST_F(Failures, StdoutNobodyReadsDoesNotHoldOffTheEnd) {
    KORVINT_POSIX_ONLY("POSIX signals, pipes");
    put("a.tif", image(2, 2, 16, sa_));
    std::string names;
    for (int i = 0; i < 400; ++i) names += "a.tif\n";  // more lines than the pipe holds
    list(names);
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    ASSERT_GT(::fcntl(out[1], F_SETPIPE_SZ, 4096), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        const int null = ::open("/dev/null", O_RDWR);
        if (::chdir(dir_.path().c_str()) != 0 || ::dup2(out[1], 1) < 0 || ::dup2(null, 0) < 0 || ::dup2(null, 2) < 0)
            _exit(126);
        ::close(out[0]);
        ::close(out[1]);
        const std::string binary = korvint_binary();
        char* args[] = {const_cast<char*>(binary.c_str()), const_cast<char*>("-j2"), const_cast<char*>("list"),
                        nullptr};
        ::execv(args[0], args);
        _exit(127);
    }
    ::close(out[1]);
    // Full: less room left than a line takes.
    int held = 0;
    for (int i = 0; i < 3000 && held < 4096 - 21; ++i) {
        ASSERT_EQ(::ioctl(out[0], FIONREAD, &held), 0);
        if (held < 4096 - 21) ::usleep(10000);
    }
    ASSERT_GE(held, 4096 - 21);
    ::kill(pid, SIGTERM);
    const int status = wait_or_kill(pid, 30);
    ::close(out[0]);
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WIFSIGNALED(status) ? WTERMSIG(status) : 0, SIGTERM);
    for (const std::string& entry : hex_entries()) EXPECT_EQ(entry.rfind(".korvint-", 0), std::string::npos) << entry;
}

// ---- An output that would replace its input -------------------------------------

TEST_F(Failures, OutputThatWouldReplaceItsOwnInputIsNotWritten) {
    const Bytes a = image(2, 1, 8, {1, 2}), b = image(1, 1, 8, {3});
    fs::remove(path("hex"));
    fs::create_directory_symlink(".", path("hex"));  // hex is the working directory
    put("a.tif", a);
    put("sub/b.tif", b);
    list("a.tif sub/b.tif\n");
    const ProcessResult r = run();
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              "korvint: ./hex/a.tif: not written (it would replace its input a.tif)\n"
              "korvint: ./hex/sub/b.tif: not written (it would replace its input sub/b.tif)\n");
    EXPECT_EQ(read_file(path("a.tif")), a);
    EXPECT_EQ(read_file(path("sub/b.tif")), b);

    // The output directory given as the inputs' own, from inside it.
    list("b.tif\n", "sub/list");
    RunOptions in_sub;
    in_sub.cwd = path("sub");
    const ProcessResult r2 = run({"-o", ".", "list"}, in_sub);
    EXPECT_EQ(r2.exit_status, 1);
    EXPECT_EQ(r2.out, "");
    EXPECT_EQ(r2.err, "korvint: ./b.tif: not written (it would replace its input b.tif)\n");
    EXPECT_EQ(read_file(path("sub/b.tif")), b);
}

// An input that is a symbolic link (directly, absolutely, or through
// another link) to its own output: writing would replace the only copy.
TEST_F(Failures, InputThatIsALinkToItsOwnOutputIsNotWritten) {
    KORVINT_POSIX_ONLY("symbolic links: Wine shows a Unix link as the file it leads to");
    const Bytes b = image(1, 1, 8, {3}), c = image(2, 1, 8, {4, 5}), d = image(1, 2, 8, {6, 7});
    put("hex/b.tif", b);
    put("hex/c.tif", c);
    put("hex/d.tif", d);
    fs::create_symlink("hex/b.tif", path("b.tif"));
    fs::create_symlink(hex("c.tif"), path("c.tif"));
    fs::create_symlink("./hex/d.tif", path("e.tif"));
    fs::create_symlink("e.tif", path("d.tif"));
    list("b.tif c.tif d.tif\n");
    for (const char* check : {"-k", "-n"}) {
        const std::string what = std::string(check) == "-n" ? "not writable" : "not written";
        const ProcessResult r = run({check, "list"});
        EXPECT_EQ(r.exit_status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "korvint: ./hex/b.tif: " + what + " (it would replace its input b.tif)\n"
                         "korvint: ./hex/c.tif: " + what + " (it would replace its input c.tif)\n"
                         "korvint: ./hex/d.tif: " + what + " (it would replace its input d.tif)\n"
                         "korvint: 0 " + (what == "not written" ? "converted" : "ok") + ", 0 rejected, 3 " + what + "\n");
        EXPECT_EQ(read_file(hex("b.tif")), b);
        EXPECT_EQ(read_file(hex("c.tif")), c);
        EXPECT_EQ(read_file(hex("d.tif")), d);
        EXPECT_EQ(hex_entries(), (Names{"b.tif", "c.tif", "d.tif"}));
    }
}

TEST_F(Failures, LinksAtTheOutputAreReplacedNotFollowed) {
    // A hard link and a symbolic link to the input at the output path:
    // replacing them loses nothing, so they are replaced.
    put("a.tif", image(2, 1, 8, {1, 2}));
    put("b.tif", image(1, 1, 8, {3}));
    const Bytes a = read_file(path("a.tif")), b = read_file(path("b.tif"));
    fs::create_hard_link(path("a.tif"), hex("a.tif"));
    fs::create_symlink(path("b.tif"), hex("b.tif"));
    list("a.tif b.tif\n");
    const ProcessResult r = run();
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.out, announced({"a.tif", "b.tif"}));
    expect_output(hex("a.tif"), 2, 1, {1, 2});
    expect_output(hex("b.tif"), 1, 1, {3});
    EXPECT_EQ(read_file(path("a.tif")), a);
    EXPECT_EQ(read_file(path("b.tif")), b);
}

TEST_F(Failures, NameThatClimbsOutOfTheOutputDirectoryIsNotWritten) {
    fs::create_directories(path("work/sub"));
    put("x.tif", image(1, 1, 8, {5}));
    put("work/y.tif", image(1, 1, 8, {6}));
    list("../x.tif y.tif sub/../../x.tif\n", "work/list");
    fs::create_directory(path("work/hex"));
    RunOptions in_work;
    in_work.cwd = path("work");
    const ProcessResult r = run({"-k", "list"}, in_work);
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.out, announced({"y.tif"}));
    EXPECT_EQ(r.err,
              "korvint: ./hex/../x.tif: not written (outside the output directory)\n"
              "korvint: ./hex/sub/../../x.tif: not written (outside the output directory)\n"
              "korvint: 1 converted, 0 rejected, 2 not written\n");
    EXPECT_EQ(entries("work"), (Names{"hex", "hex/y.tif", "list", "sub", "y.tif"}));
}

// A link in the output directory to a directory on another disk takes the
// outputs of the names through it there; a ".." in a name is taken back on
// the text, never by the system through a link, and a name whose ".." would
// climb back over a link is not written: the system would take it to the
// link's parent, outside the output directory.
TEST_F(Failures, DotDotAfterALinkIsNotWrittenThroughIt) {
    KORVINT_POSIX_ONLY("symbolic links: Wine shows a Unix link as the file it leads to");
    fs::create_directories(path("elsewhere/deep/in"));
    fs::create_directory_symlink(path("elsewhere/deep"), hex("big"));
    fs::create_directory(hex("sub"));
    put("elsewhere/b.tif", older_);
    fs::create_directories(path("big/in"));
    fs::create_directories(path("sub"));
    fs::create_directories(path("gone"));
    put("big/x.tif", image(1, 1, 8, {1}));
    put("big/y.tif", image(2, 1, 8, {2, 3}));
    put("b.tif", image(1, 2, 8, {4, 5}));
    put("a.tif", image(1, 1, 8, {6}));
    put("c.tif", image(1, 1, 8, {7}));
    // big/in/..: "in" is a directory below the link, reached without "..";
    // gone/..: hex/gone does not exist, and ".." takes it back all the same;
    // big/in/../..: the second ".." climbs back over the link.
    list("big/x.tif big/in/../y.tif big/../b.tif sub/../a.tif big/in/../../b.tif gone/../c.tif\n");
    const Names written = {"big/x.tif", "big/in/../y.tif", "sub/../a.tif", "gone/../c.tif"};

    const ProcessResult checked = run({"-n", "list"});
    EXPECT_EQ(checked.exit_status, 1);
    EXPECT_EQ(checked.out,
              "big/x.tif : ok 1 x 1, 8 bits, uncompressed\n"
              "big/in/../y.tif : ok 2 x 1, 8 bits, uncompressed\n"
              "sub/../a.tif : ok 1 x 1, 8 bits, uncompressed\n"
              "gone/../c.tif : ok 1 x 1, 8 bits, uncompressed\n");
    EXPECT_EQ(checked.err,
              "korvint: ./hex/big/../b.tif: not writable ('..' after the symbolic link ./hex/big)\n"
              "korvint: ./hex/big/in/../../b.tif: not writable ('..' after the symbolic link ./hex/big)\n"
              "korvint: 4 ok, 0 rejected, 2 not writable\n");

    const ProcessResult r = run({"-k", "list"});
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.out, announced(written));
    EXPECT_EQ(r.err,
              "korvint: ./hex/big/../b.tif: not written ('..' after the symbolic link ./hex/big)\n"
              "korvint: ./hex/big/in/../../b.tif: not written ('..' after the symbolic link ./hex/big)\n"
              "korvint: 4 converted, 0 rejected, 2 not written\n");
    expect_output(path("elsewhere/deep/x.tif"), 1, 1, {1});
    expect_output(path("elsewhere/deep/y.tif"), 2, 1, {2, 3});
    expect_output(hex("a.tif"), 1, 1, {6});
    expect_output(hex("c.tif"), 1, 1, {7});
    EXPECT_EQ(read_file(path("elsewhere/b.tif")), older_);
    EXPECT_EQ(entries("elsewhere"), (Names{"b.tif", "deep", "deep/in", "deep/x.tif", "deep/y.tif"}));
    // Nothing else in hex/, the link aside (a listing would follow it).
    ASSERT_TRUE(fs::is_symlink(hex("big")));
    fs::remove(hex("big"));
    EXPECT_EQ(hex_entries(), (Names{"a.tif", "c.tif", "sub"}));
}

// ---- Lists ------------------------------------------------------------------------

TEST_F(Failures, ListThatIsADirectoryCannotBeOpened) {
    fs::create_directory(path("dir"));
    for (const std::vector<std::string>& args : {std::vector<std::string>{"dir"}, {"-k", "dir"}, {"-0", "dir"}}) {
        const ProcessResult r = run(args);
        EXPECT_EQ(r.exit_status, 246);
        EXPECT_EQ(r.out, "cannot open dir \n");
        EXPECT_EQ(r.err, "");
    }
}

TEST_F(Failures, NulBytesSeparateNamesAndAByteOrderMarkIsSkipped) {
    put("a.tif", image(1, 1, 8, {1}));
    put("b.tif", image(1, 1, 8, {2}));
    put("c.tif", image(1, 1, 8, {3}));
    list(std::string("\xEF\xBB\xBF" "a.tif\0b.tif\n\0\0c.tif\0", 23));
    const ProcessResult r = run();
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.out, announced({"a.tif", "b.tif", "c.tif"}));
    // Only at the very start: elsewhere the bytes are part of a name.
    list("a.tif \xEF\xBB\xBF" "b.tif\n");
    const ProcessResult later = run();
    EXPECT_EQ(later.exit_status, 1);
    EXPECT_EQ(later.err, "\xEF\xBB\xBF" "b.tif : file not found.\n");
}

TEST_F(Failures, StandardInputThatCannotBeReadIsAListThatCannotBeOpened) {
    KORVINT_POSIX_ONLY("a directory as standard input");
    const ProcessResult r = run_process({"/bin/bash", "-c", "exec \"$0\" - < .", korvint_binary()}, dir_.path());
    EXPECT_EQ(r.exit_status, 246);
    EXPECT_EQ(r.out, "cannot open - \n");
    EXPECT_EQ(r.err, "");
}

// The list's first block is read; the next read fails. The names read
// before it are converted.
TEST_F(Failures, ListReadErrorAfterNamesEndsTheRun) {
    KORVINT_POSIX_ONLY("the LD_PRELOAD fault library");
    three_images();
    for (const char* jobs : {"-j1", "-j4"}) {
        const ProcessResult r = run_with_faults(
            {jobs, "-k", "list"}, {"KORVINT_FAULT_PATH=/list", "KORVINT_FAULT_READ=5", "KORVINT_FAULT_NTH=2"});
        EXPECT_EQ(r.exit_status, 1) << jobs;
        EXPECT_EQ(r.out, announced({"a.tif", "b.tif", "c.tif"})) << jobs;
        EXPECT_EQ(r.err,
                  "korvint: list: read error (Input/output error)\n"
                  "korvint: 3 converted, 0 rejected, 0 not written\n")
            << jobs;
    }
}

}  // namespace
