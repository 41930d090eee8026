// --watch: a folder that stations write images into, watched by a korvint
// running beside the test. Images are written as stations write them (in
// pieces with pauses, under another name and renamed, over an older one,
// cut short and completed later); every output must appear once, whole and
// sample-exact, and nothing be taken before it is complete. Every wait is
// bounded and the watch is killed at the end of each test.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/black_box.h"
#include "support/checks.h"
#include "support/child.h"
#include "watch.h"

namespace {

namespace fs = std::filesystem;
using namespace tiff_test;
using namespace std::chrono_literals;

// How often a string occurs in a text.
std::size_t occurrences(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

// A korvint --watch started in dir with stdout and stderr going to files
// beside the watched folders; killed when the test ends without stopping it.
class WatchRun {
public:
    WatchRun(const std::string& dir, const std::vector<std::string>& args, const std::vector<std::string>& env = {})
        : out_path_(dir + "/watch.out"), err_path_(dir + "/watch.err") {
        std::vector<std::string> argv = korvint_command();
        argv.insert(argv.end(), args.begin(), args.end());
        pid_ = ::fork();
        if (pid_ < 0) throw std::runtime_error("fork failed");
        if (pid_ == 0) {
            const int null = ::open("/dev/null", O_RDONLY);
            const int out = ::open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int err = ::open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (null < 0 || out < 0 || err < 0 || ::chdir(dir.c_str()) != 0 || ::dup2(null, 0) < 0 ||
                ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0)
                ::_exit(126);
            for (const std::string& e : env) ::putenv(const_cast<char*>(e.c_str()));
            std::vector<char*> words;
            for (const std::string& a : argv) words.push_back(const_cast<char*>(a.c_str()));
            words.push_back(nullptr);
            ::execvp(words[0], words.data());
            ::_exit(127);
        }
    }
    ~WatchRun() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            wait_or_kill(pid_, 10);
        }
    }

    std::string out() const { return text_of(out_path_); }
    std::string err() const { return text_of(err_path_); }

    // Waits up to `seconds` for what to hold; whether it did.
    static bool wait_for(const std::function<bool()>& what, double seconds = 15) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (!what()) {
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(20ms);
        }
        return true;
    }
    bool wait_for_out(const std::string& text, std::size_t times = 1, double seconds = 15) const {
        return wait_for([&] { return occurrences(out(), text) >= times; }, seconds);
    }
    bool wait_for_err(const std::string& text, std::size_t times = 1, double seconds = 15) const {
        return wait_for([&] { return occurrences(err(), text) >= times; }, seconds);
    }

    // Sends sig (SIGTERM; under Wine SIGINT, which Wine gives the program as
    // Ctrl-C) and waits (bounded) for the end: the exit status, or -1 when a
    // signal ended it (or it had to be killed).
    int stop(int sig = 0) {
        if (sig == 0) sig = windows_binary() ? SIGINT : SIGTERM;
        ::kill(pid_, sig);
        const int status = wait_or_kill(pid_, 20);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    static std::string text_of(const std::string& path) {
        if (!fs::exists(path)) return {};
        const Bytes b = read_file(path);
        return as_posix_text(std::string(b.begin(), b.end()));
    }
    std::string out_path_, err_path_;
    pid_t pid_ = -1;
};

// The fault library preloaded with these KORVINT_FAULT_* settings, as
// BlackBox::run_with_faults preloads it (the sanitizers' runtime first).
std::vector<std::string> with_faults(std::vector<std::string> faults) {
    const char* asan = std::getenv("ASAN_OPTIONS");
    faults.insert(faults.begin(), {std::string("LD_PRELOAD=") + KORVINT_FAULT_SHIM,
                                   std::string("ASAN_OPTIONS=verify_asan_link_order=0") +
                                       (asan ? std::string(":") + asan : std::string())});
    return faults;
}

// Writes bytes to path as a station does: opened once, in `pieces` pieces
// with a pause after each but the last, closed only at the end.
void write_slowly(const std::string& path, const Bytes& bytes, int pieces, std::chrono::milliseconds pause) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0) << path;
    const std::size_t step = (bytes.size() + pieces - 1) / pieces;
    for (std::size_t at = 0; at < bytes.size(); at += step) {
        const std::size_t n = std::min(step, bytes.size() - at);
        ASSERT_EQ(::write(fd, bytes.data() + at, n), static_cast<ssize_t>(n));
        if (at + n < bytes.size()) std::this_thread::sleep_for(pause);
    }
    ::close(fd);
}

void append(const std::string& path, const Bytes& bytes, std::size_t from) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(::write(fd, bytes.data() + from, bytes.size() - from), static_cast<ssize_t>(bytes.size() - from));
    ::close(fd);
}

class Watch : public BlackBox {
protected:
    void SetUp() override {
        BlackBox::SetUp();
        fs::create_directories(path("scans/hex"));
    }
    // A 16-bit image of its own samples.
    struct Picture {
        std::uint32_t w, h;
        Samples samples;
        Bytes bytes;
    };
    static Picture picture(std::uint32_t w, std::uint32_t h, std::uint32_t seed) {
        Picture p{w, h, pattern(std::size_t{w} * h, seed), {}};
        p.bytes = image(w, h, 16, p.samples);
        return p;
    }
    // Every entry below scans/hex is one of these outputs, whole, or one
    // of the names kept.
    void expect_outputs(const std::vector<std::pair<std::string, const Picture*>>& outputs,
                        const Names& kept = {}) const {
        Names want = kept;
        for (const auto& [name, pic] : outputs) {
            want.push_back(name);
            expect_output(path("scans/hex/" + name), pic->w, pic->h, pic->samples);
        }
        std::sort(want.begin(), want.end());
        EXPECT_EQ(entries("scans/hex"), want);
    }
};

// ---- Which names are taken ------------------------------------------------------

TEST(WatchNames, DefaultAndPatterns) {
    struct Case {
        const char* name;
        const char* pattern;
        bool taken;
    };
    for (const Case& c : {
             Case{"a.tif", "", true}, Case{"A.TIF", "", true}, Case{"scan.Tiff", "", true},
             Case{"a.tif.part", "", false}, Case{".tif", "", false}, Case{"a.tf", "", false},
             Case{"atif", "", false}, Case{"img_001.tif", "img_*.tif", true}, Case{"IMG_001.tif", "img_*.tif", false},
             Case{"img_001.tif", "img_???.tif", true}, Case{"img_0001.tif", "img_???.tif", false},
             Case{"s7.raw", "s[0-9].raw", true}, Case{"sx.raw", "s[0-9].raw", false},
             Case{"sx.raw", "s[!0-9].raw", true}, Case{"a[b", "a[b", true}, Case{"abc", "*", true},
             Case{"a.tif", "*.tif*", true}, Case{"ab", "a*b*", true}, Case{"ba", "a*", false},
         })
        EXPECT_EQ(korvint::watched_name(c.name, c.pattern), c.taken) << c.name << " " << c.pattern;
}

// An event's path as the folder it is in, spelt as the folder was added
// (trailing separators gone, a root's kept), and the name in it: a file
// right in the root folder belongs to "/", not to "".
TEST(WatchNames, AnEventsPathIsItsFolderAndName) {
    struct Case {
        const char* path;
        const char* folder;
        const char* name;
    };
    for (const Case& c : {Case{"/x.tif", "/", "x.tif"}, Case{"/data/x.tif", "/data", "x.tif"},
                          Case{"scans/a/b.tif", "scans/a", "b.tif"}, Case{"./b.tif", ".", "b.tif"},
                          Case{"/sub", "/", "sub"}}) {
        const korvint::FolderAndName at = korvint::folder_and_name(c.path);
        EXPECT_EQ(at.folder, c.folder) << c.path;
        EXPECT_EQ(at.name, c.name) << c.path;
    }
}

// ---- A station writing into a watched folder ---------------------------------------

// Events (inotify): every way a station writes, each image converted once,
// whole, from its last contents; the output directory inside the folder is
// never taken for images.
TEST_F(Watch, StationsWritingImagesEachConvertedOnceWholeAndSampleExact) {
    const Picture before = picture(40, 30, 1), done = picture(8, 8, 2), slow = picture(300, 200, 3),
                  moved = picture(64, 64, 4), over = picture(50, 20, 5), cut = picture(200, 150, 6);
    put("scans/old.tif", before.bytes);
    put("scans/done.tif", done.bytes);
    // Its output is newer than it: up to date, left alone.
    put("scans/hex/done.tif", image(1, 1, 8, {9}));
    const auto hour_ago = std::chrono::system_clock::now() - 1h;
    const timeval t[2] = {{std::chrono::system_clock::to_time_t(hour_ago), 0},
                          {std::chrono::system_clock::to_time_t(hour_ago), 0}};
    ASSERT_EQ(::utimes(path("scans/done.tif").c_str(), t), 0);

    WatchRun watch(dir_.path(), {"--watch", "-o", "scans/hex", "scans"});
    ASSERT_TRUE(watch.wait_for_out("scans/old.tif -> scans/hex/old.tif \n")) << watch.err();
    // The generic POSIX build says it has no events, and lists instead:
    // there a writer that pauses longer than the interval cannot be told
    // from one that is done, and the held-open case is inotify's alone (on
    // Windows a writer shares no access; this test's POSIX writer does).
    const std::string no_events = "korvint: this system tells of no new files: listing the folders every 1 s\n";
    const bool listed = watch.err().find(no_events) != std::string::npos;
    const bool events = !listed && !windows_binary();
    // In pieces, then opened and closed once more: two events, one image.
    write_slowly(path("scans/slow.tif"), slow.bytes, 4, 150ms);
    ::close(::open(path("scans/slow.tif").c_str(), O_WRONLY));
    // Under a name the watch does not take, then renamed into place.
    put("scans/.moved.part", moved.bytes);
    fs::rename(path("scans/.moved.part"), path("scans/moved.tif"));
    // Copied over the image converted at the start.
    put("scans/old.tif", over.bytes);
    // Held open half written for several intervals: nothing is taken.
    if (!events) put("scans/cut.tif", cut.bytes);
    const int fd = !events ? -1 : ::open(path("scans/cut.tif").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (events) {
        ASSERT_GE(fd, 0);
        const std::size_t half = cut.bytes.size() / 2;
        ASSERT_EQ(::write(fd, cut.bytes.data(), half), static_cast<ssize_t>(half));
        std::this_thread::sleep_for(2000ms);
        EXPECT_EQ(occurrences(watch.out(), "scans/cut.tif"), 0u);
        EXPECT_EQ(occurrences(watch.err(), "scans/cut.tif"), 0u);
        EXPECT_FALSE(fs::exists(path("scans/hex/cut.tif")));
        ASSERT_EQ(::write(fd, cut.bytes.data() + half, cut.bytes.size() - half),
                  static_cast<ssize_t>(cut.bytes.size() - half));
        ::close(fd);
    }

    ASSERT_TRUE(watch.wait_for_out("scans/cut.tif -> scans/hex/cut.tif \n")) << watch.out() << watch.err();
    ASSERT_TRUE(watch.wait_for_out("scans/old.tif -> scans/hex/old.tif \n", 2)) << watch.out();
    ASSERT_TRUE(watch.wait_for_out("scans/moved.tif -> scans/hex/moved.tif \n")) << watch.out();
    ASSERT_TRUE(watch.wait_for_out("scans/slow.tif -> scans/hex/slow.tif \n")) << watch.out();
    std::this_thread::sleep_for(1000ms);  // room for a second conversion, which must not come
    EXPECT_EQ(watch.stop(), 0);
    const std::string out = watch.out();
    EXPECT_EQ(occurrences(out, "\n"), 5u) << out;
    EXPECT_EQ(occurrences(out, "scans/old.tif -> "), 2u) << out;
    EXPECT_EQ(occurrences(out, "done.tif"), 0u) << out;
    EXPECT_EQ(watch.err(), (listed ? no_events : "") + "korvint: 5 converted, 0 rejected, 0 not written, 0 up to date\n");
    expect_outputs({{"old.tif", &over}, {"slow.tif", &slow}, {"moved.tif", &moved}, {"cut.tif", &cut}}, {"done.tif"});
    // The older output of done.tif is still there, untouched.
    EXPECT_EQ(read_back(path("scans/hex/done.tif")).width, 1u);
}

// --poll (what the generic POSIX build does without it): files are found
// by listing; a file moved in with an old modification time is found by
// its change of entry; a cut-short image that stays so for the settling
// interval after it failed is reported once, in the --failed file (added
// to), and converted when completed; -u's rule after it.
TEST_F(Watch, PollingFindsWholeFilesAndReportsACutShortOneOnlyOnceSettled) {
    const Picture a = picture(120, 100, 11), moved = picture(30, 30, 12), cut = picture(100, 80, 13);
    put("failed.lst", Bytes{'e', 'a', 'r', 'l', 'i', 'e', 'r', '.', 't', 'i', 'f', '\n'});
    WatchRun watch(dir_.path(), {"--watch", "--poll=0.3", "-o", "scans/hex", "--failed=failed.lst", "scans"});
    // Pauses shorter than the interval: one image.
    write_slowly(path("scans/a.tif"), a.bytes, 5, 50ms);
    ASSERT_TRUE(watch.wait_for_out("scans/a.tif -> scans/hex/a.tif \n")) << watch.out() << watch.err();
    put("elsewhere.tif", moved.bytes);
    const auto hour_ago = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() - 1h);
    const timeval t[2] = {{hour_ago, 0}, {hour_ago, 0}};
    ASSERT_EQ(::utimes(path("elsewhere.tif").c_str(), t), 0);
    fs::rename(path("elsewhere.tif"), path("scans/moved.tif"));
    // Half of it, and a pause of many intervals.
    const std::size_t half = cut.bytes.size() / 2;
    put("scans/cut.tif", Bytes(cut.bytes.begin(), cut.bytes.begin() + static_cast<std::ptrdiff_t>(half)));
    ASSERT_TRUE(watch.wait_for_err("scans/cut.tif : ")) << watch.out() << watch.err();
    std::this_thread::sleep_for(1000ms);
    EXPECT_FALSE(fs::exists(path("scans/hex/cut.tif")));
    append(path("scans/cut.tif"), cut.bytes, half);
    ASSERT_TRUE(watch.wait_for_out("scans/cut.tif -> scans/hex/cut.tif \n")) << watch.out() << watch.err();
    ASSERT_TRUE(watch.wait_for_out("scans/a.tif -> scans/hex/a.tif \n")) << watch.out();
    ASSERT_TRUE(watch.wait_for_out("scans/moved.tif -> scans/hex/moved.tif \n")) << watch.out();
    std::this_thread::sleep_for(600ms);
    EXPECT_EQ(watch.stop(SIGINT), 1);  // one image was rejected (SIGINT: Ctrl-C)
    EXPECT_EQ(occurrences(watch.out(), "\n"), 3u) << watch.out();
    const std::string err = watch.err();
    EXPECT_EQ(occurrences(err, "scans/cut.tif : "), 1u) << err;
    EXPECT_NE(err.find("korvint: 3 converted, 1 rejected"), std::string::npos) << err;
    const Bytes failed = read_file(path("failed.lst"));
    EXPECT_EQ(as_posix_text(std::string(failed.begin(), failed.end())), "earlier.tif\nscans/cut.tif\n");
    expect_outputs({{"a.tif", &a}, {"moved.tif", &moved}, {"cut.tif", &cut}});
}

// Stopped and started again: only what arrived or changed meanwhile.
// --json: one object per image and per rejection, with -j.
TEST_F(Watch, RestartConvertsOnlyWhatArrivedMeanwhile) {
    const Picture a = picture(20, 10, 21), b = picture(10, 20, 22), c = picture(16, 16, 23), b2 = picture(5, 5, 24);
    put("scans/a.tif", a.bytes);
    put("scans/b.tif", b.bytes);
    {
        WatchRun first(dir_.path(), {"--watch", "scans/"});  // the same folder
        ASSERT_TRUE(first.wait_for_out("scans/b.tif -> ./hex/b.tif \n")) << first.err();
        ASSERT_TRUE(first.wait_for_out("scans/a.tif -> ./hex/a.tif \n")) << first.err();
        put("scans/late.tif", c.bytes);  // told of by the folder's events
        ASSERT_TRUE(first.wait_for_out("scans/late.tif -> ./hex/late.tif \n")) << first.err();
        EXPECT_EQ(first.stop(), 0);
    }
    put("scans/c.tif", c.bytes);
    put("scans/b.tif", b2.bytes);
    std::this_thread::sleep_for(20ms);
    put("scans/bad.tif", Bytes{'n', 'o', 't', ' ', 'a', ' ', 'T', 'I', 'F', 'F'});
    WatchRun again(dir_.path(), {"--watch", "--json", "-j2", "scans"});
    ASSERT_TRUE(again.wait_for_out("\"status\":\"rejected\"")) << again.out() << again.err();
    ASSERT_TRUE(again.wait_for_out("\"status\":\"converted\"", 2)) << again.out();
    std::this_thread::sleep_for(700ms);
    EXPECT_EQ(again.stop(), 1);
    const std::string out = again.out();
    EXPECT_EQ(occurrences(out, "\"name\":\"scans/a.tif\""), 0u) << out;
    EXPECT_EQ(occurrences(out, "\"name\":\"scans/b.tif\",\"output\":\"./hex/b.tif\""), 1u) << out;
    EXPECT_EQ(occurrences(out, "\"name\":\"scans/c.tif\",\"output\":\"./hex/c.tif\""), 1u) << out;
    EXPECT_EQ(occurrences(out, "\"name\":\"scans/bad.tif\""), 1u) << out;
    EXPECT_EQ(occurrences(out, "\"summary\":true"), 1u) << out;
    EXPECT_EQ(occurrences(out, "\n"), 4u) << out;
    for (const auto& [name, pic] : {std::pair{"a.tif", &a}, {"b.tif", &b2}, {"c.tif", &c}})
        expect_output(hex(name), pic->w, pic->h, pic->samples);
    EXPECT_EQ(occurrences(out, "late.tif"), 0u) << out;
    EXPECT_EQ(hex_entries(), (Names{"a.tif", "b.tif", "c.tif", "late.tif"}));
}

// The batch's options for each image hold in a watch too: every page of a
// stack, its values mapped to the full range, its fields kept.
TEST_F(Watch, ImagesConvertedWithTheBatchOptions) {
    const Samples s1 = pattern(12, 31, 0xFF), s2 = pattern(12, 32, 0xFF);
    put("one.tif", image(4, 3, 8, s1));
    put("two.tif", image(4, 3, 8, s2));
    ASSERT_EQ(tiffcp({path("one.tif"), path("two.tif"), path("stack.tif")}).exit_status, 0);
    WatchRun run(dir_.path(), {"--watch", "--pages=all", "--scale=bits", "--keep-tags=all", "scans"});
    put("scans/stack.tif", read_file(path("stack.tif")));
    ASSERT_TRUE(run.wait_for_out("scans/stack.tif -> ./hex/stack.tif \n")) << run.err();
    EXPECT_EQ(run.stop(), 0);
    Samples m1 = s1, m2 = s2;
    for (auto& v : m1) v = static_cast<std::uint16_t>(v * 257);
    for (auto& v : m2) v = static_cast<std::uint16_t>(v * 257);
    ASSERT_EQ(directory_count(hex("stack.tif")), 2u);
    expect_output(hex("stack.tif"), 4, 3, m1, "convert image", false, 0);
    expect_output(hex("stack.tif"), 4, 3, m2, "convert image", false, 1);
}

// ---- The system's limits ------------------------------------------------------------

// No more watches than one (the system's limit, through the fault library):
// said once, and the folders past it listed instead, new ones included.
TEST_F(Watch, WatchLimitReachedFallsBackToListingSaidOnce) {
    KORVINT_POSIX_ONLY("the fault library");
    if (!korvint_binary_is_ours()) GTEST_SKIP() << "inotify: the Linux build's";
    fs::create_directories(path("scans/a"));
    fs::create_directories(path("scans/b"));
    const Picture x = picture(9, 9, 31), y = picture(7, 3, 32), z = picture(3, 7, 33), top = picture(4, 4, 34);
    WatchRun watch(dir_.path(), {"--watch", "--recursive", "--mkdir", "--poll=0.2", "-o", "scans/hex", "scans"},
                   with_faults({"KORVINT_FAULT_WATCHES=0"}));
    // --poll lists everything, and asks for no watch at all.
    put("scans/a/x.tif", x.bytes);
    ASSERT_TRUE(watch.wait_for_out("scans/a/x.tif -> scans/hex/a/x.tif \n")) << watch.err();
    EXPECT_EQ(watch.stop(), 0);
    EXPECT_EQ(occurrences(watch.err(), "limit"), 0u) << watch.err();

    WatchRun limited(dir_.path(), {"--watch", "--recursive", "--mkdir", "-o", "scans/hex", "scans"},
                     with_faults({"KORVINT_FAULT_WATCHES=1"}));
    ASSERT_TRUE(limited.wait_for_err("the system's limit of watched folders is reached")) << limited.err();
    put("scans/b/y.tif", y.bytes);
    fs::create_directories(path("scans/c"));
    put("scans/c/z.tif", z.bytes);
    put("scans/top.tif", top.bytes);
    ASSERT_TRUE(limited.wait_for_out("scans/b/y.tif -> scans/hex/b/y.tif \n")) << limited.out() << limited.err();
    ASSERT_TRUE(limited.wait_for_out("scans/c/z.tif -> scans/hex/c/z.tif \n")) << limited.out() << limited.err();
    ASSERT_TRUE(limited.wait_for_out("scans/top.tif -> scans/hex/top.tif \n")) << limited.out();
    EXPECT_EQ(limited.stop(), 0);
    EXPECT_EQ(occurrences(limited.err(), "limit"), 1u) << limited.err();
    EXPECT_EQ(occurrences(limited.out(), "\n"), 3u) << limited.out();
    expect_outputs({{"a/x.tif", &x}, {"b/y.tif", &y}, {"c/z.tif", &z}, {"top.tif", &top}}, {"a", "b", "c"});
}

// Events lost (a full queue, through the fault library): said once, and
// the folders listed again, so that nothing written meanwhile is missed.
TEST_F(Watch, LostEventsAreSaidOnceAndTheFoldersListedAgain) {
    KORVINT_POSIX_ONLY("the fault library");
    if (!korvint_binary_is_ours()) GTEST_SKIP() << "inotify: the Linux build's";
    const Picture a = picture(10, 10, 91), b = picture(11, 11, 92), c = picture(12, 12, 93);
    WatchRun watch(dir_.path(), {"--watch", "-o", "scans/hex", "scans"}, with_faults({"KORVINT_FAULT_WATCH_OVERFLOW=2"}));
    std::this_thread::sleep_for(300ms);
    put("scans/a.tif", a.bytes);  // its events are lost
    ASSERT_TRUE(watch.wait_for_out("scans/a.tif -> scans/hex/a.tif \n")) << watch.err();
    put("scans/b.tif", b.bytes);  // lost again: not said again
    ASSERT_TRUE(watch.wait_for_out("scans/b.tif -> scans/hex/b.tif \n")) << watch.err();
    put("scans/c.tif", c.bytes);  // events as usual
    ASSERT_TRUE(watch.wait_for_out("scans/c.tif -> scans/hex/c.tif \n")) << watch.err();
    EXPECT_EQ(watch.stop(), 0);
    EXPECT_EQ(watch.err(), "korvint: events were lost (the system's queue overflowed): listing the folders again\n"
                           "korvint: 3 converted, 0 rejected, 0 not written, 0 up to date\n");
    EXPECT_EQ(occurrences(watch.out(), "\n"), 3u) << watch.out();
    expect_outputs({{"a.tif", &a}, {"b.tif", &b}, {"c.tif", &c}});
}

// A folder removed is said once, and watched again when it comes back.
TEST_F(Watch, FolderThatDisappearsIsSaidOnceAndWatchedAgain) {
    fs::create_directories(path("in"));
    const Picture a = picture(6, 6, 41);
    for (const char* poll : {"--poll=0.2", "--progress=never"}) {
        SCOPED_TRACE(poll);
        fs::create_directories(path("in"));
        fs::remove_all(path("hex"));
        fs::create_directories(path("hex"));
        WatchRun watch(dir_.path(), {"--watch", poll, "in"});
        std::this_thread::sleep_for(300ms);
        fs::remove_all(path("in"));
        ASSERT_TRUE(watch.wait_for_err("korvint: in: the folder is gone; watching for it to come back\n"))
            << watch.err();
        std::this_thread::sleep_for(1500ms);
        fs::create_directories(path("in"));
        ASSERT_TRUE(watch.wait_for_err("korvint: in: the folder is back\n")) << watch.err();
        put("in/a.tif", a.bytes);
        ASSERT_TRUE(watch.wait_for_out("in/a.tif -> ./hex/a.tif \n")) << watch.err();
        EXPECT_EQ(watch.stop(), 0);
        EXPECT_EQ(occurrences(watch.err(), "gone"), 1u) << watch.err();
        EXPECT_EQ(occurrences(watch.err(), "is back"), 1u) << watch.err();
        expect_output(hex("a.tif"), a.w, a.h, a.samples);
        fs::remove_all(path("in"));
    }
}

// ---- Ending a watch -------------------------------------------------------------------

// SIGTERM while an image is being written out (its output's naming held up
// by the fault library): no temporary is left, and any output in place is
// whole; nothing was rejected, so the status is 0.
TEST_F(Watch, SigtermMidImageLeavesNoTemporaryAndOnlyWholeOutputs) {
    KORVINT_POSIX_ONLY("the fault library, signals");
    const Picture big = picture(1500, 1000, 51);
    WatchRun watch(dir_.path(), {"--watch", "-o", "scans/hex", "scans"},
                   with_faults({"KORVINT_FAULT_PATH=/hex/", "KORVINT_FAULT_SLOW_NAMING=1500"}));
    std::this_thread::sleep_for(200ms);
    put("scans/big.tif", big.bytes);
    // Settled after half a second; then converted, and held up naming its output.
    std::this_thread::sleep_for(1200ms);
    EXPECT_EQ(watch.stop(), 0) << watch.err();
    const Names left = entries("scans/hex");
    EXPECT_LE(left.size(), 1u);
    if (!left.empty()) {
        EXPECT_EQ(left, Names{"big.tif"});
        expect_output(path("scans/hex/big.tif"), big.w, big.h, big.samples);
        EXPECT_EQ(watch.out(), "scans/big.tif -> scans/hex/big.tif \n");
    } else {
        EXPECT_EQ(watch.out(), "");
    }
}

// On a terminal (here forced): what the watch has done, and since when.
TEST_F(Watch, StatusLineSaysWhatTheWatchHasDone) {
    fs::create_directories(path("other"));
    put("scans/a.tif", picture(5, 5, 61).bytes);
    WatchRun watch(dir_.path(), {"--watch", "--progress=always", "scans", "other"});
    ASSERT_TRUE(watch.wait_for_err("watching 2 folders: 1 converted, last 0:0")) << watch.err();
    EXPECT_EQ(watch.stop(), 0);
    EXPECT_TRUE(std::regex_search(watch.err(), std::regex("\rwatching 2 folders: 1 converted, last 0:0[0-9] ago")))
        << watch.err();
}

// Windows: a file another program holds open sharing nothing (a station's
// writer, a viewer) is not taken while it is held, however settled it looks;
// once let go it is converted.
TEST_F(Watch, FileHeldOpenWithoutSharingWaitsUntilLetGo) {
    if (!windows_binary()) GTEST_SKIP() << "Windows: sharing modes";
    const char* helper = std::getenv("KORVINT_TEST_WINDOWS_HELPER");
    ASSERT_TRUE(helper != nullptr && *helper) << "KORVINT_TEST_WINDOWS_HELPER is not set";
    const Picture a = picture(12, 12, 81);
    put("scans/a.tif", a.bytes);
    // The helper holds it until its stdin ends.
    int in[2], out[2];
    // Closed on exec: the watch started below must not keep the helper's
    // stdin open.
    ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    std::vector<std::string> argv = korvint_command();
    argv.back() = helper;
    argv.push_back("hold");
    argv.push_back("scans/a.tif");
    const pid_t holder = ::fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        for (int fd : {in[0], in[1], out[0], out[1]}) ::close(fd);
        if (::chdir(dir_.path().c_str()) != 0) ::_exit(127);
        std::vector<char*> words;
        for (const std::string& w : argv) words.push_back(const_cast<char*>(w.c_str()));
        words.push_back(nullptr);
        ::execvp(words[0], words.data());
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    std::string said;
    for (char c; ::read(out[0], &c, 1) == 1 && c != '\n';) said += c;
    ::close(out[0]);
    if (!said.empty() && said.back() == '\r') said.pop_back();
    ASSERT_EQ(said, "held");
    WatchRun watch(dir_.path(), {"--watch", "-o", "scans/hex", "scans"});
    std::this_thread::sleep_for(2500ms);  // five settling intervals
    EXPECT_EQ(watch.out(), "");
    EXPECT_EQ(watch.err(), "");  // not tried either: no rejection is on its way
    EXPECT_FALSE(fs::exists(path("scans/hex/a.tif")));
    ::close(in[1]);  // let go
    const int held = wait_or_kill(holder, 20);
    EXPECT_TRUE(WIFEXITED(held) && WEXITSTATUS(held) == 0);
    ASSERT_TRUE(watch.wait_for_out("scans/a.tif -> scans/hex/a.tif \n")) << watch.err();
    EXPECT_EQ(watch.stop(), 0);
    expect_outputs({{"a.tif", &a}});
}

// ---- The command line ---------------------------------------------------------------

TEST_F(Watch, UsageErrorsInOneLine) {
    // --help gives the watch's own form of the command.
    const ProcessResult help = run({"--help"});
    EXPECT_NE(help.out.find("\n   or: korvint [OPTION]... --watch DIR...\n"), std::string::npos) << help.out;
    put("list", Bytes{'a', '.', 't', 'i', 'f', '\n'});
    struct Case {
        std::vector<std::string> args;
        std::string problem;
    };
    for (const Case& c : {
             Case{{"--watch", "--check", "scans"}, "--watch and --check cannot be used together"},
             Case{{"--watch", "--images", "scans"}, "--watch and --images cannot be used together"},
             Case{{"--watch", "--part=0/2", "scans"}, "--watch and --part cannot be used together"},
             Case{{"--watch", "-0", "scans"}, "--watch takes folders, not a list: -0 and --lines do not apply"},
             Case{{"--watch", "scans", "list"},
                  "--watch takes folders, not a list or images: 'list' is not a folder"},
             Case{{"--watch"}, "--watch: no folders given"},
             Case{{"--watch", "--poll=0", "scans"}, "invalid value for --poll: '0' (seconds from 0.1 to 3600)"},
             Case{{"--watch", "--poll=0.05", "scans"}, "invalid value for --poll: '0.05' (seconds from 0.1 to 3600)"},
             Case{{"--watch", "--poll=1.", "scans"}, "invalid value for --poll: '1.' (seconds from 0.1 to 3600)"},
             Case{{"--watch", "--poll=x", "scans"}, "invalid value for --poll: 'x' (seconds from 0.1 to 3600)"},
             Case{{"--watch", "--watch-glob=", "scans"}, "invalid value for --watch-glob: '' (a pattern)"},
             Case{{"--recursive", "list"}, "--recursive applies only with --watch"},
             Case{{"--poll=1", "list"}, "--poll applies only with --watch"},
             Case{{"--watch-glob=*.tif", "list"}, "--watch-glob applies only with --watch"},
         }) {
        const ProcessResult r = run(c.args);
        EXPECT_EQ(r.exit_status, 1) << c.problem;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "korvint: " + c.problem + "\nusage : korvint inputfile \nTry 'korvint --help' for more information.\n");
    }
    // Accepted: fractions of a second.
    EXPECT_EQ(occurrences(run({"--watch", "--poll=0.25", "--check", "scans"}).err, "--check"), 1u);
}

TEST_F(Watch, OutputDirectoryThatIsTheFolderIsRefused) {
    put("scans/a.tif", picture(2, 2, 71).bytes);
    const ProcessResult r = run({"--watch", "-o", "scans", "scans"});
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "korvint: scans: is the output directory; watch the folder above it\n");
    EXPECT_EQ(entries("scans"), (Names{"a.tif", "hex"}));
}

// With --mkdir the output directory is made before any folder is listed:
// a recursive watch of the folder that holds it never takes it, and its
// outputs, for a new folder of images.
TEST_F(Watch, MkdirMakesTheOutputDirectoryBeforeTheFoldersAreWatched) {
    const Picture a = picture(3, 2, 81);
    put("scans/a.tif", a.bytes);
    WatchRun run(dir_.path(), {"--watch", "--mkdir", "--recursive", "-o", "scans/out", "scans"});
    ASSERT_TRUE(run.wait_for_out("scans/a.tif -> scans/out/a.tif \n")) << run.err();
    // Long enough for an output taken as an input to be converted again.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    EXPECT_EQ(run.stop(), 0);
    EXPECT_EQ(entries("scans/out"), (Names{"a.tif"}));
    expect_output(path("scans/out/a.tif"), a.w, a.h, a.samples);
}

// Under --flat, files of one name in two subfolders have one output: the
// first to arrive claims it and the other is not written, as the first
// listed claims it in a batch (never an overwrite).
TEST_F(Watch, UnderFlatTheFirstFileToArriveClaimsItsOutput) {
    const Picture first = picture(3, 2, 91), second = picture(4, 2, 92);
    fs::create_directories(path("scans/x"));
    fs::create_directories(path("scans/y"));
    put("scans/x/a.tif", first.bytes);
    WatchRun run(dir_.path(), {"--watch", "--flat", "--recursive", "-o", "scans/hex", "scans"});
    ASSERT_TRUE(run.wait_for_out("scans/x/a.tif -> scans/hex/a.tif \n")) << run.err();
    put("scans/y/a.tif", second.bytes);
    EXPECT_TRUE(run.wait_for_err("korvint: scans/hex/a.tif: not written (the output of scans/x/a.tif has this name)\n"))
        << run.err();
    EXPECT_EQ(run.stop(), 1);
    expect_outputs({{"a.tif", &first}});
}

// Memory that runs out for an image, on one reader too (an allocation of
// 1 MiB or more fails, through the fault library; the wide image's rows go
// in parts of 1 MiB): the watch ends as a batch ends there, with the line
// and status 1, the images before it in place, no summary.
TEST_F(Watch, MemoryThatRunsOutEndsTheWatchAsItEndsABatch) {
    KORVINT_POSIX_ONLY("the fault library");
    const Picture a = picture(3, 2, 95);
    GrayImage wide;
    wide.width = 3000000;
    wide.height = 2;
    wide.bits = 1;
    wide.compression = 32773;
    wide.strips = {packbits_encode(Bytes(std::size_t{(wide.width + 7) / 8} * 2, 0))};
    WatchRun run(dir_.path(), {"--watch", "-o", "scans/hex", "scans"}, with_faults({"KORVINT_FAULT_NEW_ABOVE=1048575"}));
    put("scans/a.tif", a.bytes);
    ASSERT_TRUE(run.wait_for_out("scans/a.tif -> scans/hex/a.tif \n")) << run.err();
    put("scans/wide.tif", gray_image(Order::little, wide).bytes());
    EXPECT_TRUE(run.wait_for_err("memory allocation error.\n")) << run.err();
    EXPECT_EQ(run.stop(), 1);
    // Its last line; no summary (a system without events said so first).
    EXPECT_TRUE(run.err().ends_with("\nmemory allocation error.\n") || run.err() == "memory allocation error.\n")
        << run.err();
    EXPECT_EQ(occurrences(run.err(), " converted, "), 0u) << run.err();
    expect_outputs({{"a.tif", &a}});
}

}  // namespace
