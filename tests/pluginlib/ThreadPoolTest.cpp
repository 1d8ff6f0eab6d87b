// The library's thread pool: every index runs once per DoAll, each on its own
// OS thread and all at the same time, with its own zero-filled block.
#include <gtest/gtest.h>
#include <windows.h>
#include <tlhelp32.h>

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
        PISetThreadCount(0);
        PITestFailAllocation(0);
    }
};

TEST_F(ThreadPoolTest, EveryIndexRunsOncePerCallOnItsOwnThread) {
    PISetThreadCount(5);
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
    PISetThreadCount(4);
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
    PISetThreadCount(100);
    EXPECT_EQ(PIThreadsGetNumThreads(), 16);
    PISetThreadCount(1);
    EXPECT_EQ(PIThreadsGetNumThreads(), 1);
    PISetThreadCount(0);
    EXPECT_EQ(PIThreadsGetNumThreads(), processors < 16 ? processors : 16);
}

TEST_F(ThreadPoolTest, BadIndicesAndHandlesAreRefused) {
    PISetThreadCount(3);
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
    PISetThreadCount(1);
    ThreadPoolHandle pool = PIThreadsInit(0);
    ASSERT_NE(pool, 0u);
    ResetLog();
    PIThreadsDoAll(0, pool, RecordProc);
    EXPECT_EQ(gLog.calls[0], 1);
    EXPECT_EQ(gLog.calls[1], 0);
    EXPECT_EQ(gLog.threadId[0], GetCurrentThreadId());
    PIThreadsEndThreads(pool);
}

// The OS threads of the pool's indices 1 .. n - 1 in one DoAll, checking on
// the way that every index ran exactly once, each on a thread of its own.
std::set<DWORD> WorkerIds(ThreadPoolHandle pool, int n) {
    ResetLog();
    PIThreadsDoAll(0, pool, RecordProc);
    std::set<DWORD> all, workers;
    for (int j = 0; j < n; ++j) {
        EXPECT_EQ(gLog.calls[j], 1) << "index " << j;
        all.insert(gLog.threadId[j]);
        if (j > 0)
            workers.insert(gLog.threadId[j]);
    }
    EXPECT_EQ(gLog.calls[n], 0);
    EXPECT_EQ((int)all.size(), n) << "indices shared a thread";
    EXPECT_EQ(workers.count(GetCurrentThreadId()), 0u) << "a worker ran on the caller";
    return workers;
}

// Ending a pool parks its threads; the next pool runs on them instead of
// starting threads of its own.
TEST_F(ThreadPoolTest, ANewPoolRunsOnTheThreadsOfAnEndedOne) {
    PISetThreadCount(5);
    ThreadPoolHandle first = PIThreadsInit(kBlockSize);
    ASSERT_NE(first, 0u);
    const std::set<DWORD> firstIds = WorkerIds(first, 5);
    PIThreadsEndThreads(first);
    ThreadPoolHandle second = PIThreadsInit(kBlockSize);
    ASSERT_NE(second, 0u);
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        EXPECT_EQ(WorkerIds(second, 5), firstIds);
    }
    PIThreadsEndThreads(second);
}

// Two live pools never share a thread, also when one of them is made from
// the threads that a third, ended pool has left.
TEST_F(ThreadPoolTest, LivePoolsHaveThreadsOfTheirOwn) {
    PISetThreadCount(4);
    ThreadPoolHandle a = PIThreadsInit(kBlockSize), b = PIThreadsInit(kBlockSize);
    ASSERT_NE(a, 0u);
    ASSERT_NE(b, 0u);
    const std::set<DWORD> idsA = WorkerIds(a, 4), idsB = WorkerIds(b, 4);
    for (DWORD id : idsA)
        EXPECT_EQ(idsB.count(id), 0u) << "thread " << id << " serves both pools";
    PIThreadsEndThreads(a);
    ThreadPoolHandle c = PIThreadsInit(kBlockSize);
    ASSERT_NE(c, 0u);
    const std::set<DWORD> idsC = WorkerIds(c, 4);
    for (DWORD id : idsC)
        EXPECT_EQ(idsB.count(id), 0u) << "thread " << id << " serves two live pools";
    // Both still run every index: neither lost a thread to the other.
    EXPECT_EQ(WorkerIds(b, 4), idsB);
    EXPECT_EQ(WorkerIds(c, 4), idsC);
    PIThreadsEndThreads(b);
    PIThreadsEndThreads(c);
}

int ThreadsOfThisProcess() {
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE)
        return -1;
    THREADENTRY32 entry;
    entry.dwSize = sizeof entry;
    int count = 0;
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry))
        if (entry.th32OwnerProcessID == GetCurrentProcessId())
            ++count;
    CloseHandle(snapshot);
    return count;
}

// Pools made and ended over and over leave no thread behind: the process
// has no more threads after many runs than after the first.
TEST_F(ThreadPoolTest, EndedPoolsLeaveNoThreadsBehind) {
    PISetThreadCount(6);
    for (int cycle = 0; cycle < 2; ++cycle) {
        ThreadPoolHandle pool = PIThreadsInit(8);
        ASSERT_NE(pool, 0u);
        PIThreadsEndThreads(pool);
    }
    const int before = ThreadsOfThisProcess();
    ASSERT_GT(before, 0);
    for (int cycle = 0; cycle < 30; ++cycle) {
        ThreadPoolHandle pool = PIThreadsInit(8);
        ASSERT_NE(pool, 0u);
        ResetLog();
        PIThreadsDoAll(0, pool, RecordProc);
        PIThreadsEndThreads(pool);
    }
    EXPECT_LE(ThreadsOfThisProcess(), before);
}

TEST_F(ThreadPoolTest, InitFailsCleanlyWhenMemoryRunsOut) {
    PISetThreadCount(3);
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
