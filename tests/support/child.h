// Runs a piece of a test in a forked child process and reports how it ended:
// its exit status or signal, its peak resident memory and the bytes it sent
// back through a pipe. A watchdog in the parent kills the child when its
// resident memory grows past a ceiling, so work that tries to fill gigabytes
// ends as a reported failure instead of taking the machine down.
//
// The peak is measured from the child's own start: before the work the
// child gives back the heap pages the parent freed but kept (otherwise the
// work would reuse them unseen) and resets its resident peak to its current
// size. Wall time is measured for printing, never for asserting.
//
// POSIX (Linux: /proc and prctl) only; not part of the Windows test build.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tiff_test {

// The child's end of the pipe back to the parent.
class ChildPipe {
public:
    explicit ChildPipe(int fd) : fd_(fd) {}
    // Writes all of `bytes` (or as much as the pipe takes before it breaks).
    void send(std::string_view bytes);
    // The descriptor, e.g. to make it the child's stderr.
    int fd() const { return fd_; }

private:
    int fd_;
};

struct ChildLimits {
    // Resident bytes above the parent's own at the start at which the
    // watchdog kills the child.
    std::uint64_t rss_ceiling = 512ull << 20;
};

struct ChildResult {
    bool started = false;  // the pipe and the fork worked
    bool killed = false;   // the watchdog stopped it at the ceiling
    bool exited = false;   // it exited (with exit_status) rather than died
    int exit_status = 0;
    int signal = 0;        // the signal it died by
    std::string sent;      // every byte written to the pipe, in order

    // Peak resident memory above the child's size just before the work
    // (from wait4, so also for a child that crashed or was killed).
    std::uint64_t rss_growth = 0;
    // Peak address space above the size before the work; only when the
    // work returned.
    std::optional<std::uint64_t> address_growth;
    double seconds = 0;

    // Exited with status 0, not killed.
    bool exited_cleanly() const { return started && !killed && exited && exit_status == 0; }
    // How it ended and what it took, for failure messages and the log.
    std::string describe() const;
};

// Forks; the child runs work(pipe) and exits with status 0 when it returns
// (work may end the child itself with _exit). A child whose work throws
// exits with status 70. The parent waits for it, collecting what it sends.
ChildResult run_in_child(const std::function<void(ChildPipe&)>& work, const ChildLimits& limits = {});

// Waits up to `seconds` for the process pid to end and returns its wait
// status; one that is still running then is killed (SIGKILL) and reaped, so
// a process that should have ended on its own shows as killed by SIGKILL.
int wait_or_kill(int pid, int seconds);

}  // namespace tiff_test
