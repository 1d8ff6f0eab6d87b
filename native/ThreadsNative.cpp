// Native stand-in for the library's thread pool, on std::thread: the same
// calls and the same contract (index 0 runs on the caller, the others at once
// on threads of their own, DoAll returns when all are done), so that the
// engine's band processing runs under the sanitizers.
#include <algorithm>
#include <cstdlib>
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
    return pool->blocks.data() + (size_t)index * pool->blockSize;
}

void PI_CALL PIThreadsDoAll(int32_t, ThreadPoolHandle handle, ThreadProc proc) {
    Pool *pool = (Pool *)handle;
    if (!pool) return;
    std::vector<std::thread> others;
    for (int32_t j = 1; j < pool->threads; ++j)
        others.emplace_back(proc, PIThreadsGetParamsPtr(handle, j), j);
    proc(PIThreadsGetParamsPtr(handle, 0), 0);
    for (std::thread &t : others) t.join();
}

void PI_CALL PIThreadsEndThreads(ThreadPoolHandle handle) { delete (Pool *)handle; }

void PI_CALL PISetThreadCount(int32_t n) { gThreadOverride = std::min(n, 16); }

}  // extern "C"
