// Native stand-in for the library's thread pool, on std::thread: the same
// calls and the same contract (index 0 runs on the caller, the others at once
// on threads of their own, DoAll returns when all are done), so that the
// engine's band processing runs under the sanitizers.
//
// The worker threads are started once per process and parked between calls,
// shared by every pool: the fuzz targets make a pool per filter run and call
// DoAll per band, and starting threads for each call cost several times the
// work itself.  One DoAll runs at a time in the process.
#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "host/PluginLib.h"

namespace {

struct Pool {
    int32_t threads;
    int32_t blockSize;
    std::vector<unsigned char> blocks;
};

int32_t gThreadOverride = 0;

// Native pointers are wider, so a block sized for the 32-bit target is too
// small here: every block gets at least 64 bytes.
int32_t NativeBlockSize(int32_t size) { return std::max(size, 64); }

// The call the parked workers serve.  Worker j (1 and up) runs the call's
// procedure on block j when j is below the call's thread count.
struct Call {
    std::mutex lock;
    std::condition_variable wake, done;
    uint64_t generation = 0;   // raised for every call
    ThreadProc proc = nullptr;
    Pool *pool = nullptr;      // valid while the call runs
    int32_t threads = 0;       // the call's thread count
    int32_t remaining = 0;     // workers still running the call
    int32_t workers = 0;       // workers started so far
};

Call &TheCall() {
    static Call *call = new Call;  // never destroyed: the workers outlive main
    return *call;
}

std::mutex gOneCallAtATime;

void *Block(Pool *pool, int32_t index) {
    return pool->blocks.data() + (size_t)index * pool->blockSize;
}

void Work(int32_t index) {
    Call &c = TheCall();
    uint64_t seen = 0;
    std::unique_lock<std::mutex> held(c.lock);
    for (;;) {
        c.wake.wait(held, [&] { return c.generation != seen; });
        seen = c.generation;
        if (index >= c.threads) continue;
        ThreadProc proc = c.proc;
        Pool *pool = c.pool;
        held.unlock();
        proc(Block(pool, index), index);
        held.lock();
        if (--c.remaining == 0) c.done.notify_one();
    }
}

}  // namespace

extern "C" {

int32_t PI_CALL PIThreadsGetNumThreads(void) {
    if (gThreadOverride > 0) return gThreadOverride;
    const unsigned n = std::thread::hardware_concurrency();
    return (int32_t)std::min(16u, std::max(1u, n));
}

ThreadPoolHandle PI_CALL PIThreadsInit(int32_t blockSize) {
    if (blockSize < 0) return 0;
    Pool *pool = new Pool;
    pool->threads = PIThreadsGetNumThreads();
    pool->blockSize = NativeBlockSize(blockSize);
    pool->blocks.assign((size_t)pool->threads * pool->blockSize, 0);
    return (ThreadPoolHandle)pool;
}

void *PI_CALL PIThreadsGetParamsPtr(ThreadPoolHandle handle, int32_t index) {
    Pool *pool = (Pool *)handle;
    if (!pool || index < 0 || index >= pool->threads) return nullptr;
    return Block(pool, index);
}

void PI_CALL PIThreadsDoAll(int32_t, ThreadPoolHandle handle, ThreadProc proc) {
    Pool *pool = (Pool *)handle;
    if (!pool) return;
    if (pool->threads == 1) {
        proc(Block(pool, 0), 0);
        return;
    }
    std::lock_guard<std::mutex> one(gOneCallAtATime);
    Call &c = TheCall();
    {
        std::lock_guard<std::mutex> held(c.lock);
        for (; c.workers < pool->threads - 1; ++c.workers) std::thread(Work, c.workers + 1).detach();
        c.proc = proc;
        c.pool = pool;
        c.threads = pool->threads;
        c.remaining = pool->threads - 1;
        ++c.generation;
    }
    c.wake.notify_all();
    proc(Block(pool, 0), 0);
    std::unique_lock<std::mutex> held(c.lock);
    c.done.wait(held, [&] { return c.remaining == 0; });
}

void PI_CALL PIThreadsEndThreads(ThreadPoolHandle handle) { delete (Pool *)handle; }

void PI_CALL PITestSetThreadCount(int32_t n) { gThreadOverride = std::min(n, 16); }

}  // extern "C"
