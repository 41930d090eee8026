#include "support/child.h"

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace tiff_test {

namespace {

// A field of /proc/<pid>/status in kB, 0 when absent.
std::uint64_t status_kib(const std::string& status_path, const char* field) {
    std::ifstream in(status_path);
    std::string line;
    const std::size_t n = std::strlen(field);
    while (std::getline(in, line))
        if (line.compare(0, n, field) == 0 && line.size() > n && line[n] == ':')
            return std::strtoull(line.c_str() + n + 1, nullptr, 10);
    return 0;
}

void write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

// What the child says about itself on a pipe of the runner's own, apart
// from what the work sends: "base RSS VM" before the work, "peak VMPEAK"
// after it (kB).
[[noreturn]] void child(const std::function<void(ChildPipe&)>& work, int out, int measures) {
    // Never outlive the test process, whatever happens to it.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::malloc_trim(0);
    if (std::FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
        std::fputs("5", f);  // resident peak := resident now
        std::fclose(f);
    }
    write_all(measures, "base " + std::to_string(status_kib("/proc/self/status", "VmRSS")) + ' ' +
                            std::to_string(status_kib("/proc/self/status", "VmSize")) + '\n');
    ChildPipe pipe(out);
    try {
        work(pipe);
    } catch (...) {
        ::_exit(70);
    }
    write_all(measures, "peak " + std::to_string(status_kib("/proc/self/status", "VmPeak")) + '\n');
    // No destructors, no leak check of the parent's objects, no atexit work.
    ::_exit(0);
}

// Appends what can be read now; false once the pipe is at its end.
bool drain(int fd, std::string& to) {
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            to.append(buf, static_cast<std::size_t>(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
        }
    }
}

}  // namespace

void ChildPipe::send(std::string_view bytes) { write_all(fd_, bytes); }

ChildResult run_in_child(const std::function<void(ChildPipe&)>& work, const ChildLimits& limits) {
    ChildResult r;
    int out[2], measures[2];
    if (::pipe(out) != 0) return r;
    if (::pipe(measures) != 0) {
        ::close(out[0]);
        ::close(out[1]);
        return r;
    }
    std::fflush(nullptr);
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(out[0]);
        ::close(measures[0]);
        child(work, out[1], measures[1]);
    }
    ::close(out[1]);
    ::close(measures[1]);
    if (pid < 0) {
        ::close(out[0]);
        ::close(measures[0]);
        return r;
    }
    r.started = true;
    for (int fd : {out[0], measures[0]}) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);

    // Poll until the child ends, reading as it writes (a full pipe would
    // stall it) and killing it at the ceiling. The parent's size at the
    // start stands in for the child's own.
    const std::string status_path = "/proc/" + std::to_string(pid) + "/status";
    const std::uint64_t start_kib = status_kib("/proc/self/status", "VmRSS");
    std::string said;
    bool out_open = true, measures_open = true;
    int wstatus = 0;
    bool reaped = false;
    struct rusage usage {};
    for (;;) {
        if (out_open) out_open = drain(out[0], r.sent);
        if (measures_open) measures_open = drain(measures[0], said);
        const pid_t got = ::wait4(pid, &wstatus, WNOHANG, &usage);
        reaped = got == pid;
        if (reaped || (got < 0 && errno != EINTR)) break;
        if (!r.killed && status_kib(status_path, "VmRSS") > start_kib + (limits.rss_ceiling >> 10)) {
            ::kill(pid, SIGKILL);
            r.killed = true;
        }
        pollfd fds[2] = {{out_open ? out[0] : -1, POLLIN, 0}, {measures_open ? measures[0] : -1, POLLIN, 0}};
        ::poll(fds, 2, 2);
    }
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // What the child wrote last; a descendant still holding a pipe is not
    // waited for.
    drain(out[0], r.sent);
    drain(measures[0], said);
    ::close(out[0]);
    ::close(measures[0]);

    r.exited = reaped && WIFEXITED(wstatus);
    r.exit_status = r.exited ? WEXITSTATUS(wstatus) : 0;
    r.signal = reaped && WIFSIGNALED(wstatus) ? WTERMSIG(wstatus) : 0;

    std::istringstream in(said);
    std::string word;
    std::uint64_t rss_before = start_kib, vm_before = 0, vm_peak = 0;
    bool have_base = false, have_peak = false;
    while (in >> word) {
        if (word == "base") {
            have_base = static_cast<bool>(in >> rss_before >> vm_before);
        } else if (word == "peak") {
            have_peak = static_cast<bool>(in >> vm_peak);
        }
    }
    const auto max_kib = static_cast<std::uint64_t>(usage.ru_maxrss);
    r.rss_growth = (max_kib > rss_before ? max_kib - rss_before : 0) << 10;
    if (have_base && have_peak) r.address_growth = (vm_peak > vm_before ? vm_peak - vm_before : 0) << 10;
    return r;
}

std::string ChildResult::describe() const {
    std::ostringstream s;
    if (!started) {
        s << "not started (pipe or fork failed)";
        return s.str();
    }
    if (killed) s << "killed: resident memory passed the ceiling";
    else if (exited) s << "exited with status " << exit_status;
    else if (signal != 0) s << "died by signal " << signal << " (" << ::strsignal(signal) << ')';
    else s << "lost: waiting for it failed";
    s << "; " << seconds * 1000 << " ms, resident +" << (rss_growth >> 10) << " KiB";
    if (address_growth) s << ", address space +" << (*address_growth >> 10) << " KiB";
    return s.str();
}

int wait_or_kill(int pid, int seconds) {
    int status = 0;
    pid_t ended = 0;
    for (int i = 0; i < seconds * 100 && ended == 0; ++i) {
        ended = ::waitpid(pid, &status, WNOHANG);
        if (ended == 0) ::usleep(10000);
    }
    if (ended == 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
    }
    return status;
}

}  // namespace tiff_test
