// The CPUs a run may use: its affinity and its container's quota, not the
// machine's core count.
#include <sched.h>

#include <thread>

#include <gtest/gtest.h>

#include "base/Cpus.h"

namespace {

TEST(CpusTest, QuotaTable) {
    struct Case {
        const char *text;
        unsigned cpus;
    } cases[] = {
        {"max 100000\n", 0},
        {"200000 100000\n", 2},
        {"150000 100000\n", 2},  // a part of a CPU still needs a thread
        {"50000 100000\n", 1},
        {"400000 100000", 4},
        {"", 0},
        {"garbage", 0},
        {"100000 0", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(CpusOfQuota(c.text), c.cpus);
    }
}

TEST(CpusTest, AnAffinityBoundsTheCount) {
    cpu_set_t saved;
    ASSERT_EQ(sched_getaffinity(0, sizeof saved, &saved), 0);
    if (CPU_COUNT(&saved) < 2)
        GTEST_SKIP() << "one CPU only";
    // The first allowed CPU alone, on this thread.
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int i = 0; i < CPU_SETSIZE; ++i)
        if (CPU_ISSET(i, &saved)) {
            CPU_SET(i, &one);
            break;
        }
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    const unsigned confined = UsableCpus();
    sched_setaffinity(0, sizeof saved, &saved);
    EXPECT_EQ(confined, 1u);
    EXPECT_GE(UsableCpus(), 1u);
    EXPECT_LE(UsableCpus(), (unsigned)CPU_COUNT(&saved));
}

}  // namespace
