// The library's thread pool: every index runs once per DoAll, each on its own
// OS thread and all at the same time, with its own zero-filled block.
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <set>

#include "host/PluginLib.h"

namespace {

const int32_t kBlockSize = 24;
const int kMaxIndex = 16;

// What the workers saw, written by the workers and read by the test thread
// after DoAll has returned.
struct RunLog {
    std::atomic<int> calls[kMaxIndex];
    DWORD threadId[kMaxIndex];
    void *block[kMaxIndex];
    bool blockWasZero[kMaxIndex];
    std::atomic<int> badIndex;
};
RunLog gLog;

void ResetLog() {
    for (int j = 0; j < kMaxIndex; ++j) {
        gLog.calls[j] = 0;
        gLog.threadId[j] = 0;
        gLog.block[j] = nullptr;
        gLog.blockWasZero[j] = false;
    }
    gLog.badIndex = 0;
}

// Records the call, checks the block is still as the pool made it, then
// writes the whole block so that overlapping blocks would show.
void PI_CALL RecordProc(void *block, int32_t index) {
    if (index < 0 || index >= kMaxIndex) {
        ++gLog.badIndex;
        return;
    }
    ++gLog.calls[index];
    gLog.threadId[index] = GetCurrentThreadId();
    gLog.block[index] = block;
    uint8_t *bytes = (uint8_t *)block;
    bool zero = true;
    for (int32_t i = 0; i < kBlockSize; ++i)
        zero = zero && (bytes[i] == 0 || bytes[i] == (uint8_t)(index + 1));
    gLog.blockWasZero[index] = zero;
    memset(block, index + 1, kBlockSize);
}

class ThreadPoolTest : public ::testing::Test {
protected:
    void TearDown() override {
        PITestSetThreadCount(0);
        PITestFailAllocation(0);
    }
};

TEST_F(ThreadPoolTest, EveryIndexRunsOncePerCallOnItsOwnThread) {
    PITestSetThreadCount(5);
    ASSERT_EQ(PIThreadsGetNumThreads(), 5);
    ThreadPoolHandle pool = PIThreadsInit(kBlockSize);
    ASSERT_NE(pool, 0u);
    const int n = PIThreadsGetNumThreads();
    for (int j = 0; j < n; ++j) {
        const uint8_t *block = (const uint8_t *)PIThreadsGetParamsPtr(pool, j);
        ASSERT_NE(block, nullptr) << j;
        for (int i = 0; i < kBlockSize; ++i)
            ASSERT_EQ(block[i], 0) << "block " << j << " is not zero-filled";
    }
    std::set<DWORD> firstIds;
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        ResetLog();
        PIThreadsDoAll(0, pool, RecordProc);
        EXPECT_EQ(gLog.badIndex, 0);
        std::set<DWORD> ids;
        std::set<void *> blocks;
        for (int j = 0; j < n; ++j) {
            EXPECT_EQ(gLog.calls[j], 1) << "index " << j;
            EXPECT_EQ(gLog.block[j], PIThreadsGetParamsPtr(pool, j)) << j;
            EXPECT_TRUE(gLog.blockWasZero[j]) << "block " << j << " was written by another index";
            ids.insert(gLog.threadId[j]);
            blocks.insert(gLog.block[j]);
        }
        EXPECT_EQ(gLog.calls[n], 0);
        EXPECT_EQ((int)ids.size(), n) << "indices shared a thread";
        EXPECT_EQ((int)blocks.size(), n);
        EXPECT_EQ(gLog.threadId[0], GetCurrentThreadId()) << "index 0 runs on the caller";
        // The same threads serve every call.
        if (round == 0)
            firstIds = ids;
        EXPECT_EQ(ids, firstIds);
    }
    PIThreadsEndThreads(pool);
}

// Every thread waits at a barrier until all have arrived; a pool that ran
// them one after another would leave the early ones timing out.
std::atomic<int> gArrived;
std::atomic<int> gTimedOut;
int gExpected;

void PI_CALL BarrierProc(void *, int32_t) {
    ++gArrived;
    const DWORD start = GetTickCount();
    while (gArrived.load() < gExpected) {
        if (GetTickCount() - start > 5000) {
            ++gTimedOut;
            return;
        }
        Sleep(0);
    }
}

TEST_F(ThreadPoolTest, AllThreadsRunAtOnce) {
    PITestSetThreadCount(4);
    ThreadPoolHandle pool = PIThreadsInit(16);
    ASSERT_NE(pool, 0u);
    for (int round = 0; round < 3; ++round) {
        gArrived = 0;
        gTimedOut = 0;
        gExpected = 4;
        PIThreadsDoAll(0, pool, BarrierProc);
        EXPECT_EQ(gArrived, 4) << round;
        EXPECT_EQ(gTimedOut, 0) << round;
    }
    PIThreadsEndThreads(pool);
}

TEST_F(ThreadPoolTest, DefaultCountFollowsTheProcessorsWithACap) {
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    const int processors = (int)info.dwNumberOfProcessors;
    EXPECT_EQ(PIThreadsGetNumThreads(), processors < 16 ? processors : 16);
    PITestSetThreadCount(100);
    EXPECT_EQ(PIThreadsGetNumThreads(), 16);
    PITestSetThreadCount(1);
    EXPECT_EQ(PIThreadsGetNumThreads(), 1);
    PITestSetThreadCount(0);
    EXPECT_EQ(PIThreadsGetNumThreads(), processors < 16 ? processors : 16);
}

TEST_F(ThreadPoolTest, BadIndicesAndHandlesAreRefused) {
    PITestSetThreadCount(3);
    ThreadPoolHandle pool = PIThreadsInit(16);
    ASSERT_NE(pool, 0u);
    EXPECT_EQ(PIThreadsGetParamsPtr(pool, -1), nullptr);
    EXPECT_EQ(PIThreadsGetParamsPtr(pool, 3), nullptr);
    EXPECT_EQ(PIThreadsGetParamsPtr(pool, INT32_MIN), nullptr);
    EXPECT_NE(PIThreadsGetParamsPtr(pool, 2), nullptr);
    EXPECT_EQ(PIThreadsGetParamsPtr(0, 0), nullptr);
    ResetLog();
    PIThreadsDoAll(0, 0, RecordProc);  // no pool: nothing runs
    EXPECT_EQ(gLog.calls[0], 0);
    PIThreadsEndThreads(0);
    PIThreadsEndThreads(pool);
    EXPECT_EQ(PIThreadsInit(-1), 0u);
}

TEST_F(ThreadPoolTest, OneThreadPoolRunsOnTheCaller) {
    PITestSetThreadCount(1);
    ThreadPoolHandle pool = PIThreadsInit(0);
    ASSERT_NE(pool, 0u);
    ResetLog();
    PIThreadsDoAll(0, pool, RecordProc);
    EXPECT_EQ(gLog.calls[0], 1);
    EXPECT_EQ(gLog.calls[1], 0);
    EXPECT_EQ(gLog.threadId[0], GetCurrentThreadId());
    PIThreadsEndThreads(pool);
}

TEST_F(ThreadPoolTest, EndThreadsStopsEveryWorker) {
    PITestSetThreadCount(4);
    ThreadPoolHandle pool = PIThreadsInit(8);
    ASSERT_NE(pool, 0u);
    ResetLog();
    PIThreadsDoAll(0, pool, RecordProc);
    PIThreadsEndThreads(pool);
    for (int j = 1; j < 4; ++j) {
        HANDLE h = OpenThread(SYNCHRONIZE, FALSE, gLog.threadId[j]);
        if (h) {  // the id may already be gone, which is just as good
            EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_OBJECT_0) << "worker " << j << " still runs";
            CloseHandle(h);
        }
    }
}

TEST_F(ThreadPoolTest, InitFailsCleanlyWhenMemoryRunsOut) {
    PITestSetThreadCount(3);
    // The pool makes two allocations (the pool, then the blocks); either
    // failing must give no pool.
    for (int nth = 1; nth <= 2; ++nth) {
        PITestFailAllocation(nth);
        EXPECT_EQ(PIThreadsInit(16), 0u) << "allocation " << nth;
    }
    PITestFailAllocation(0);
    ThreadPoolHandle pool = PIThreadsInit(16);
    EXPECT_NE(pool, 0u);
    PIThreadsEndThreads(pool);
}

}  // namespace
