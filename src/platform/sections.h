// Report sections (platform::ReportSection) and the end on a signal or
// console event that waits for them: one implementation for every system.
//
// A thread in a section counts in open_. The end first says that it has
// begun (ending_), then waits until no section is open, up to a bound; a
// thread that would open a section after that, or that closes one, waits
// for the end there instead of going on. Each side stores first and loads
// second, in one total order (sequentially consistent atomics), so that
// either the end sees the section open or the section sees the end begun.
//
// The end may run in a signal handler: it touches only lock-free atomics
// and System::nap. Sections nest; only a thread's outermost one counts.
#pragma once

#include <atomic>

namespace korvint::platform::detail {

// System provides:
//   static void hold() noexcept;     where the end may run in a handler on any
//                                    thread: holds its signals back in this
//                                    thread, so that the handler never waits
//                                    for the section it interrupted
//   static void release() noexcept;  gives them back
//   [[noreturn]] static void park() noexcept;  waits for the process to end
//   static void nap(unsigned ms) noexcept;     sleeps, async-signal-safe
template <typename System>
class Sections {
public:
    void enter() noexcept {
        if (depth_++ > 0) return;
        System::hold();
        open_.fetch_add(1);
        if (ending_.load()) {
            open_.fetch_sub(1);
            System::park();
        }
    }

    void leave() noexcept {
        if (--depth_ > 0) return;
        open_.fetch_sub(1);
        if (ending_.load()) System::park();
        System::release();
    }

    // This thread goes no further (it waits for the end it has asked for):
    // its section no longer holds the end off. Its signals stay held back.
    // Whether it was in one.
    bool abandon() noexcept {
        if (depth_ == 0) return false;
        depth_ = 0;
        open_.fetch_sub(1);
        return true;
    }

    // The end: no section opens from now on; waits until none is open, for
    // at most ms milliseconds (a section stuck on a reader that takes
    // nothing is given up).
    void end(unsigned ms) noexcept {
        ending_.store(true);
        for (unsigned waited = 0; open_.load() != 0 && waited < ms; waited += kStep) System::nap(kStep);
    }

private:
    static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free);
    static constexpr unsigned kStep = 10;
    static inline thread_local unsigned depth_ = 0;
    std::atomic<int> open_{0};
    std::atomic<bool> ending_{false};
};

}  // namespace korvint::platform::detail
