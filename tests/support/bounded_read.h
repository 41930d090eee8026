// Reads one file with read_image in a forked child and measures what that
// took: the outcome, the peak resident memory and the address space the
// child reserved, both above what it held before the call, and the wall
// time. A watchdog in the parent kills the child when its resident memory
// grows past a hard ceiling, so a reader that tries to fill gigabytes ends
// as a reported failure instead of taking the machine down.
//
// Shared by the hostile-input tests and the replay of kept fuzz findings.
#pragma once

#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <korvint/reader.h>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

namespace tiff_test {

struct BoundedRead {
    enum class End {
        converted,         // read_image returned
        read_error,        // read_image threw ReadError (message holds its text)
        other_exception,   // anything else was thrown (message holds what())
        over_memory,       // the watchdog killed the child at the ceiling
        crashed,           // the child died by a signal or exited without a report
    };
    End end = End::crashed;
    std::string message;
    int signal = 0;       // for crashed: the signal, 0 when it exited
    int exit_status = 0;  // for crashed without a signal

    // Only when converted.
    std::int32_t width = 0, height = 0, bits = 0;
    std::optional<std::size_t> description_size;

    // Memory above the child's own state just before the call, in bytes:
    // peak resident (from wait4's ru_maxrss) and peak address space
    // (VmPeak; reported only when the child got as far as reporting).
    std::uint64_t rss_growth = 0;
    std::optional<std::uint64_t> address_growth;
    double seconds = 0;

    bool failed_cleanly() const { return end == End::read_error; }
    std::string describe() const;
};

namespace bounded_detail {

// A field of /proc/<pid>/status in kB, 0 when absent.
inline std::uint64_t status_kib(const std::string& status_path, const char* field) {
    std::ifstream in(status_path);
    std::string line;
    const std::size_t n = std::strlen(field);
    while (std::getline(in, line))
        if (line.compare(0, n, field) == 0 && line.size() > n && line[n] == ':')
            return std::strtoull(line.c_str() + n + 1, nullptr, 10);
    return 0;
}

inline void write_all(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

[[noreturn]] inline void child(const std::string& path, int out) {
    // Never outlive the test process, whatever happens to it.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    const std::uint64_t rss_before = status_kib("/proc/self/status", "VmRSS");
    const std::uint64_t vm_before = status_kib("/proc/self/status", "VmSize");

    std::ostringstream report;
    report << "base " << rss_before << ' ' << vm_before << '\n';
    try {
        std::int32_t width = 0, height = 0, bits = 0;
        korvint::ImageRows rows;
        std::optional<std::string> description;
        korvint::read_image(path.c_str(), &width, &height, &bits, &rows, &description);
        report << "converted " << width << ' ' << height << ' ' << bits << ' '
               << (description ? static_cast<long long>(description->size()) : -1LL);
    } catch (const korvint::ReadError& e) {
        report << "read_error " << e.message();
    } catch (const std::exception& e) {
        report << "other_exception " << e.what();
    } catch (...) {
        report << "other_exception (not a std::exception)";
    }
    report << "\npeak " << status_kib("/proc/self/status", "VmPeak") << '\n';
    write_all(out, report.str());
    // No destructors, no leak check of the parent's objects, no atexit work.
    ::_exit(0);
}

}  // namespace bounded_detail

// rss_ceiling: resident bytes above the start at which the child is killed.
inline BoundedRead bounded_read(const std::string& path, std::uint64_t rss_ceiling = 512ull << 20) {
    using namespace bounded_detail;
    BoundedRead r;
    int fds[2];
    if (::pipe(fds) != 0) {
        r.message = "pipe failed";
        return r;
    }
    std::fflush(nullptr);
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        child(path, fds[1]);
    }
    ::close(fds[1]);
    if (pid < 0) {
        ::close(fds[0]);
        r.message = "fork failed";
        return r;
    }

    // Poll until the child ends, killing it at the ceiling. The child's own
    // starting size is read from its report once it is there; until then the
    // parent's size at fork stands in for it.
    const std::string status_path = "/proc/" + std::to_string(pid) + "/status";
    const std::uint64_t start_kib = status_kib("/proc/self/status", "VmRSS");
    bool killed = false;
    int wstatus = 0;
    struct rusage usage {};
    for (;;) {
        pid_t got = ::wait4(pid, &wstatus, WNOHANG, &usage);
        if (got == pid) break;
        if (got < 0 && errno != EINTR) break;
        if (!killed && status_kib(status_path, "VmRSS") > start_kib + (rss_ceiling >> 10)) {
            ::kill(pid, SIGKILL);
            killed = true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    std::string text;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);

    std::istringstream in(text);
    std::string word;
    std::uint64_t rss_before = start_kib, vm_before = 0, vm_peak = 0;
    bool have_base = false, have_outcome = false, have_peak = false;
    while (in >> word) {
        if (word == "base") {
            in >> rss_before >> vm_before;
            have_base = true;
        } else if (word == "peak") {
            in >> vm_peak;
            have_peak = true;
        } else if (word == "converted") {
            long long description = -1;
            in >> r.width >> r.height >> r.bits >> description;
            if (description >= 0) r.description_size = static_cast<std::size_t>(description);
            r.end = BoundedRead::End::converted;
            have_outcome = true;
        } else if (word == "read_error" || word == "other_exception") {
            in.get();
            std::getline(in, r.message);
            r.end = word == "read_error" ? BoundedRead::End::read_error : BoundedRead::End::other_exception;
            have_outcome = true;
        }
    }
    const auto max_kib = static_cast<std::uint64_t>(usage.ru_maxrss);
    r.rss_growth = (max_kib > rss_before ? max_kib - rss_before : 0) << 10;
    if (have_base && have_peak) r.address_growth = (vm_peak > vm_before ? vm_peak - vm_before : 0) << 10;

    if (killed) {
        r.end = BoundedRead::End::over_memory;
    } else if (!have_outcome || !WIFEXITED(wstatus) || WEXITSTATUS(wstatus) != 0) {
        r.end = BoundedRead::End::crashed;
        r.signal = WIFSIGNALED(wstatus) ? WTERMSIG(wstatus) : 0;
        r.exit_status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 0;
    }
    return r;
}

inline std::string BoundedRead::describe() const {
    std::ostringstream s;
    switch (end) {
        case End::converted: s << "converted " << width << " x " << height << " at " << bits << " bits"; break;
        case End::read_error: s << "ReadError \"" << message << '"'; break;
        case End::other_exception: s << "other exception: " << message; break;
        case End::over_memory: s << "killed: resident memory passed the ceiling"; break;
        case End::crashed:
            if (signal != 0) s << "died by signal " << signal << " (" << ::strsignal(signal) << ')';
            else s << "exited with status " << exit_status << " without a report";
            break;
    }
    s << "; " << seconds * 1000 << " ms, resident +" << (rss_growth >> 10) << " KiB";
    if (address_growth) s << ", address space +" << (*address_growth >> 10) << " KiB";
    return s.str();
}

}  // namespace tiff_test
