// What only Linux has: unnamed temporaries (O_TMPFILE) named at the last
// moment, exchanging renames, the affinity mask and control-group CPU
// quotas, inotify. Built with posix.cpp when KORVINT_PLATFORM=linux.
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sched.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

#include "posix_parts.h"

namespace korvint::platform::detail {

Unnamed create_unnamed(const std::string& dir) {
    Unnamed u;
#ifdef O_TMPFILE
    // The kernel applies the umask to the mode given here, as for any new file.
    int fd;
    do {
        fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0) {
        u.opened = true;
        u.handle = fd;
        return u;
    }
    // File systems without unnamed files say so in one of these ways.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) u.error = errno;
#else
    (void)dir;
#endif
    return u;
}

int link_unnamed(FileHandle handle, const std::string& name) {
    const int fd = static_cast<int>(handle);
    char proc_path[64];
    std::snprintf(proc_path, sizeof proc_path, "/proc/self/fd/%d", fd);
    int rc = ::linkat(AT_FDCWD, proc_path, AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW);
    if (rc != 0 && errno == ENOENT) {
        // No /proc: the descriptor itself, which needs more privilege.
        rc = ::linkat(fd, "", AT_FDCWD, name.c_str(), AT_EMPTY_PATH);
    }
    return rc == 0 ? 0 : errno;
}

bool exchange_with_regular(const std::string& temp, const std::string& path) {
#ifdef RENAME_EXCHANGE
    // Some file systems (ext4's replace-via-rename heuristic) flush the whole
    // new file synchronously inside a rename over an existing one, which
    // costs more than writing it; a swap and a removal do not.
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           ::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, path.c_str(), RENAME_EXCHANGE) == 0;
#else
    (void)temp;
    (void)path;
    return false;
#endif
}

void expect_size(FileHandle file, std::uint64_t bytes) noexcept {
    // Blocks set aside past the file's end, its size left to the writes:
    // ext4 then writes a large file a fifth faster. Any failure is the
    // writes' to find.
    (void)::fallocate(static_cast<int>(file), FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(bytes));
}

unsigned processors_allowed() {
    cpu_set_t set;
    if (::sched_getaffinity(0, sizeof set, &set) != 0) return 0;
    return static_cast<unsigned>(CPU_COUNT(&set));
}

namespace {

std::optional<std::string> read_text(const std::string& path) {
    std::ifstream in(path);
    if (!in) return std::nullopt;
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

// The tightest quota on the way from this process's cgroup up to the root.
// cgroup v2 keeps it in cpu.max; v1 in cpu.cfs_quota_us / cpu.cfs_period_us.
std::optional<unsigned> cpu_quota() {
    auto self = read_text("/proc/self/cgroup");
    if (!self) return std::nullopt;
    std::optional<unsigned> limit;
    auto tighten = [&](std::optional<unsigned> cpus) {
        if (cpus && (!limit || *cpus < *limit)) limit = cpus;
    };
    std::istringstream lines(*self);
    std::string line;
    while (std::getline(lines, line)) {
        // hierarchy-ID:controllers:path
        std::size_t first = line.find(':'), second = line.find(':', first + 1);
        if (first == std::string::npos || second == std::string::npos) continue;
        std::string controllers = line.substr(first + 1, second - first - 1);
        std::string path = line.substr(second + 1);
        bool v2 = controllers.empty();
        bool v1_cpu = !v2 && (("," + controllers + ",").find(",cpu,") != std::string::npos);
        if (!v2 && !v1_cpu) continue;
        std::string base = v2 ? "/sys/fs/cgroup" : "/sys/fs/cgroup/cpu";
        if (!v2) {
            // Some systems mount the v1 controller as cpu,cpuacct only.
            if (!read_text(base + "/cpu.cfs_period_us")) base = "/sys/fs/cgroup/cpu,cpuacct";
        }
        for (;;) {
            std::string dir = base + (path == "/" ? "" : path);
            if (v2) {
                if (auto text = read_text(dir + "/cpu.max")) tighten(cpus_from_cpu_max(*text));
            } else {
                auto quota = read_text(dir + "/cpu.cfs_quota_us");
                auto period = read_text(dir + "/cpu.cfs_period_us");
                if (quota && period) tighten(cpus_from_cpu_max(*quota + " " + *period));
            }
            if (path.empty() || path == "/") break;
            std::size_t slash = path.find_last_of('/');
            path = slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
        }
    }
    return limit;
}

}  // namespace korvint::platform::detail

namespace korvint::platform {

// ---- Threads ------------------------------------------------------------------

int current_processor() noexcept { return ::sched_getcpu(); }

void leave_processor(int starter) noexcept {
    if (starter < 0 || starter >= CPU_SETSIZE || ::sched_getcpu() != starter) return;
    cpu_set_t allowed;
    if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0 || !CPU_ISSET(starter, &allowed)) return;
    cpu_set_t others = allowed;
    CPU_CLR(starter, &others);
    if (CPU_COUNT(&others) == 0) return;
    // Leaving the processor moves the thread at once; then it may go back.
    if (::sched_setaffinity(0, sizeof others, &others) == 0) (void)::sched_setaffinity(0, sizeof allowed, &allowed);
}

// ---- Watching through inotify -----------------------------------------------------
//
// Only IN_CLOSE_WRITE and IN_MOVED_TO tell of a file: a write alone
// (IN_MODIFY) says nothing of whether the writer is done.

struct Watcher::State {
    int fd = -1;
    std::unordered_map<int, std::string> dirs;  // watch descriptor -> folder as added
    std::unordered_map<std::string, int> watches;
};

Watcher::Watcher() : state_(new State) { state_->fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC); }

Watcher::~Watcher() {
    if (state_->fd >= 0) ::close(state_->fd);
    delete state_;
}

bool Watcher::has_events() const noexcept { return state_->fd >= 0; }

int Watcher::add(const std::string& dir) {
    if (state_->fd < 0) return ENOSYS;
    constexpr std::uint32_t kMask =
        IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_EXCL_UNLINK;
    const int wd = ::inotify_add_watch(state_->fd, dir.c_str(), kMask);
    if (wd < 0) return errno;
    // One folder reached by two names keeps the last one's.
    if (auto old = state_->dirs.find(wd); old != state_->dirs.end()) state_->watches.erase(old->second);
    state_->dirs[wd] = dir;
    state_->watches[dir] = wd;
    return 0;
}

void Watcher::remove(const std::string& dir) {
    const auto it = state_->watches.find(dir);
    if (it == state_->watches.end()) return;
    ::inotify_rm_watch(state_->fd, it->second);
    state_->dirs.erase(it->second);
    state_->watches.erase(it);
}

void Watcher::wait(unsigned timeout_ms, std::vector<Event>& events) {
    if (stop_requested()) return;
    pollfd p[2] = {{state_->fd, POLLIN, 0}, {detail::stop_descriptor(), POLLIN, 0}};
    const nfds_t count = p[1].fd >= 0 ? 2 : 1;
    int ready;
    while ((ready = ::poll(p, count, static_cast<int>(timeout_ms))) < 0 && errno == EINTR) {
    }
    if (ready <= 0 || (p[0].revents & POLLIN) == 0) return;
    alignas(inotify_event) char buffer[64 * 1024];
    for (;;) {
        const ssize_t n = ::read(state_->fd, buffer, sizeof buffer);
        if (n <= 0) return;  // EAGAIN: all read
        for (const char* at = buffer; at < buffer + n;) {
            const auto* e = reinterpret_cast<const inotify_event*>(at);
            at += sizeof(inotify_event) + e->len;
            if (e->mask & IN_Q_OVERFLOW) {
                events.push_back({Event::Kind::overflow, std::string()});
                continue;
            }
            const auto dir = state_->dirs.find(e->wd);
            if (dir == state_->dirs.end()) continue;  // a watch already forgotten
            if (e->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) {
                events.push_back({Event::Kind::gone, dir->second});
                ::inotify_rm_watch(state_->fd, e->wd);
                state_->watches.erase(dir->second);
                state_->dirs.erase(dir);
                continue;
            }
            if (e->len == 0) continue;
            std::string path = join(dir->second, e->name);
            if (e->mask & IN_ISDIR) {
                if (e->mask & (IN_CREATE | IN_MOVED_TO)) events.push_back({Event::Kind::folder, std::move(path)});
            } else if (e->mask & (IN_CLOSE_WRITE | IN_MOVED_TO)) {
                events.push_back({Event::Kind::file, std::move(path)});
            }
        }
    }
}

}  // namespace korvint::platform
