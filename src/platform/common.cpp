// The parts of the seam that are the same on every system: text alone, and
// Thread over start_thread.
#include <korvint/platform.h>

#include <algorithm>
#include <exception>
#include <memory>
#include <sstream>
#include <system_error>
#include <utility>

namespace korvint::platform {

// A fractional share rounds up to a whole CPU: "150000 100000" gives (150000 + 99999) / 100000 =
// 2, and "50000 100000" gives 1.
std::optional<unsigned> cpus_from_cpu_max(const std::string& text) {
    std::istringstream in(text);
    std::string quota;
    long long period = 0;
    if (!(in >> quota >> period) || quota == "max" || period <= 0) return std::nullopt;
    long long q = 0;
    try {
        // Throws when the quota has no leading number or overflows; either way the caller gets no
        // limit.
        q = std::stoll(quota);
    } catch (...) {
        return std::nullopt;
    }
    if (q <= 0) return std::nullopt;  // v1 writes -1 for no limit
    return static_cast<unsigned>(std::max<long long>(1, (q + period - 1) / period));
}

namespace {

void run_body(void* body) {
    // Takes over the pointer released by the constructor, so the body is freed on the new thread
    // once it has run.
    const std::unique_ptr<std::function<void()>> owned(static_cast<std::function<void()>*>(body));
    (*owned)();
}

}  // namespace

Thread::Thread(std::function<void()> body, std::size_t stack_bytes) {
    auto owned = std::make_unique<std::function<void()>>(std::move(body));
    // Still owned here while starting, so a failed start frees the body as the exception leaves.
    if (const int rc = start_thread(run_body, owned.get(), stack_bytes, &thread_); rc != 0)
        throw std::system_error(rc, std::generic_category(), "cannot start a thread");
    owned.release();  // the thread's now
    started_ = true;
}

// Clearing the source's flag leaves exactly one object that must join.
Thread::Thread(Thread&& other) noexcept : thread_(other.thread_), started_(std::exchange(other.started_, false)) {}

Thread& Thread::operator=(Thread&& other) noexcept {
    if (this != &other) {
        // Overwriting thread_ would lose the handle still needed to join.
        if (started_) std::terminate();
        thread_ = other.thread_;
        started_ = std::exchange(other.started_, false);
    }
    return *this;
}

Thread::~Thread() {
    if (started_) std::terminate();
}

void Thread::join() noexcept {
    // Makes a repeated join, or one on a moved-from object, do nothing.
    if (!started_) return;
    join_thread(thread_);
    started_ = false;
}

}  // namespace korvint::platform
