// The registry of named temporaries that a signal or console event removes
// before the process ends, and the names they get: one implementation for
// every system, over the system's characters for names (char on POSIX,
// wchar_t on Windows).
//
// Giving a temporary its name and registering it happen under the naming
// lock. A cleanup on a thread of its own (the POSIX signal thread, the
// Windows console handler) takes that lock and never gives it back: from
// then on no temporary gets a name; it then removes every registered one.
//
// A cleanup in a signal handler cannot take the lock (it may have
// interrupted its holder), so each slot holds its own copy of a name, or
// null: the handler first says that it is cleaning up, then removes every
// name it finds. A thread that takes a name out of its slot frees the copy
// only while no handler has started; otherwise it waits for the handler to
// end the process, so that a handler never reads a freed name.
//
// The cleanup paths allocate nothing and call nothing but System::remove
// (and, on a thread of their own, the naming lock); the capacity is fixed.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <string>

namespace korvint::platform::detail {

// System provides:
//   using Char = ...;                               the characters of a name
//   static void remove(const Char* name) noexcept;  async-signal-safe removal
//   static void wait() noexcept;                    waits a while (for a
//                                                   cleanup to end the process)
template <typename System>
class Temporaries {
public:
    using Char = typename System::Char;
    using Name = std::basic_string<Char>;

    // More than the temporary files a run has at once: one per image in
    // progress or waiting to be put in place.
    static constexpr std::size_t kSlots = 8192;

    // Registers name, then calls make() (which creates the file or gives it
    // that name) under the naming lock, so that a cleanup either finds the
    // name registered or gives no name at all. slot is set to the name's
    // slot, or -1 when every slot is taken or no copy could be made; the
    // caller drops it if make() failed. Returns what make() returns.
    template <typename Make>
    auto named(const Name& name, int& slot, Make&& make) {
        std::lock_guard lock(naming_);
        slot = add(name);
        return make();
    }

    // Forgets a slot's name (nothing for -1).
    void drop(int slot) noexcept {
        if (slot < 0) return;
        std::lock_guard lock(naming_);
        Char* copy = names_[static_cast<std::size_t>(slot)].exchange(nullptr);
        while (cleaning_.load()) System::wait();
        std::free(copy);
    }

    // The cleanup on a thread of its own: the naming lock is kept until the
    // process ends.
    void remove_all_for_good() noexcept {
        naming_.lock();
        remove_all();
    }

    // The cleanup in a signal handler, without the lock.
    void remove_all_from_handler() noexcept {
        cleaning_.store(true);
        remove_all();
    }

private:
    // Called with the naming lock held.
    int add(const Name& name) noexcept {
        const std::size_t bytes = (name.size() + 1) * sizeof(Char);
        auto* copy = static_cast<Char*>(std::malloc(bytes));
        if (copy == nullptr) return -1;
        std::memcpy(copy, name.c_str(), bytes);
        for (std::size_t i = 0; i < kSlots; ++i) {
            Char* expected = nullptr;
            if (names_[i].compare_exchange_strong(expected, copy)) return static_cast<int>(i);
        }
        std::free(copy);
        return -1;
    }

    void remove_all() noexcept {
        for (std::atomic<Char*>& slot : names_)
            if (const Char* name = slot.load()) System::remove(name);
    }

    std::atomic<Char*> names_[kSlots]{};
    std::atomic<bool> cleaning_{false};
    std::mutex naming_;
};

// A hidden name beside the output: prefix (its directory and separator),
// then ".korvint-" and six letters or digits at random. A fixed short form,
// so that any output name that fits in its directory leaves room for it too.
template <typename Char>
std::basic_string<Char> temporary_name(std::basic_string<Char> prefix, std::uint64_t process_id) {
    static constexpr char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    thread_local std::mt19937_64 random{std::random_device{}() ^ process_id};
    for (const char c : ".korvint-") {
        if (c != '\0') prefix += static_cast<Char>(c);
    }
    for (int i = 0; i < 6; ++i) prefix += static_cast<Char>(kChars[random() % (sizeof kChars - 1)]);
    return prefix;
}

}  // namespace korvint::platform::detail
