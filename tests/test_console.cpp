// What a person at the terminal and a script see beyond the progress lines:
// a TIFF given as the list, names on the command line (--images), JSON
// reports (--json) and the live status line (--progress), the last one in a
// real pseudo-terminal, where names that would steer it are shown escaped.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <tuple>
#include <vector>

#include "support/black_box.h"
#include "support/checks.h"
#include "support/child.h"

namespace {

namespace fs = std::filesystem;
using namespace tiff_test;

class Console : public BlackBox {};

// ---- A TIFF image where the list belongs -----------------------------------

TEST_F(Console, TiffGivenAsTheListIsRefusedInOneLine) {
    const std::string tail = ": is a TIFF image, not a list of names (to convert images named on the command line, "
                             "use --images)\n";
    put("a.tif", image(2, 1, 8, {1, 2}));
    put("b.tif", image(2, 1, 8, {3, 4}, Order::big));
    put("big.tif", Bytes{'I', 'I', 43, 0, 8, 0, 0, 0});
    put("bigmm.tif", Bytes{'M', 'M', 0, 43});
    // korvint *.tif, with and without -k, and -0: the first image is the
    // list, and nothing is converted.
    struct Case {
        std::vector<std::string> args;
        std::string list;
    };
    for (const Case& c : {Case{{"a.tif", "b.tif"}, "a.tif"}, Case{{"-k", "b.tif", "a.tif"}, "b.tif"},
                          Case{{"-0", "-k", "big.tif"}, "big.tif"}, Case{{"-k", "bigmm.tif"}, "bigmm.tif"}}) {
        const ProcessResult r = run(c.args);
        EXPECT_EQ(r.exit_status, 1) << c.list;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "korvint: " + c.list + tail);
    }
    // From standard input too.
    const Bytes bytes = read_file(path("a.tif"));
    RunOptions piped;
    piped.stdin_data = std::string(bytes.begin(), bytes.end());
    EXPECT_EQ(run({"-k", "-"}, piped).err, "korvint: -" + tail);
    EXPECT_EQ(hex_entries(), Names{});
    // A list whose first name merely starts like a header is a list (a
    // name Windows cannot hold: '*').
    if (windows_binary()) return;
    list("II*x.tif\n");
    put("II*x.tif", image(1, 1, 8, {7}));
    EXPECT_EQ(run().out, announced({"II*x.tif"}));
}

// ---- --images ----------------------------------------------------------------

// A few thousand names on the command line behave as the same list in a
// file: order, -j, -k, --failed, --part and -u alike.
TEST_F(Console, ImagesNamedOnTheCommandLine) {
    KORVINT_POSIX_ONLY("3,000 names as arguments: a Windows command line holds 32,767 characters");
    Names names;
    for (int i = 0; i < 3000; ++i) {
        std::string name = "d" + std::to_string(i % 7) + "/i" + std::to_string(i) + ".tif";
        names.push_back(name);
        put(name, image(1, 1, 8, {static_cast<std::uint16_t>(i & 0xFF)}));
        if (i % 7 == 0) fs::create_directories(hex("d" + std::to_string(i % 7)));
    }
    std::string text;
    for (const std::string& n : names) text += n + "\n";
    list(text);
    std::vector<std::string> args{"-k", "--mkdir", "-j4", "--images"};
    args.insert(args.end(), names.begin(), names.end());
    const ProcessResult r = run(args);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.out, announced(names));
    EXPECT_EQ(r.err, "korvint: 3000 converted, 0 rejected, 0 not written\n");
    for (int i : {0, 1, 1234, 2999}) expect_output(hex(names[i]), 1, 1, {static_cast<std::uint16_t>(i & 0xFF)});

    // The same as the list file, for a part, with failures and -u (hex/d3
    // is missing before each run, for -u to convert it again).
    put("bad.tif", Bytes{'x', 'y', 'z', 'w'});
    names.insert(names.begin() + 10, "bad.tif");
    names.insert(names.begin(), "bad.tif");
    text.clear();
    for (const std::string& n : names) text += n + "\n";
    list(text);
    for (const std::vector<std::string>& extra :
         {std::vector<std::string>{"--part=1/3", "-j1"}, {"-u", "-j4"}, {"-u", "-j4", "--part=2/3", "--json"}}) {
        std::vector<std::string> from_list{"-k", "--mkdir", "--failed=failed"};
        from_list.insert(from_list.end(), extra.begin(), extra.end());
        std::vector<std::string> from_args = from_list;
        from_list.push_back("list");
        from_args.push_back("--images");
        from_args.insert(from_args.end(), names.begin(), names.end());
        fs::remove_all(path("hex/d3"));
        const ProcessResult by_list = run(from_list);
        const Bytes failed_by_list = read_file(path("failed"));
        fs::remove_all(path("hex/d3"));
        const ProcessResult by_args = run(from_args);
        const std::string label = ::testing::PrintToString(extra);
        EXPECT_EQ(by_args.exit_status, by_list.exit_status) << label;
        EXPECT_EQ(by_args.out.size(), by_list.out.size()) << label;
        // (JSON lines hold times, which differ.)
        if (extra.back() != "--json") {
            EXPECT_EQ(by_args.out, by_list.out) << label;
        }
        EXPECT_EQ(by_args.err, by_list.err) << label;
        EXPECT_EQ(read_file(path("failed")), failed_by_list) << label;
    }
    // Without a part: both bad.tif lines, and only hex/d3 converted again.
    fs::remove_all(path("hex/d3"));
    std::vector<std::string> update{"-k", "-u", "--mkdir", "--images"};
    update.insert(update.end(), names.begin(), names.end());
    const ProcessResult again = run(update);
    Names d3;
    for (const std::string& n : names)
        if (n.rfind("d3/", 0) == 0) d3.push_back(n);
    EXPECT_EQ(again.out, announced(d3));
    EXPECT_EQ(again.err, "bad.tif : bad magic number.\nkorvint: bad.tif: not a TIFF file (header 78 79 7a 77)\n"
                         "bad.tif : bad magic number.\nkorvint: bad.tif: not a TIFF file (header 78 79 7a 77)\n"
                         "korvint: " + std::to_string(d3.size()) + " converted, 2 rejected, 0 not written, " +
                             std::to_string(3000 - d3.size()) + " up to date\n");
    expect_output(hex("d3/i3.tif"), 1, 1, {3});

    // Everything after --images is a name, options included.
    const ProcessResult dash = run({"-k", "--images", "d0/i0.tif", "-j2"});
    EXPECT_EQ(dash.out, announced({"d0/i0.tif"}));
    EXPECT_EQ(dash.err, "-j2 : file not found.\nkorvint: -j2: No such file or directory\n"
                        "korvint: 1 converted, 1 rejected, 0 not written\n");
}

// ---- --json ------------------------------------------------------------------

// Each object of the JSON Lines, parsed by python's json module, as one line
// of fields; names are given back as bytes (through Latin-1 when flagged).
constexpr const char* kJsonDigest = R"PY(
import json, sys
for line in sys.stdin.buffer.read().decode("utf-8").split("\n")[:-1]:
    o = json.loads(line)
    if o.get("summary"):
        keys = ["converted", "ok", "through_libtiff", "rejected", "not_written", "not_writable", "up_to_date",
                "exit_status"]
        print("summary", *[f"{k}={o[k]}" for k in keys if k in o], o["seconds"] >= 0)
        continue
    name = o["name"].encode("latin-1" if o.get("name_bytes") else "utf-8")
    out = o["output"].encode("latin-1" if o.get("output_bytes") else "utf-8")
    assert out == b"./hex/" + name, (out, name)
    print(repr(name), o["index"], o["status"], o["reader"], o["via"], o["width"], o["height"], o["bits"],
          o["compression"], o["message"], o["detail"], o["explanation"], o["bytes_written"], o["seconds"] >= 0,
          sep="|")
)PY";

TEST_F(Console, JsonLinesForAMixedListAtAnyJobCount) {
    KORVINT_POSIX_ONLY("names that are not UTF-8 or hold a backslash, which no Windows name is");
    put("a.tif", image(3, 2, 16, pattern(6, 1)));
    put("bad.tif", Bytes{'n', 'o', 't', ' ', 't', 'i', 'f', 'f'});
    put("c.tif", image(1, 1, 8, {1}));
    put("caf\xe9.tif", image(2, 1, 8, {1, 2}));  // not UTF-8
    put("\xc3\xa9 \"q\" \\ \t.tif", image(1, 2, 8, {3, 4}));  // UTF-8, and characters to escape
    put("old.tif", image(1, 1, 8, {5}));
    const auto fresh_hex = [&] {
        fs::remove_all(path("hex"));
        fs::create_directories(hex("c.tif"));  // its output cannot be written
        put("hex/old.tif", Bytes{'o', 'l', 'd'});
        fs::last_write_time(hex("old.tif"), fs::last_write_time(path("old.tif")) + std::chrono::seconds(5));
    };
    ASSERT_EQ(tiffcp({"-c", "zip", path("a.tif"), path("zip.tif")}).exit_status, 0);
    const std::string names[] = {"a.tif", "bad.tif", "c.tif", "missing.tif", "caf\xe9.tif",
                                 "\xc3\xa9 \"q\" \\ \t.tif", "old.tif", "zip.tif"};
    std::string text;
    for (const std::string& n : names) text += n + '\0';
    list(text);

    const auto digest = [&](const ProcessResult& r) {
        RunOptions feed;
        feed.stdin_data = r.out;
        const ProcessResult parsed = run_process({"python3", "-c", kJsonDigest}, feed);
        EXPECT_EQ(parsed.exit_status, 0) << parsed.err << r.out;
        return parsed.out;
    };
    const std::string expected =
        "b'a.tif'|0|converted|strict|None|3|2|16|uncompressed|None|None|None|199|True\n"
        "b'bad.tif'|1|rejected|strict|None|None|None|None|None|bad magic number.|header 6e 6f 74 20|"
        "not a TIFF file (header 6e 6f 74 20)|0|True\n"
        "b'c.tif'|2|not_written|strict|None|None|None|None|None|Is a directory|TIFFOpen: ./hex/c.tif: Cannot open.|"
        "None|0|True\n"
        "b'missing.tif'|3|rejected|strict|None|None|None|None|None|file not found.|No such file or directory|"
        "No such file or directory|0|True\n"
        "b'caf\\xe9.tif'|4|converted|strict|None|2|1|8|uncompressed|None|None|None|183|True\n"
        "b'\\xc3\\xa9 \"q\" \\\\ \\t.tif'|5|converted|strict|None|1|2|8|uncompressed|None|None|None|191|True\n"
        "b'old.tif'|6|up_to_date|None|None|None|None|None|None|None|None|None|0|True\n"
        "b'zip.tif'|7|converted|libtiff|Compression 8|3|2|16|Deflate|None|None|None|199|True\n"
        "summary converted=4 through_libtiff=1 rejected=2 not_written=1 up_to_date=1 exit_status=1 True\n";
    for (const char* jobs : {"-j1", "-j4"}) {
        fresh_hex();
        const ProcessResult r = run({"--json", "-0", "-k", "-u", "--lenient", jobs, "list"});
        EXPECT_EQ(r.exit_status, 1) << jobs;
        EXPECT_EQ(digest(r), expected) << jobs;
        // stderr keeps its lines.
        EXPECT_EQ(r.err.substr(0, r.err.find('\n') + 1), "bad.tif : bad magic number.\n") << jobs;
        EXPECT_NE(r.err.find("korvint: 4 converted (1 through libtiff), 2 rejected, 1 not written, 1 up to date\n"),
                  std::string::npos);
    }
    // bytes_written is the output's size.
    EXPECT_EQ(fs::file_size(hex("a.tif")), 199u);
    EXPECT_EQ(fs::file_size(hex("zip.tif")), 199u);
    EXPECT_EQ(fs::file_size(hex("caf\xe9.tif")), 183u);
    EXPECT_EQ(fs::file_size(hex("\xc3\xa9 \"q\" \\ \t.tif")), 191u);
    expect_output(hex("caf\xe9.tif"), 2, 1, {1, 2});

    // --check: ok and not_writable; without -k the run stops at the first
    // rejection, and the summary object still closes the report.
    fs::create_directories(path("sub"));
    put("sub/d.tif", image(1, 1, 8, {1}));  // hex/sub is missing
    list("a.tif sub/d.tif bad.tif\n");
    EXPECT_EQ(digest(run({"--json", "-n", "list"})),
              "b'a.tif'|0|ok|strict|None|3|2|16|uncompressed|None|None|None|0|True\n"
              "b'sub/d.tif'|1|not_writable|strict|None|None|None|None|None|No such file or directory|None|None|0|True\n"
              "b'bad.tif'|2|rejected|strict|None|None|None|None|None|bad magic number.|header 6e 6f 74 20|"
              "not a TIFF file (header 6e 6f 74 20)|0|True\n"
              "summary ok=1 through_libtiff=0 rejected=1 not_writable=1 up_to_date=0 exit_status=1 True\n");
    list("bad.tif a.tif\n");
    EXPECT_EQ(digest(run({"--json", "list"})),
              "b'bad.tif'|0|rejected|strict|None|None|None|None|None|bad magic number.|header 6e 6f 74 20|"
              "not a TIFF file (header 6e 6f 74 20)|0|True\n"
              "summary converted=0 through_libtiff=0 rejected=1 not_written=0 up_to_date=0 exit_status=1 True\n");
}

// ---- The status line, in a pseudo-terminal ---------------------------------

struct PtyResult {
    int exit_status = -1;  // -1 when a signal ended it
    int signal = 0;
    std::string screen;  // every byte written to the terminal
};

// Runs argv in cwd with stdin, stdout and stderr on a new pseudo-terminal
// (stdout to stdout_path instead when given). The terminal is raw (no CR
// added before LF) and columns wide.
// With interrupt, the child's process group gets SIGINT once a status line
// has been drawn.
PtyResult run_in_pty(const std::vector<std::string>& argv, const std::string& cwd, const std::string& stdout_path = {},
                     bool interrupt = false, unsigned short columns = 200) {
    termios raw{};
    cfmakeraw(&raw);
    cfsetspeed(&raw, B38400);
    winsize size{};
    size.ws_row = 24;
    size.ws_col = columns;
    int master = -1;
    const pid_t pid = forkpty(&master, nullptr, &raw, &size);
    if (pid < 0) throw std::runtime_error("forkpty failed");
    if (pid == 0) {
        if (::chdir(cwd.c_str()) != 0) _exit(126);
        if (!stdout_path.empty()) {
            int fd = ::open(stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (fd < 0 || ::dup2(fd, 1) < 0) _exit(126);
        }
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execv(args[0], args.data());
        _exit(127);
    }
    PtyResult result;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(master, buf, sizeof buf);
        if (n > 0) {
            result.screen.append(buf, static_cast<std::size_t>(n));
            if (interrupt && result.screen.find("\033[K") != std::string::npos) {
                ::kill(-pid, SIGINT);  // the terminal's process group, as Ctrl-C
                interrupt = false;
            }
        }
        else if (n < 0 && errno == EINTR) continue;
        else break;  // EIO once the child's side is closed
    }
    ::close(master);
    int status = 0;
    ::waitpid(pid, &status, 0);
    result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    return result;
}

// A screen cut into what was drawn: the status line's drawings ("\r" TEXT
// "\e[K"; a clearing has no TEXT) and the plain text between them.
struct Screen {
    std::vector<std::string> drawn;  // every status line drawn, in order
    std::string plain;               // everything else, in order
    std::string fault;               // text printed while a status line showed
};

Screen read_screen(const std::string& screen) {
    Screen s;
    bool shown = false;
    std::size_t at = 0;
    while (at < screen.size()) {
        std::size_t cr = screen.find('\r', at);
        std::string text = screen.substr(at, cr == std::string::npos ? std::string::npos : cr - at);
        if (!text.empty()) {
            if (shown && s.fault.empty()) s.fault = "text over the status line: " + text;
            s.plain += text;
        }
        if (cr == std::string::npos) break;
        std::size_t end = screen.find("\033[K", cr);
        if (end == std::string::npos || screen.find('\n', cr) < end) {
            if (s.fault.empty()) s.fault = "a carriage return outside a drawing";
            at = cr + 1;
            continue;
        }
        std::string status = screen.substr(cr + 1, end - cr - 1);
        if (status.empty()) {
            shown = false;
        } else {
            s.drawn.push_back(status);
            shown = true;
        }
        at = end + 3;
    }
    return s;
}

class StatusLine : public BlackBox {
protected:
    void SetUp() override {
        KORVINT_POSIX_ONLY("pseudo-terminals");
        BlackBox::SetUp();
        put("a.tif", image(2, 2, 8, {1, 2, 3, 4}));
        put("b.tif", image(2, 1, 16, {5, 6}));
        put("bad.tif", Bytes{'n', 'o', 'p', 'e'});
        list("a.tif bad.tif b.tif a.tif\n");
    }
    // korvint's plain lines for that list, with -k.
    const std::string plain_out_ = announced({"a.tif", "b.tif", "a.tif"});
    const std::string reader_lines_ = "bad.tif : bad magic number.\nkorvint: bad.tif: not a TIFF file (header 6e 6f 70 65)\n";
};

// On a terminal: lines are printed whole above the status line (cleared,
// printed, drawn again), the status line counts with the total known, and
// the closing line gives the time and rate.
TEST_F(StatusLine, DrawnAroundEveryOtherLineOnATerminal) {
    for (const char* jobs : {"-j1", "-j3"}) {
        const PtyResult r = run_in_pty({korvint_binary(), "-k", jobs, "list"}, dir_.path());
        EXPECT_EQ(r.exit_status, 1);
        const Screen s = read_screen(r.screen);
        EXPECT_EQ(s.fault, "") << r.screen;
        // Every line in its order: stdout's and stderr's share the terminal.
        const std::string a = "a.tif -> ./hex/a.tif \n";
        EXPECT_EQ(s.plain.substr(0, s.plain.rfind("korvint: 3 converted in ")), a + reader_lines_ + "b.tif -> ./hex/b.tif \n" + a)
            << r.screen;
        EXPECT_TRUE(std::regex_match(s.plain.substr(s.plain.rfind("korvint: ")),
                                     std::regex("korvint: 3 converted in 0:0\\d \\([0-9.]+ img/s, [0-9.]+ MB/s\\), "
                                                "1 rejected, 0 not written\n")))
            << s.plain;
        ASSERT_FALSE(s.drawn.empty()) << r.screen;
        // The list is a regular file: the total shows from the start. (The
        // counts change at most ten times a second: a run this short shows
        // the first state only.)
        const std::regex counted(R"(\[[0-4]/4\] +\d+%  [0-9.]+ img/s  [0-9.]+ MB/s  0:0\d ETA (\d+:\d\d|-:--)(  1 rejected)?)");
        for (const std::string& d : s.drawn) EXPECT_TRUE(std::regex_match(d, counted)) << d;
        EXPECT_EQ(s.drawn.front(), "[0/4]   0%  0.0 img/s  0.0 MB/s  0:00 ETA -:--");
        EXPECT_EQ(r.screen.back(), '\n');  // nothing drawn after the closing line
    }
}

// A -u run with nothing to do says so in its closing line, with no rate
// (it read no image); one that converted some gives the rate of those.
TEST_F(StatusLine, ClosingLineOfAnUpdateRunCountsTheUpToDate) {
    list("a.tif b.tif\n");
    ASSERT_EQ(run({"list"}).exit_status, 0);
    for (const char* name : {"a.tif", "b.tif"})
        fs::last_write_time(path(name), fs::last_write_time(hex(name)) - std::chrono::seconds(10));
    struct Case {
        const char* touched;  // an input made newer than its output, or none
        const char* closing;
    };
    for (const Case& c : {Case{nullptr, R"(korvint: 0 converted in 0:0\d, 0 rejected, 0 not written, 2 up to date)"},
                          Case{"b.tif", R"(korvint: 1 converted in 0:0\d \([0-9.]+ img/s, [0-9.]+ MB/s\), 0 rejected, )"
                                        R"(0 not written, 1 up to date)"}}) {
        if (c.touched != nullptr)
            fs::last_write_time(path(c.touched), fs::last_write_time(hex(c.touched)) + std::chrono::seconds(10));
        const PtyResult r = run_in_pty({korvint_binary(), "-u", "list"}, dir_.path());
        EXPECT_EQ(r.exit_status, 0);
        const Screen s = read_screen(r.screen);
        EXPECT_EQ(s.fault, "") << r.screen;
        ASSERT_NE(s.plain.rfind("korvint: "), std::string::npos) << r.screen;
        const std::string closing = s.plain.substr(s.plain.rfind("korvint: "));
        EXPECT_TRUE(std::regex_match(closing, std::regex(std::string(c.closing) + "\n"))) << closing;
        // Drawn before anything was done: no rate yet, and no ETA.
        ASSERT_FALSE(s.drawn.empty()) << r.screen;
        EXPECT_EQ(s.drawn.front(), "[0/2]   0%  0.0 img/s  0.0 MB/s  0:00 ETA -:--");
    }
}

// On a narrow terminal the status line fits in one line less a column, the
// least useful pieces giving way first (MB/s, img/s, the elapsed time, the
// ETA, the percent), never the counts.
TEST_F(StatusLine, NarrowTerminalKeepsTheCounts) {
    struct Case {
        unsigned short columns;
        const char* first;  // the first drawing, before any image
    };
    for (const Case& c : {Case{200, "[0/4]   0%  0.0 img/s  0.0 MB/s  0:00 ETA -:--"},
                          Case{40, "[0/4]   0%  0.0 img/s  0:00 ETA -:--"}, Case{30, "[0/4]   0%  0:00 ETA -:--"},
                          Case{20, "[0/4]   0% ETA -:--"}, Case{12, "[0/4]   0%"}, Case{8, "[0/4]"},
                          Case{4, "[0/"}}) {
        const PtyResult r = run_in_pty({korvint_binary(), "-k", "list"}, dir_.path(), {}, false, c.columns);
        EXPECT_EQ(r.exit_status, 1);
        const Screen s = read_screen(r.screen);
        ASSERT_FALSE(s.drawn.empty()) << r.screen;
        EXPECT_EQ(s.drawn.front(), c.first) << c.columns;
    }
    // The rejected count stays once there is one, on 24 columns, the list
    // coming slowly through a pipe so that the count is drawn.
    const PtyResult r = run_in_pty(
        {"/bin/sh", "-c", "for n in bad.tif a.tif b.tif; do echo $n; sleep 0.25; done | exec \"$0\" -k -",
         korvint_binary()},
        dir_.path(), {}, false, 24);
    EXPECT_EQ(r.exit_status, 1);
    const Screen s = read_screen(r.screen);
    EXPECT_EQ(s.fault, "") << r.screen;
    const std::regex narrow(R"(\[(\d)\](  [0-9.]+ img/s)?  0:0\d(  1 rejected)?)");
    bool counted = false;
    for (const std::string& d : s.drawn) {
        EXPECT_LT(d.size(), 24u) << d;
        std::smatch m;
        ASSERT_TRUE(std::regex_match(d, m, narrow)) << d;
        if (m[1].str() >= "1") {
            EXPECT_EQ(m[3].str(), "  1 rejected") << d;
            counted = true;
        }
    }
    EXPECT_TRUE(counted) << r.screen;
}

// stdout to a file and stderr on the terminal: the file holds the plain
// lines only, and only stderr's lines are cleared around.
TEST_F(StatusLine, StdoutToAFileStaysPlain) {
    const PtyResult r = run_in_pty({korvint_binary(), "-k", "-j2", "list"}, dir_.path(), path("out.log"));
    const Bytes log = read_file(path("out.log"));
    EXPECT_EQ(std::string(log.begin(), log.end()), plain_out_);
    const Screen s = read_screen(r.screen);
    EXPECT_EQ(s.fault, "") << r.screen;
    EXPECT_EQ(s.plain.substr(0, s.plain.rfind("korvint: 3 converted in ")), reader_lines_) << r.screen;
    EXPECT_FALSE(s.drawn.empty());
}

// --failed naming the terminal the status line is on, as stdout, stderr or
// the controlling terminal: each failed name is a line printed above the
// status line like the others, in its place among them, never over it.
TEST_F(StatusLine, FailedNamesOnItsTerminalArePrintedAboveIt) {
    for (const char* failed : {"--failed=/dev/stdout", "--failed=/dev/stderr", "--failed=/dev/tty"}) {
        const PtyResult r = run_in_pty({korvint_binary(), "-k", "-j1", failed, "list"}, dir_.path());
        EXPECT_EQ(r.exit_status, 1) << failed;
        const Screen s = read_screen(r.screen);
        EXPECT_EQ(s.fault, "") << failed << ": " << r.screen;
        const std::string a = "a.tif -> ./hex/a.tif \n";
        EXPECT_EQ(s.plain.substr(0, s.plain.rfind("korvint: 3 converted in ")),
                  a + reader_lines_ + "bad.tif\n" + "b.tif -> ./hex/b.tif \n" + a)
            << failed << ": " << r.screen;
    }
}

// A list from a pipe, as it arrives: the counts without a total or ETA,
// redrawn as images are done (the names come a quarter second apart).
TEST_F(StatusLine, ListFromAPipeCountsWithoutATotal) {
    const PtyResult r = run_in_pty({"/bin/sh", "-c",
                                    "for n in a.tif bad.tif b.tif a.tif; do echo $n; sleep 0.25; done | exec \"$0\" -k -",
                                    korvint_binary()},
                                   dir_.path());
    EXPECT_EQ(r.exit_status, 1);
    const Screen s = read_screen(r.screen);
    EXPECT_EQ(s.fault, "") << r.screen;
    const std::regex uncounted(R"(\[(\d)\]  [0-9.]+ img/s  [0-9.]+ MB/s  0:0\d(  1 rejected)?)");
    std::string seen;
    for (const std::string& d : s.drawn) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(d, m, uncounted)) << d;
        if (seen.empty() || seen.back() != m[1].str()[0]) seen += m[1].str();
        if (m[1].str() >= "2") {
            EXPECT_NE(d.find("  1 rejected"), std::string::npos) << d;
        }
    }
    // Every count from 0 to 4 was on the screen, in order.
    EXPECT_EQ(seen, "01234") << r.screen;
    // Redrawn about ten times a second over a second or so, not more.
    EXPECT_LT(s.drawn.size(), 60u) << r.screen;
    EXPECT_EQ(s.plain.substr(0, s.plain.rfind("korvint: 3 converted in ")),
              "a.tif -> ./hex/a.tif \n" + reader_lines_ + "b.tif -> ./hex/b.tif \na.tif -> ./hex/a.tif \n");
}

// With --part, the total is the part's names, dealt as the run deals them:
// every spelling of one output goes to the part of its first appearance.
TEST_F(StatusLine, TotalCountsThePartsNamesOnly) {
    list("a.tif bad.tif b.tif ./a.tif\n");
    for (const auto& [part, total, lines, status] :
         {std::tuple{"--part=0/2", "3", announced({"a.tif", "b.tif", "./a.tif"}), 0},
          std::tuple{"--part=1/2", "1", reader_lines_, 1}}) {
        const PtyResult r = run_in_pty({korvint_binary(), "-k", "-j1", part, "list"}, dir_.path());
        EXPECT_EQ(r.exit_status, status) << part;
        const Screen s = read_screen(r.screen);
        EXPECT_EQ(s.fault, "") << r.screen;
        ASSERT_FALSE(s.drawn.empty()) << r.screen;
        EXPECT_EQ(s.drawn.front(), std::string("[0/") + total + "]   0%  0.0 img/s  0.0 MB/s  0:00 ETA -:--") << part;
        EXPECT_EQ(s.plain.substr(0, s.plain.rfind("korvint: ")), lines) << part;
    }
}

// The total is counted as the run reads the list: with --lines, a name
// with a blank is one and empty lines none; a UTF-16 list (little-endian,
// CR LF, as PowerShell 5.1 writes it) is decoded first.
TEST_F(StatusLine, TotalCountsWithTheListsOwnRules) {
    put("x y.tif", image(1, 1, 8, {9}));
    std::string text = "\xFF\xFE";
    for (char c : std::string("x y.tif\r\n\r\nb.tif\r\n")) text += std::string{c, '\0'};
    list(text);
    const PtyResult r = run_in_pty({korvint_binary(), "-k", "-j1", "--lines", "list"}, dir_.path());
    EXPECT_EQ(r.exit_status, 0) << r.screen;
    const Screen s = read_screen(r.screen);
    EXPECT_EQ(s.fault, "") << r.screen;
    ASSERT_FALSE(s.drawn.empty()) << r.screen;
    EXPECT_EQ(s.drawn.front(), "[0/2]   0%  0.0 img/s  0.0 MB/s  0:00 ETA -:--");
    EXPECT_EQ(s.plain.substr(0, s.plain.rfind("korvint: ")), announced({"x y.tif", "b.tif"}));
}

// A list of more than a MiB is counted beside the run: its total appears
// once known (here 150,000 names, all but the first up to date with -u).
TEST_F(StatusLine, LongListCountedBesideTheRun) {
    std::string text;
    for (int i = 0; i < 150000; ++i) text += "a.tif                    \n";
    list(text, "long");
    const PtyResult r = run_in_pty({korvint_binary(), "-k", "-u", "-j1", "long"}, dir_.path());
    EXPECT_EQ(r.exit_status, 0);
    const Screen s = read_screen(r.screen);
    EXPECT_EQ(s.fault, "") << r.screen.substr(0, 2000);
    bool total = false;
    for (const std::string& d : s.drawn) total = total || d.find("/150000]") != std::string::npos;
    EXPECT_TRUE(total) << r.screen.substr(0, 2000);
    EXPECT_EQ(s.plain.substr(s.plain.find("korvint: ")).substr(0, 27), "korvint: 1 converted in 0:0");
    EXPECT_NE(s.plain.find("0 not written, 149999 up to date\n"), std::string::npos) << s.plain;
}

// Ctrl-C (SIGINT) ends the run as usual, and leaves no status line behind.
// The list's writer ignores it, so that the list cannot end (and the run
// with it) in the moment before korvint takes the signal.
TEST_F(StatusLine, InterruptedRunLeavesACleanLine) {
    const PtyResult r = run_in_pty(
        {"/bin/sh", "-c", "(trap '' INT; echo a.tif; sleep 1) | exec \"$0\" -k -", korvint_binary()}, dir_.path(), {},
        true);
    // (sh reports korvint's end by SIGINT as 130, or ends by it itself.)
    EXPECT_TRUE(r.signal == SIGINT || r.exit_status == 130) << r.exit_status << " " << r.signal;
    EXPECT_EQ(r.screen.find("korvint: "), std::string::npos) << r.screen;  // no closing line
    const Screen s = read_screen(r.screen);
    EXPECT_EQ(s.fault, "") << r.screen;
    EXPECT_FALSE(s.drawn.empty());
    ASSERT_GE(r.screen.size(), 4u);
    EXPECT_EQ(r.screen.substr(r.screen.size() - 4), "\r\033[K") << r.screen;
}

// A terminal whose output is stopped (Ctrl-S, with IXON as terminals
// have it) while the status line shows: SIGTERM, SIGINT and SIGHUP still
// end the run, the status line's erasing given up rather than waited for.
// (A run that the stopped terminal held would be killed after 30 s.)
TEST_F(StatusLine, StoppedTerminalDoesNotHoldOffTheEnd) {
    for (const int sig : {SIGTERM, SIGINT, SIGHUP}) {
        termios tio{};
        cfmakeraw(&tio);
        tio.c_iflag |= IXON;
        tio.c_cc[VSTOP] = 0x13;   // Ctrl-S
        tio.c_cc[VSTART] = 0x11;  // Ctrl-Q
        winsize size{};
        size.ws_row = 24;
        size.ws_col = 200;
        int names[2];
        ASSERT_EQ(::pipe(names), 0);
        int master = -1;
        const pid_t pid = forkpty(&master, nullptr, &tio, &size);
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // The list stays open: the run waits for more names.
            if (::chdir(dir_.path().c_str()) != 0 || ::dup2(names[0], 0) < 0) _exit(126);
            ::close(names[0]);
            ::close(names[1]);
            const std::string binary = korvint_binary();
            char* args[] = {const_cast<char*>(binary.c_str()), const_cast<char*>("-k"), const_cast<char*>("-"),
                            nullptr};
            ::execv(args[0], args);
            _exit(127);
        }
        ::close(names[0]);
        ASSERT_EQ(::write(names[1], "a.tif\n", 6), 6);
        // a's line, then the status line drawn again below it.
        std::string screen;
        const std::string line = "a.tif -> ./hex/a.tif \n";
        while (screen.find(line) == std::string::npos || screen.find("\033[K", screen.find(line)) == std::string::npos) {
            char buf[4096];
            const ssize_t n = ::read(master, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            ASSERT_GT(n, 0) << screen;
            screen.append(buf, static_cast<std::size_t>(n));
        }
        // Ctrl-S, and seen to have stopped the terminal: its other side
        // takes no byte.
        ASSERT_EQ(::write(master, "\x13", 1), 1);
        const int slave = ::open(ptsname(master), O_RDWR | O_NOCTTY | O_NONBLOCK);
        ASSERT_GE(slave, 0);
        bool stopped = false;
        for (int i = 0; i < 3000 && !stopped; ++i) {
            pollfd p{slave, POLLOUT, 0};
            stopped = ::poll(&p, 1, 0) == 0;
            if (!stopped) ::usleep(10000);
        }
        ASSERT_TRUE(stopped);
        ::kill(pid, sig);
        const int status = wait_or_kill(pid, 30);
        const bool by_it = WIFSIGNALED(status) && WTERMSIG(status) == sig;
        EXPECT_TRUE(by_it) << strsignal(sig) << ": " << (WIFSIGNALED(status) ? strsignal(WTERMSIG(status)) : "exited");
        ::write(master, "\x11", 1);  // Ctrl-Q
        ::close(slave);
        ::close(names[1]);
        ::close(master);
    }
}

// Never outside a terminal, unless asked for; never on a terminal when
// told so. Without the status line, the lines are exactly the usual ones.
TEST_F(StatusLine, OnlyWhereItBelongs) {
    const ProcessResult piped = run({"-k", "list"});
    EXPECT_EQ(piped.out, plain_out_);
    EXPECT_EQ(piped.err, reader_lines_ + "korvint: 3 converted, 1 rejected, 0 not written\n");
    const ProcessResult forced = run({"-k", "--progress=always", "list"});
    EXPECT_EQ(forced.out, plain_out_);
    const Screen s = read_screen(forced.err);
    EXPECT_EQ(s.fault, "") << forced.err;
    EXPECT_FALSE(s.drawn.empty()) << forced.err;
    EXPECT_EQ(s.plain.substr(0, s.plain.rfind("korvint: 3 converted in ")), reader_lines_);
    const PtyResult never = run_in_pty({korvint_binary(), "-k", "--progress=never", "list"}, dir_.path());
    EXPECT_EQ(never.screen, plain_out_.substr(0, plain_out_.find('\n') + 1) + reader_lines_ +
                                plain_out_.substr(plain_out_.find('\n') + 1) +
                                "korvint: 3 converted, 1 rejected, 0 not written\n");
}

// Where the run stops at an image, a person at the terminal gets -k's words
// for it too, and where --lenient reads the image, that it does (which the
// hinted files bear out); the same run into a pipe keeps the reader line
// alone. Under -k the hint joins the words on a terminal only. RGB and a
// compression libtiff cannot decode (JPEG 2000) get the words, no hint.
TEST_F(StatusLine, WhereTheRunStopsATerminalGetsTheWayForward) {
    const Samples s = pattern(16 * 16, 3, 0xFF);
    put("plain.tif", image(16, 16, 8, s));
    struct Made {
        const char* name;
        std::vector<std::string> tiffcp;
    };
    for (const Made& m : {Made{"zip.tif", {"-c", "zip"}}, Made{"tiled.tif", {"-t", "-w", "16", "-l", "16"}},
                          Made{"big.tif", {"-8"}}}) {
        std::vector<std::string> args = m.tiffcp;
        args.push_back(path("plain.tif"));
        args.push_back(path(m.name));
        ASSERT_EQ(tiffcp(args).exit_status, 0) << m.name;
    }
    GrayImage one;
    one.strips = {{1}};
    TiffBuilder rgb = gray_image(Order::little, one);
    rgb.set(kSamplesPerPixel, kShort, {3});
    put("rgb.tif", rgb.bytes());
    GrayImage jp2 = one;
    jp2.compression = 34712;
    put("jp2.tif", gray_image(Order::little, jp2).bytes());
    GrayImage spare;
    spare.width = spare.height = 16;
    spare.strips = {Bytes(s.begin(), s.end())};
    spare.strips[0].push_back(0);
    put("spare.tif", gray_image(Order::big, spare).bytes());
    put("bare.tif", gray_image(Order::little, one).remove(kStripOffsets).bytes());  // in strips, not tiled

    struct Case {
        const char* name;
        const char* reader_line;
        const char* words;
        bool lenient_reads;
    };
    const Case cases[] = {
        {"zip.tif", "unknown image compression method.",
         "Deflate compression (Compression 8): only uncompressed, LZW and PackBits are read without --lenient", true},
        {"tiled.tif", "strip offset not found.", "a tiled image: only images in strips are read without --lenient",
         true},
        {"big.tif", "bad magic number.", "a BigTIFF file, which only --lenient reads", true},
        {"rgb.tif", "too many samples per pixel.", "RGB (SamplesPerPixel 3): only grayscale is converted", false},
        {"jp2.tif", "unknown image compression method.",
         "JPEG 2000 compression (Compression 34712): only uncompressed, LZW and PackBits are read without --lenient",
         false},
        {"spare.tif", "too many codes.",
         "more bytes than its rows need in strip 0 of 1 (rows 0 to 15), 257 bytes at offset 122", true},
        {"bare.tif", "strip offset not found.", "an incomplete image directory (StripOffsets absent)", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        list(std::string(c.name) + " a.tif\n");
        const std::string reader_line = std::string(c.name) + " : " + c.reader_line + "\n";
        const std::string words = std::string("korvint: ") + c.name + ": " + c.words;
        const std::string hint = c.lenient_reads ? " (korvint --lenient reads it)" : "";

        const PtyResult stop = run_in_pty({korvint_binary(), "--progress=never", "list"}, dir_.path());
        EXPECT_EQ(stop.exit_status, 1);
        EXPECT_EQ(stop.screen, reader_line + words + hint + "\n");
        const ProcessResult piped = run();
        EXPECT_EQ(piped.exit_status, 1);
        EXPECT_EQ(piped.out, "");
        EXPECT_EQ(piped.err, reader_line);

        const PtyResult keep_going = run_in_pty({korvint_binary(), "--progress=never", "-k", "list"}, dir_.path());
        EXPECT_EQ(keep_going.screen, reader_line + words + hint + "\n" + announced({"a.tif"}) +
                                         "korvint: 1 converted, 1 rejected, 0 not written\n");
        EXPECT_EQ(run({"-k", "list"}).err, reader_line + words + "\nkorvint: 1 converted, 1 rejected, 0 not written\n");

        // The hint holds, and --lenient itself gives none.
        const PtyResult lenient = run_in_pty({korvint_binary(), "--progress=never", "--lenient", "list"}, dir_.path());
        if (c.lenient_reads) {
            EXPECT_EQ(lenient.exit_status, 0) << lenient.screen;
            expect_output(hex(c.name), 16, 16, s);
        } else {
            EXPECT_EQ(lenient.exit_status, 1);
            EXPECT_EQ(lenient.screen.find("(korvint --lenient"), std::string::npos) << lenient.screen;
        }
    }
    // Above the status line as every other line.
    list("zip.tif a.tif\n");
    const PtyResult drawn = run_in_pty({korvint_binary(), "list"}, dir_.path());
    const Screen shown = read_screen(drawn.screen);
    EXPECT_EQ(shown.fault, "") << drawn.screen;
    EXPECT_FALSE(shown.drawn.empty()) << drawn.screen;
    EXPECT_EQ(shown.plain.substr(0, shown.plain.rfind("korvint: 0 converted in ")),
              "zip.tif : unknown image compression method.\nkorvint: zip.tif: Deflate compression (Compression 8): "
              "only uncompressed, LZW and PackBits are read without --lenient (korvint --lenient reads it)\n");
}

// A name that would steer the terminal (ESC, BEL, a C1 control in UTF-8, a
// byte that is no UTF-8, DEL), with a good é and a backslash before "x41":
// on a terminal every name in every line is shown escaped, into pipes and
// files byte for byte, each stream decided on its own. '@' stands for the
// name in the arguments, the list and the lines.
TEST_F(StatusLine, NamesThatWouldSteerTheTerminalAreShownEscapedThere) {
    const std::string name = "h\x1b]0;PWNED\x07\x1b[2J\xc2\x9b\xff\x7f\xc3\xa9\\x41\\z.tif";
    const std::string shown = R"(h\x1b]0;PWNED\x07\x1b[2J\xc2\x9b\xff\x7fé\x5cx41\z.tif)";
    auto with = [](std::string text, const std::string& n) {
        for (std::size_t at; (at = text.find('@')) != std::string::npos;) text.replace(at, 1, n);
        return text;
    };
    put(name, image(2, 2, 8, {1, 2, 3, 4}));
    list(with("@ @.gone\n", name), "names");
    // -o out@: the output out@/@ is a directory, so it is not written.
    fs::create_directories(path(with("out@/@", name)));
    // hex/@l is a link: a ".." after it is refused, the reason naming it.
    fs::create_directories(path(with("@l", name)));
    fs::create_directories(path("elsewhere"));
    fs::create_directory_symlink(path("elsewhere"), hex(with("@l", name)));

    struct Case {
        std::vector<std::string> args;
        int status;
        // stdout (1) or stderr (2), in order; 3: stderr on a terminal only
        std::vector<std::pair<int, std::string>> lines;
        bool summary;                                     // the last line is -k's summary
    };
    const std::string gone = "@.gone : file not found.\nkorvint: @.gone: No such file or directory\n";
    const std::vector<Case> cases = {
        {{"-k", "names"}, 1,
         {{1, "@ -> ./hex/@ \n"}, {2, gone}, {2, "korvint: 1 converted, 1 rejected, 0 not written\n"}}, true},
        {{"-n", "names"}, 1,
         {{1, "@ : ok 2 x 2, 8 bits, uncompressed\n"}, {2, gone}, {2, "korvint: 1 ok, 1 rejected, 0 not writable\n"}},
         true},
        {{"-k", "--failed=/dev/stderr", "names"}, 1,
         {{1, "@ -> ./hex/@ \n"}, {2, gone}, {2, "@.gone\n"}, {2, "korvint: 1 converted, 1 rejected, 0 not written\n"}},
         true},
        {{"-k", "-o", "out@", "names"}, 1,
         {{2, "TIFFOpen: out@/@: Cannot open.\nkorvint: out@/@: not written (Is a directory)\n"},
          {2, gone},
          {2, "korvint: 0 converted, 1 rejected, 1 not written\n"}},
         true},
        {{"-k", "--images", "@l/../@"}, 1,
         {{2, "korvint: ./hex/@l/../@: not written ('..' after the symbolic link ./hex/@l)\n"},
          {2, "korvint: 0 converted, 0 rejected, 1 not written\n"}},
         true},
        {{"-o", "@.gone", "names"}, 1,
         {{2, "korvint: @.gone: No such file or directory (create it, or use --mkdir)\n"}}, false},
        {{"@.gone"}, 246, {{1, "cannot open @.gone \n"}}, false},
        {{"names", "-k", "@.lst"}, 1,
         {{2, "korvint: ignoring arguments after LIST: -k @.lst (options go before LIST; several lists: cat them, or "
              "use --images)\n"},
          {1, "@ -> ./hex/@ \n"},
          {2, "@.gone : file not found.\n"},
          {3, "korvint: @.gone: No such file or directory\n"}},
         false},
        {{"@"}, 1,
         {{2, "korvint: @: is a TIFF image, not a list of names (to convert images named on the command line, use "
              "--images)\n"}},
         false},
        {{"--part=@", "names"}, 1,
         {{2, "korvint: invalid value for --part: '@' (K/N with 0 <= K < N)\nusage : korvint inputfile \n"
              "Try 'korvint --help' for more information.\n"}},
         false},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args;
        for (const std::string& a : c.args) args.push_back(with(a, name));
        const std::string what = with(c.args.front(), shown);
        std::string out, err, screen, screen_err, plain_out;
        for (const auto& [stream, line] : c.lines) {
            if (stream != 3) (stream == 1 ? out : err) += with(line, name);
            (stream == 1 ? plain_out : screen_err) += with(line, stream == 1 ? name : shown);
            screen += with(line, shown);
        }

        const ProcessResult piped = run_raw(args);
        EXPECT_EQ(piped.exit_status, c.status) << what;
        EXPECT_EQ(piped.out, out) << what;
        EXPECT_EQ(piped.err, err) << what;

        std::vector<std::string> argv = {korvint_binary(), "--progress=never"};
        argv.insert(argv.end(), args.begin(), args.end());
        const PtyResult both = run_in_pty(argv, dir_.path());
        EXPECT_EQ(both.exit_status, c.status) << what;
        EXPECT_EQ(both.screen, screen) << what;
        // stdout into a file keeps its bytes; stderr, on the terminal, not.
        const PtyResult split = run_in_pty(argv, dir_.path(), path("out.log"));
        EXPECT_EQ(split.exit_status, c.status) << what;
        const Bytes log = read_file(path("out.log"));
        EXPECT_EQ(std::string(log.begin(), log.end()), plain_out) << what;
        EXPECT_EQ(split.screen, screen_err) << what;

        // The lines printed above the status line are the same.
        argv.erase(argv.begin() + 1);
        const PtyResult drawn = run_in_pty(argv, dir_.path());
        EXPECT_EQ(drawn.exit_status, c.status) << what;
        const Screen s = read_screen(drawn.screen);
        EXPECT_EQ(s.fault, "") << what << ": " << drawn.screen;
        // Where it was drawn, its closing line stands for the summary.
        const std::string above = s.drawn.empty() ? s.plain : s.plain.substr(0, s.plain.rfind("korvint: "));
        EXPECT_EQ(above, c.summary ? screen.substr(0, screen.rfind("korvint: ")) : screen) << what;
        if (c.summary) {
            EXPECT_FALSE(s.drawn.empty()) << what;
        }
    }
}


// --help: the options in four groups, every one of them named once.
TEST_F(Console, HelpGroupsEveryOption) {
    const ProcessResult r = run({"--help"});
    EXPECT_EQ(r.exit_status, 0);
    std::size_t at = 0;
    for (const char* group : {"\nInput:\n", "\nOutput:\n", "\nBatch:\n", "\nReports:\n"}) {
        std::size_t found = r.out.find(group, at);
        EXPECT_NE(found, std::string::npos) << group << r.out;
        at = found == std::string::npos ? at : found;
    }
    for (const char* option : {"--images", "--null", "--lenient", "--output-dir=DIR", "--mkdir", "--update", "--sync",
                               "--keep-going", "--check", "--jobs=N", "--part=K/N", "--failed=FILE", "--json",
                               "--progress=WHEN", "--help", "--version"}) {
        const std::string line = std::string(" ") + option + " ";
        const std::string groups = r.out.substr(r.out.find("\nInput:\n"));
        EXPECT_NE(groups.find(line), std::string::npos) << option;
        EXPECT_EQ(groups.find(line), groups.rfind(line)) << option;
    }
}

// ---- Shell completion --------------------------------------------------------

// cmake --install puts the completion where bash-completion looks for it, and
// it completes options, fixed values, directories after -o and TIFF files
// after --images.
TEST_F(Console, BashCompletionIsInstalledAndCompletes) {
    KORVINT_POSIX_ONLY("the installed bash completion");
    const ProcessResult install =
        run_process({"cmake", "--install", KORVINT_BUILD_DIR, "--prefix", path("prefix")});
    ASSERT_EQ(install.exit_status, 0) << install.out << install.err;
    const std::string script = path("prefix/share/bash-completion/completions/korvint");
    ASSERT_TRUE(fs::exists(script)) << install.out;
    EXPECT_TRUE(fs::exists(path("prefix/share/man/man1/korvint.1")));

    fs::create_directories(path("scans/deep"));
    put("scans/a.tif", image(1, 1, 8, {1}));
    put("scans/b.TIFF", image(1, 1, 8, {1}));
    put("scans/notes.txt", Bytes{'x'});
    const auto complete = [&](const std::string& line) {
        RunOptions o;
        o.cwd = dir_.path();
        // The words of the line; the last one is being completed.
        const ProcessResult r = run_process(
            {"bash", "-c",
             "source \"$0\"; read -ra COMP_WORDS <<< \"$1\"; [[ $1 == *' ' ]] && COMP_WORDS+=(''); "
             "COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); _korvint 2>/dev/null; printf '%s\\n' \"${COMPREPLY[@]}\" | sort",
             script, line},
            o);
        EXPECT_EQ(r.exit_status, 0) << r.err;
        return r.out;
    };
    EXPECT_EQ(complete("korvint --pro"), "--progress=\n");
    EXPECT_EQ(complete("korvint --progress "), "always\nauto\nnever\n");
    EXPECT_EQ(complete("korvint --progress=n"), "never\n");
    EXPECT_EQ(complete("korvint --im"), "--images\n");
    EXPECT_EQ(complete("korvint -o sc"), "scans\n");
    EXPECT_EQ(complete("korvint -o scans/"), "scans/deep\n");
    EXPECT_EQ(complete("korvint -k --images scans/"), "scans/a.tif\nscans/b.TIFF\nscans/deep\n");
    EXPECT_EQ(complete("korvint -k scans/n"), "scans/notes.txt\n");
}

// Without the bash-completion package (a bash started without its startup
// files, the completion sourced alone), completion still works where bash
// itself splits the word at "=": keys typed into an interactive bash on a
// pseudo-terminal, a Tab among them, and what the completed line ran.
TEST_F(Console, BashCompletionWorksWithoutTheCompletionPackage) {
    KORVINT_POSIX_ONLY("bash on a pseudo-terminal");
    fs::create_directories(path("scans/deep"));
    put("scans/notes.txt", Bytes{'x'});
    put("always.lst", Bytes{'x'});  // what a file name completion would wrongly take
    const ProcessResult install =
        run_process({"cmake", "--install", KORVINT_BUILD_DIR, "--prefix", path("prefix")});
    ASSERT_EQ(install.exit_status, 0) << install.out << install.err;
    const std::string script = path("prefix/share/bash-completion/completions/korvint");
    struct Case {
        const char* typed;  // up to the Tab
        const char* ran;    // the words korvint was given
    };
    for (const Case& c : {Case{"korvint --progress=al", "--progress=always"}, Case{"korvint --progress=ne", "--progress=never"},
                          Case{"korvint --progress ne", "--progress never"}, Case{"korvint --prog", "--progress="},
                          Case{"korvint --output-dir=sc", "--output-dir=scans/"},
                          Case{"korvint -k --failed=scans/no", "-k --failed=scans/notes.txt"}}) {
        int master = -1;
        const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            if (::chdir(dir_.path().c_str()) != 0) _exit(126);
            ::setenv("INPUTRC", "/dev/null", 1);
            ::setenv("PS1", "$ ", 1);
            ::execlp("bash", "bash", "--norc", "--noprofile", "-i", static_cast<char*>(nullptr));
            _exit(127);
        }
        std::string screen;
        // Reads what bash writes until it has written `until` after `from`,
        // or to its end when until is empty.
        const auto read_until = [&](const std::string& until, std::size_t from) {
            char buf[4096];
            while (until.empty() || screen.find(until, from) == std::string::npos) {
                pollfd p{master, POLLIN, 0};
                if (::poll(&p, 1, 20000) <= 0) {  // a bash that waits for more keys: its screen is the failure
                    ::kill(pid, SIGKILL);
                    return;
                }
                const ssize_t n = ::read(master, buf, sizeof buf);
                if (n > 0) screen.append(buf, static_cast<std::size_t>(n));
                else if (n < 0 && errno == EINTR) continue;
                else return;
            }
        };
        // korvint stands in for itself: the completed words are printed.
        // The line with the Tab is typed once readline waits for it.
        const std::string setup = "source '" + script + "'; korvint() { echo \"ran[$*]\"; }; echo 'ready''!'\n";
        ASSERT_EQ(::write(master, setup.data(), setup.size()), static_cast<ssize_t>(setup.size()));
        read_until("ready!", 0);
        read_until("$ ", screen.find("ready!"));
        const std::string keys = std::string(c.typed) + "\t\nexit\n";
        ASSERT_EQ(::write(master, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
        read_until("", 0);
        ::close(master);
        int status = 0;
        ::waitpid(pid, &status, 0);
        EXPECT_NE(screen.find(std::string("ran[") + c.ran + "]"), std::string::npos) << c.typed << "\n" << screen;
        EXPECT_EQ(screen.find("_init_completion"), std::string::npos) << screen;  // no error about the package
    }
}

}  // namespace
