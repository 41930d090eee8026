// What differs on Windows, checked against korvint.exe under Wine
// (KORVINT_TEST_PLATFORM=windows; skipped otherwise): the output separator
// and line ends as written, the list that cannot be opened as the whole exit
// code -10, an output held open by another program, Ctrl-C, device and
// reserved names, names Windows compares or writes otherwise (case, ':',
// trailing dots), --failed to the console, UTF-8 and long names, wildcards
// after --images, names in the ANSI code page. The Windows helper program
// (tests/tools/win_helper.cpp) is $KORVINT_TEST_WINDOWS_HELPER.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/black_box.h"
#include "support/checks.h"
#include "support/tiff_io.h"

namespace {

namespace fs = std::filesystem;
using namespace tiff_test;

class Windows : public BlackBox {
protected:
    void SetUp() override {
        if (!windows_binary()) GTEST_SKIP() << "korvint.exe only (KORVINT_TEST_PLATFORM=windows)";
        BlackBox::SetUp();
    }

    static std::string helper() {
        const char* h = std::getenv("KORVINT_TEST_WINDOWS_HELPER");
        return h != nullptr ? h : "";
    }

    // Temporaries and other names korvint left in a directory.
    Names temporaries(const std::string& dir = "hex") const {
        Names found;
        for (const std::string& n : entries(dir))
            if (n.find(".korvint-") != std::string::npos) found.push_back(n);
        return found;
    }
};

// Text of whole lines, each ending in CR LF.
bool crlf_lines(const std::string& text) {
    if (text.size() < 2 || text.compare(text.size() - 2, 2, "\r\n") != 0) return false;
    for (std::size_t i = 0; i < text.size(); ++i)
        if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) return false;
    return true;
}

// A program started under Wine in the test's directory, with a pipe to its
// stdin and one from its stdout (or its stdout written to the file
// stdout_file), ended by the test.
class Child {
public:
    Child(const std::vector<std::string>& argv, const std::string& cwd, const std::string& stdout_file = {}) {
        int in[2], out[2];
        if (::pipe(in) != 0 || ::pipe(out) != 0) throw std::runtime_error("pipe failed");
        pid_ = ::fork();
        if (pid_ < 0) throw std::runtime_error("fork failed");
        if (pid_ == 0) {
            ::dup2(in[0], 0);
            const int to_file = stdout_file.empty() ? -1 : ::open(stdout_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2(to_file >= 0 ? to_file : out[1], 1);
            if (to_file >= 0) ::close(to_file);
            ::close(in[0]);
            ::close(in[1]);
            ::close(out[0]);
            ::close(out[1]);
            if (::chdir(cwd.c_str()) != 0) ::_exit(127);
            std::vector<char*> args;
            for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            ::execvp(args[0], args.data());
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        to_ = in[1];
        from_ = out[0];
    }
    ~Child() {
        close_stdin();
        if (from_ >= 0) ::close(from_);
        if (pid_ > 0) wait();
    }

    // The first line it writes.
    std::string line() {
        std::string s;
        char c;
        while (::read(from_, &c, 1) == 1 && c != '\n') s += c;
        if (!s.empty() && s.back() == '\r') s.pop_back();
        return s;
    }
    void close_stdin() {
        if (to_ >= 0) ::close(to_);
        to_ = -1;
    }
    pid_t pid() const { return pid_; }
    // The exit status, -1 when a signal ended it.
    int wait() {
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    pid_t pid_ = -1;
    int to_ = -1;
    int from_ = -1;
};

// Runs argv in cwd on a new pseudo-terminal, its output read (into shown,
// when given); its exit status, -1 when a signal ended it.
int on_terminal(const std::vector<std::string>& argv, const std::string& cwd, std::string* shown = nullptr) {
    int master = -1;
    const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
    if (pid < 0) throw std::runtime_error("forkpty failed");
    if (pid == 0) {
        if (::chdir(cwd.c_str()) != 0) ::_exit(126);
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(master, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // EIO once the child's side is closed
        if (shown != nullptr) shown->append(buf, static_cast<std::size_t>(n));
    }
    ::close(master);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Outputs are .\hex\ + the name as written, -o joins with '\', a name may
// use either slash; stdout and stderr lines end in CR LF; --failed is the
// list korvint reads back, NUL or LF separated as given.
TEST_F(Windows, SeparatorAndLineEndsAsWritten) {
    put("a.tif", image(2, 1, 8, {5, 6}));
    put("sub/b.tif", image(1, 1, 16, {700}));
    put("sub/c.tif", image(1, 1, 8, {9}));
    put("bad.tif", Bytes{'n', 'o', 'p', 'e'});
    fs::create_directories(path("hex/sub"));
    list("a.tif sub/b.tif sub\\c.tif bad.tif\n");
    const ProcessResult r = run_raw({"-k", "--failed=failed.txt", "list"});
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.out,
              "a.tif -> .\\hex\\a.tif \r\nsub/b.tif -> .\\hex\\sub/b.tif \r\nsub\\c.tif -> .\\hex\\sub\\c.tif \r\n");
    EXPECT_TRUE(crlf_lines(r.err)) << r.err;
    expect_output(hex("a.tif"), 2, 1, {5, 6});
    expect_output(hex("sub/b.tif"), 1, 1, {700});
    expect_output(hex("sub/c.tif"), 1, 1, {9});
    const Bytes failed = read_file(path("failed.txt"));
    EXPECT_EQ(std::string(failed.begin(), failed.end()), "bad.tif\n");

    fs::create_directories(path("out"));
    list("a.tif\n");
    const ProcessResult o = run_raw({"-o", "out", "list"});
    EXPECT_EQ(o.exit_status, 0) << o.err;
    EXPECT_EQ(o.out, "a.tif -> out\\a.tif \r\n");
    expect_output(path("out/a.tif"), 2, 1, {5, 6});
}

// --flat takes what follows the last '\\' or '/' and a drive's "Z:".
TEST_F(Windows, FlatOutputIsTheLastComponent) {
    put("data/a.tif", image(1, 1, 8, {1}));
    put("b.tif", image(1, 1, 8, {2}));
    put("sub/c.tif", image(1, 1, 8, {3}));
    std::string a = "Z:" + path("data/a.tif");
    std::replace(a.begin(), a.end(), '/', '\\');
    const ProcessResult r = run_raw({"--flat", "--mkdir", "-o", "out", "--images", a, "Z:b.tif", "sub\\c.tif"});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.out, a + " -> out\\a.tif \r\nZ:b.tif -> out\\b.tif \r\nsub\\c.tif -> out\\c.tif \r\n");
    expect_output(path("out/a.tif"), 1, 1, {1});
    expect_output(path("out/b.tif"), 1, 1, {2});
    expect_output(path("out/c.tif"), 1, 1, {3});
    EXPECT_EQ(entries("out"), (Names{"a.tif", "b.tif", "c.tif"}));
}

// --help names the default output directory as Windows writes it.
TEST_F(Windows, HelpNamesOutputsAsWritten) {
    const ProcessResult r = run_raw({"--help"});
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_NE(r.out.find("TIFF at .\\hex\\<name>,"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("The directory .\\hex must exist."), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("write DIR\\<name> instead of .\\hex\\<name>\r\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("./hex"), std::string::npos) << r.out;
}

// The list that cannot be opened ends with -10, the whole Windows exit code
// (Wine's own status keeps its low byte, 246).
TEST_F(Windows, ListThatCannotBeOpenedExitsWithMinusTen) {
    ASSERT_FALSE(helper().empty()) << "KORVINT_TEST_WINDOWS_HELPER is not set";
    std::vector<std::string> argv = korvint_command();
    argv.insert(argv.begin() + 1, helper());
    argv.insert(argv.begin() + 2, "status");
    argv.push_back("no-such-list.txt");
    RunOptions options;
    options.cwd = dir_.path();
    const ProcessResult r = run_process(argv, options);
    EXPECT_EQ(r.out, "cannot open no-such-list.txt \r\nexit code 0xFFFFFFF6\r\n");
}

// An output another program holds open (an image viewer), sharing nothing
// or sharing deletion (which lets others rename it, yet not replace it), is
// not written, with the reason; the older file stays as it was, nothing is
// left behind, and the other images are written.
TEST_F(Windows, OutputHeldOpenByAnotherProgramIsNotWritten) {
    ASSERT_FALSE(helper().empty()) << "KORVINT_TEST_WINDOWS_HELPER is not set";
    put("a.tif", image(2, 1, 8, {5, 6}));
    put("b.tif", image(1, 1, 8, {7}));
    const Bytes older{'o', 'l', 'd'};
    list("a.tif b.tif\n");
    for (const char* hold : {"hold", "hold-sharing-delete"}) {
        SCOPED_TRACE(hold);
        fs::remove_all(path("hex"));
        put("hex/a.tif", older);
        std::vector<std::string> argv = korvint_command();
        argv.back() = helper();
        argv.push_back(hold);
        argv.push_back("hex/a.tif");
        Child viewer(argv, dir_.path());
        ASSERT_EQ(viewer.line(), "held");
        const ProcessResult r = run({"-k", "list"});
        viewer.close_stdin();
        EXPECT_EQ(viewer.wait(), 0);
        EXPECT_EQ(r.exit_status, 1);
        EXPECT_EQ(r.out, announced({"b.tif"}));
        EXPECT_NE(r.err.find("korvint: ./hex/a.tif: not written (the file is in use by another program)\n"),
                  std::string::npos)
            << r.err;
        EXPECT_EQ(read_file(hex("a.tif")), older);
        expect_output(hex("b.tif"), 1, 1, {7});
        EXPECT_EQ(hex_entries(), (Names{"a.tif", "b.tif"}));
    }
}

// Ctrl-C (Wine turns SIGINT into the console's CTRL_C_EVENT) while an
// output is being written removes every temporary and ends the run with
// STATUS_CONTROL_C_EXIT, whose low byte (0x3A) is what Wine reports.
TEST_F(Windows, CtrlCRemovesEveryTemporary) {
    const Bytes older{'o', 'l', 'd'};
    put("a.tif", image(1, 1, 8, {1}));
    put("huge.tif", image(4000, 3000, 16, pattern(4000 * 3000, 5)));
    put("hex/huge.tif", older);
    list("a.tif huge.tif\n");
    std::vector<std::string> argv = korvint_command();
    argv.insert(argv.end(), {"-j1", "list"});
    // Its progress lines into a file: nobody reads them, and under a loaded
    // machine Wine has failed the first write to an unread pipe (EINVAL).
    Child run(argv, dir_.path(), path("run.out"));
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (temporaries().empty() && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_FALSE(temporaries().empty()) << "no temporary was ever seen; stdout: " << [&] { const Bytes b = read_file(path("run.out")); return std::string(b.begin(), b.end()); }();
    ::kill(run.pid(), SIGINT);
    EXPECT_EQ(run.wait(), 0x3A);
    EXPECT_EQ(temporaries(), Names{});
    // Wine delivers the event a moment later: the output may have been put
    // in place meanwhile, but whole, never in part.
    if (read_file(hex("huge.tif")) != older) expect_output(hex("huge.tif"), 4000, 3000, pattern(4000 * 3000, 5));
}

// Names of devices (CON, NUL, COM1, a named pipe) are no images: refused as
// any non-TIFF without a byte read or a wait; output names Windows cannot
// give a file (a trailing dot or blank, which it would drop) are not written.
TEST_F(Windows, DeviceAndReservedNames) {
    const std::vector<std::string> devices{"CON", "nul.tif", "aux.tif", "COM1", "sub/con.tif", "\\\\.\\pipe\\korvint-test"};
    std::string names;
    for (const std::string& d : devices) names += d + "\n";
    list(names);
    const ProcessResult r = run_raw({"-k", "list"});
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.out, "");
    for (const std::string& d : devices)
        EXPECT_NE(r.err.find(d + " : bad magic number.\r\n"), std::string::npos) << d << "\n" << r.err;
    EXPECT_EQ(hex_entries(), Names{});

    put("a.tif", image(1, 1, 8, {3}));
    const ProcessResult dot = run({"--images", "a.tif.", "a.tif "});
    EXPECT_EQ(dot.exit_status, 1);
    EXPECT_NE(dot.err.find("korvint: ./hex/a.tif.: not written (a name Windows reserves or cannot hold)\n"), std::string::npos) << dot.err;
    EXPECT_NE(dot.err.find("korvint: ./hex/a.tif : not written (a name Windows reserves or cannot hold)\n"), std::string::npos) << dot.err;
    EXPECT_EQ(hex_entries(), Names{});
}

// A ':' below the output directory would write a hidden stream of another
// file (a.tif:s, Z:a.tif: the stream a.tif of a file Z) or reach a drive
// (Z:/...), and a directory ending in a dot or a blank would be another
// directory: not written (not writable with --check), with nothing created,
// not even by --mkdir.
TEST_F(Windows, NamesWindowsWouldWriteElsewhereAreNotWritten) {
    put("a.tif", image(1, 1, 8, {3}));
    put("a.tif:s", image(1, 1, 8, {3}));
    // Wine finds "new." as "new", and "new " as it is.
    put("new/x.tif", image(1, 1, 8, {3}));
    put("new /x.tif", image(1, 1, 8, {3}));
    const Names names{"a.tif:s", "new./x.tif", "new /x.tif"};
    for (const char* mode : {"--mkdir", "--check"}) {
        SCOPED_TRACE(mode);
        std::vector<std::string> args{"-k", mode, "--images"};
        args.insert(args.end(), names.begin(), names.end());
        const ProcessResult r = run(args);
        EXPECT_EQ(r.exit_status, 1);
        EXPECT_EQ(r.out, "");
        const std::string refused = mode == std::string("--check") ? "not writable" : "not written";
        for (const std::string& name : names)
            EXPECT_NE(r.err.find("korvint: ./hex/" + name + ": " + refused +
                                 " (a name Windows reserves or cannot hold)\n"),
                      std::string::npos)
                << name << "\n"
                << r.err;
        EXPECT_EQ(hex_entries(), Names{});
    }
}

// A name with a drive or a root names a place of its own, never one below
// the output directory: not written (nor written where it points), and no
// directory is made for it. -o may name a drive: --mkdir makes what is
// missing below the drive's root, never the drive itself (Wine maps Z: to /).
TEST_F(Windows, DrivesAndRootsInNamesAndInDashO) {
    const auto windows_path = [&](const std::string& name) {
        std::string p = path(name);
        for (char& c : p)
            if (c == '/') c = '\\';
        return p;
    };
    put("src/a.tif", image(1, 1, 8, {3}));
    // Each names the input itself (Z:src\a.tif from Z:'s current folder).
    const Names names{"Z:src\\a.tif", "Z:" + windows_path("src/a.tif"), windows_path("src/a.tif"),
                      path("src/a.tif")};
    for (const char* mode : {"--mkdir", "--check"}) {
        SCOPED_TRACE(mode);
        std::vector<std::string> args{"-k", mode, "--images"};
        args.insert(args.end(), names.begin(), names.end());
        const ProcessResult r = run_raw(args);
        EXPECT_EQ(r.exit_status, 1);
        EXPECT_EQ(r.out, "");
        const std::string refused = mode == std::string("--check") ? "not writable" : "not written";
        for (const std::string& name : names)
            EXPECT_NE(r.err.find("korvint: .\\hex\\" + name + ": " + refused + " (outside the output directory)\r\n"),
                      std::string::npos)
                << name << "\n"
                << r.err;
        EXPECT_EQ(hex_entries(), Names{});
        EXPECT_EQ(entries("src"), Names{"a.tif"});
    }

    for (const std::string& out : {"Z:" + windows_path("new/deeper"), windows_path("rooted/deeper")}) {
        SCOPED_TRACE(out);
        const ProcessResult r = run_raw({"--mkdir", "-o", out, "--images", "src/a.tif"});
        EXPECT_EQ(r.exit_status, 0) << r.err;
        EXPECT_EQ(r.out, "src/a.tif -> " + out + "\\src/a.tif \r\n");
    }
    expect_output(path("new/deeper/src/a.tif"), 1, 1, {3});
    expect_output(path("rooted/deeper/src/a.tif"), 1, 1, {3});
}

// Windows tells names apart without their case (by its own mapping, beyond
// ASCII too) and drops a trailing dot or blank of a directory: --part deals
// every such spelling of one output to one part, so that two parts never
// write one file, and the status line counts the part alike.
TEST_F(Windows, PartsDealByTheNameWindowsCompares) {
    put("a.tif", image(1, 1, 8, {1}));
    put("é.tif", image(1, 1, 8, {2}));
    put("sub/x.tif", image(1, 1, 8, {3}));
    fs::create_directories(hex("sub"));
    list("A.tif\na.tif\nsub/x.tif\nsub./x.tif\nÉ.tif\né.tif\n");
    const ProcessResult first = run({"--part=0/2", "--progress=always", "list"});
    EXPECT_EQ(first.exit_status, 0) << first.err;
    EXPECT_EQ(first.out, announced({"A.tif", "a.tif", "É.tif", "é.tif"}));
    EXPECT_NE(first.err.find("/4]"), std::string::npos) << first.err;
    const ProcessResult second = run({"--part=1/2", "--progress=always", "list"});
    EXPECT_EQ(second.exit_status, 1);
    EXPECT_EQ(second.out, announced({"sub/x.tif"}));
    EXPECT_NE(second.err.find("korvint: ./hex/sub./x.tif: not written (a name Windows reserves or cannot hold)\n"),
              std::string::npos)
        << second.err;
    EXPECT_NE(second.err.find("/2]"), std::string::npos) << second.err;
    expect_output(hex("sub/x.tif"), 1, 1, {3});
}

// --failed=CON sends the names to the console as they come, as a terminal
// gets them on other systems; without a console it says so and converts
// nothing.
TEST_F(Windows, FailedNamesToTheConsole) {
    ASSERT_FALSE(helper().empty()) << "KORVINT_TEST_WINDOWS_HELPER is not set";
    put("a.tif", image(1, 1, 8, {1}));
    put("bad.tif", Bytes{'n', 'o', 'p', 'e'});
    list("nope.tif\na.tif\nbad.tif\n");
    const ProcessResult none = run({"-k", "--failed=CON", "list"});
    EXPECT_EQ(none.exit_status, 1);
    EXPECT_EQ(none.out, "");
    EXPECT_EQ(none.err, "korvint: CON: cannot create (no console to write to)\n");
    EXPECT_EQ(hex_entries(), Names{});

    // On a terminal, Wine gives the helper a console, which korvint shares.
    std::vector<std::string> argv = korvint_command();
    argv.insert(argv.begin() + 1, {helper(), "console", "report.txt"});
    argv.insert(argv.end(), {"-k", "--failed=CON", "list"});
    EXPECT_EQ(on_terminal(argv, dir_.path()), 0);
    const Bytes report = read_file(path("report.txt"));
    EXPECT_EQ(std::string(report.begin(), report.end()),
              "console: nope.tif\nconsole: bad.tif\nexit code 0x00000001\n");
    expect_output(hex("a.tif"), 1, 1, {1});
}

// Wine's console takes virtual-terminal processing and still shows the
// escape sequences as text ("[K" and pieces of earlier lines): such a
// console gets no status line, only the progress lines and the summary.
TEST_F(Windows, NoStatusLineOnAConsoleThatShowsEscapesAsText) {
    Names names;
    for (int i = 0; i < 5; ++i) {
        names.push_back("s" + std::to_string(i) + ".tif");
        put(names.back(), image(1, 1, 8, {static_cast<std::uint16_t>(i)}));
    }
    std::vector<std::string> argv = korvint_command();
    argv.insert(argv.end(), {"-k", "--images"});
    argv.insert(argv.end(), names.begin(), names.end());
    std::string shown;
    EXPECT_EQ(on_terminal(argv, dir_.path(), &shown), 0);
    // Wine draws its screen with sequences of its own: it hides and shows
    // the cursor around a character, and moves it over blanks.
    for (const std::string drawn : {"\033[?25l", "\033[?25h", "\033[K\033[1C"})
        for (std::size_t at; (at = shown.find(drawn)) != std::string::npos;)
            shown.replace(at, drawn.size(), drawn.back() == 'C' ? " " : "");
    EXPECT_NE(shown.find("s4.tif -> .\\hex\\s4.tif"), std::string::npos) << shown;
    EXPECT_NE(shown.find("korvint: 5 converted"), std::string::npos) << shown;
    EXPECT_EQ(shown.find("ETA"), std::string::npos) << shown;
    EXPECT_EQ(shown.find("/5]"), std::string::npos) << shown;
    for (const std::string& name : names) expect_output(hex(name), 1, 1, {static_cast<std::uint16_t>(name[1] - '0')});
}

// UTF-8 names open and are written, from the list, with -0, from stdin and
// as arguments; so do paths longer than MAX_PATH.
TEST_F(Windows, Utf8AndLongNames) {
    put("é.tif", image(1, 1, 8, {1}));
    put("日本語.tif", image(1, 1, 8, {2}));
    list("é.tif 日本語.tif\n");
    ProcessResult r = run({"list"});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.out, announced({"é.tif", "日本語.tif"}));
    expect_output(hex("é.tif"), 1, 1, {1});
    expect_output(hex("日本語.tif"), 1, 1, {2});

    fs::remove_all(path("hex"));
    fs::create_directory(path("hex"));
    list(std::string("é.tif\0日本語.tif\0", sizeof "é.tif\0日本語.tif\0" - 1), "nul-list");
    r = run({"-0", "nul-list"});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(hex_entries(), (Names{"é.tif", "日本語.tif"}));

    RunOptions in;
    in.stdin_data = "日本語.tif\n";
    r = run({"-"}, in);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.out, announced({"日本語.tif"}));
    r = run({"--images", "é.tif"});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.out, announced({"é.tif"}));

    std::string deep;
    for (int i = 0; i < 4; ++i) deep += std::string(70, static_cast<char>('k' + i)) + "/";
    deep += "long-é.tif";
    ASSERT_GT(deep.size() + dir_.path().size(), 260u);
    put(deep, image(2, 1, 16, {11, 12}));
    list(deep + "\n");
    r = run({"--mkdir", "list"});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.out, announced({deep}));
    expect_output(hex(deep), 2, 1, {11, 12});
}

// cmd and PowerShell leave wildcards to the program: after --images a '*'
// or '?' in the last component is the files it matches, in the order
// Windows compares names (case aside, whatever the order read), with the
// directory part as typed and without directories or hidden files; a
// pattern that matches nothing is the name not found. As LIST, a pattern
// of TIFF images is told to go after --images, as on other systems.
TEST_F(Windows, WildcardsAreExpanded) {
    put("B.tif", image(1, 1, 8, {2}));
    put("c.TIF", image(1, 1, 8, {3}));
    put("a.tif", image(1, 1, 8, {1}));
    put(".hidden.tif", image(1, 1, 8, {9}));  // hidden, as Wine shows dot files
    put("notes.txt", Bytes{'a', '.', 't', 'i', 'f', '\n'});
    put("sub/y.tif", image(1, 1, 8, {5}));
    put("sub/x.tif", image(1, 1, 8, {4}));
    put("sub/xy.tif", image(1, 1, 8, {6}));
    fs::create_directories(path("dir.tif"));
    fs::create_directories(hex("sub"));
    const ProcessResult r = run({"-k", "--images", "*.tif", "sub\\?.tif", "none*.tif"});
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.out, announced({"a.tif", "B.tif", "c.TIF", "sub/x.tif", "sub/y.tif"}));
    EXPECT_NE(r.err.find("none*.tif : file not found.\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("korvint: 5 converted, 1 rejected"), std::string::npos) << r.err;
    EXPECT_EQ(hex_entries(), (Names{"B.tif", "a.tif", "c.TIF", "sub", "sub/x.tif", "sub/y.tif"}));
    expect_output(hex("a.tif"), 1, 1, {1});
    expect_output(hex("sub/y.tif"), 1, 1, {5});

    const ProcessResult tiffs = run({"*.tif"});
    EXPECT_EQ(tiffs.exit_status, 1);
    EXPECT_EQ(tiffs.out, "");
    EXPECT_EQ(tiffs.err,
              "korvint: *.tif: is a TIFF image, not a list of names (to convert images named on the command line, "
              "use --images)\n");
    // A pattern of files that are no images is the list that cannot be opened.
    const ProcessResult text = run({"*.txt"});
    EXPECT_EQ(text.out, "cannot open *.txt \n");
    EXPECT_EQ(text.err, "");
}

// A list written in the system's ANSI code page (by `dir` on a console that
// is not UTF-8: ü as the byte 0xFC in cp1252) names its files in it, and
// the output is written under the same name; a name that is UTF-8 is only
// ever taken as UTF-8 ("ü" is never "Ã¼").
TEST_F(Windows, NamesInTheAnsiCodePage) {
    put("übersicht.tif", image(2, 1, 8, {7, 8}));
    put("ü.tif", image(1, 1, 8, {1}));
    put("Ã¼.tif", image(1, 1, 8, {2}));
    list("\xfc" "bersicht.tif\n\xc3\xbc.tif\n");
    const ProcessResult r = run({"list"});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.out, announced({"\xfc" "bersicht.tif", "ü.tif"}));
    EXPECT_EQ(hex_entries(), (Names{"ü.tif", "übersicht.tif"}));
    expect_output(hex("übersicht.tif"), 2, 1, {7, 8});
    expect_output(hex("ü.tif"), 1, 1, {1});
}

}  // namespace
