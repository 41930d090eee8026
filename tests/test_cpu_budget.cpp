// The default -j: the processors this process may run on, capped by its
// cgroup's CPU quota; and where a helper thread runs.
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <korvint/platform.h>

#include "support/child.h"

namespace {

TEST(CpuBudget, QuotaFromCpuMax) {
    struct Case {
        const char* text;
        std::optional<unsigned> cpus;
    };
    const Case cases[] = {
        {"max 100000\n", std::nullopt},     // no limit
        {"100000 100000\n", 1u},            // one CPU
        {"150000 100000\n", 2u},            // one and a half: rounded up
        {"50000 100000\n", 1u},             // half a CPU is still one job
        {"400000 100000", 4u},              //
        {"-1 100000\n", std::nullopt},      // cgroup v1's "no limit"
        {"", std::nullopt},                 //
        {"garbage here\n", std::nullopt},   //
        {"100000 0\n", std::nullopt},       // no period
    };
    for (const Case& c : cases) EXPECT_EQ(korvint::platform::cpus_from_cpu_max(c.text), c.cpus) << '"' << c.text << '"';
}

// A process pinned to one processor gets one job by default, whatever the
// machine has; checked in a child so that the test runner stays unpinned.
TEST(CpuBudget, FollowsTheAffinityMask) {
    ASSERT_GE(korvint::platform::cpu_budget(), 1u);
    const tiff_test::ChildResult child = tiff_test::run_in_child([](tiff_test::ChildPipe&) {
        cpu_set_t one;
        CPU_ZERO(&one);
        cpu_set_t now;
        if (::sched_getaffinity(0, sizeof now, &now) != 0) _exit(2);
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
            if (CPU_ISSET(cpu, &now)) {
                CPU_SET(cpu, &one);
                break;
            }
        }
        if (::sched_setaffinity(0, sizeof one, &one) != 0) _exit(3);
        _exit(korvint::platform::cpu_budget() == 1 ? 0 : 1);
    });
    ASSERT_TRUE(child.exited) << child.describe();
    EXPECT_EQ(child.exit_status, 0);
}

// A thread started by a busy one and told to leave its starter's processor
// runs elsewhere at once, free to run wherever it could before (Linux
// keeps such a thread beside its starter for tens of milliseconds).
TEST(CpuBudget, ANewThreadLeavesItsStartersProcessor) {
    cpu_set_t allowed;
    ASSERT_EQ(::sched_getaffinity(0, sizeof allowed, &allowed), 0);
    const int starter = korvint::platform::current_processor();
    if (starter < 0) GTEST_SKIP() << "the system does not say which processor a thread runs on";
    if (CPU_COUNT(&allowed) < 2) GTEST_SKIP() << "this process may run on one processor only";
    for (int round = 0; round < 5; ++round) {
        const int from = korvint::platform::current_processor();
        int after = -1;
        bool same_mask = false;
        korvint::platform::Thread t([&] {
            korvint::platform::leave_processor(from);
            after = korvint::platform::current_processor();
            cpu_set_t now;
            same_mask = ::sched_getaffinity(0, sizeof now, &now) == 0 && CPU_EQUAL(&now, &allowed);
        });
        t.join();
        EXPECT_NE(after, from);
        EXPECT_TRUE(same_mask);
    }
}

}  // namespace
