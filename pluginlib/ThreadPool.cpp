// A fixed pool of OS threads that all run one procedure at once.
//
// Index 0 runs on the thread that calls PoolRun, the other indices on the
// pool's own threads, so a pool of n holds n - 1 threads and the caller is
// never idle while it waits.  This also keeps index 0 (the one that reports
// progress in the filter's row procedure) on the host's own thread.
//
// Synchronisation uses a slim reader/writer lock with condition variables:
// they wait on addresses rather than on kernel events, which keeps a wake-up
// cheap (no round trip to a server under Wine, no system call when nobody
// waits).  Calls often follow each other closely (a band's map, then its
// planes), so a thread that has finished first watches for the next call
// for a short while (kSpinCycles) before it goes to sleep; the caller
// likewise watches for the others to finish before it sleeps.
//
// OS threads outlive their pools: ending a pool parks its threads, and the
// next pool takes parked threads before it creates any (creating threads is
// slow, under Wine especially, and a filter makes a pool at the start of
// every run).  A thread serves one live pool at a time: it is handed out
// only from the parked set, and parked again only once it has left its
// pool's loop for good.
#include <windows.h>
#include <stdlib.h>
#include <string.h>
#include <x86intrin.h>

#include "ThreadPool.h"

namespace {

// Blocks are spaced by whole cache lines so that threads writing their own
// blocks do not share a line.
const int32_t kBlockAlign = 64;

const uint32_t kPoolMagic = 0x57504f4c;  // "WPOL": a live pool

// How long a thread watches for work before sleeping: about 0.1 ms.
const uint64_t kSpinCycles = 300000;

// Most threads kept parked; a thread that would be parked beyond this ends.
// Two pools' worth, so that a host that runs a filter while another pool is
// live still finds its threads.
const int32_t kMaxParked = 2 * (kMaxPoolThreads - 1);

}  // namespace

// One OS thread of the pools.  Its fields are guarded by gParkLock.
struct PoolWorker {
    HANDLE thread;
    ThreadPool *pool;        // the pool it serves, null while parked
    int32_t index;           // its index in that pool
    PoolWorker *nextParked;  // next in the parked set
};

struct ThreadPool {
    uint32_t magic;            // kPoolMagic while the pool is live
    int32_t threadCount;       // indices 0 .. threadCount - 1, at least 1
    int32_t blockSize;         // bytes the caller asked for per block
    int32_t blockStride;       // bytes from one block to the next
    bool counted;              // made by PIThreadsInit: memory came from NewPtrClear
    uint8_t *blocks;           // threadCount blocks, zero-filled at creation
    int32_t attached;          // workers not yet out of the pool's loop (gParkLock)

    SRWLOCK runLock;           // held by whoever is running the pool

    SRWLOCK lock;              // guards everything below
    CONDITION_VARIABLE wake;   // workers wait here for a new generation
    CONDITION_VARIABLE done;   // the caller waits here for pending == 0
    uint32_t generation;       // bumped by every PoolRun (atomic)
    long pending;              // workers still running the current procedure (atomic)
    ThreadProc proc;           // procedure of the current generation
    bool quit;                 // set by PoolDestroy (atomic)
};

namespace {

// The parked set, a stack: the most recently parked thread is handed out
// first, so a pool made right after another gets that one's threads.
SRWLOCK gParkLock = SRWLOCK_INIT;
CONDITION_VARIABLE gParkWake = CONDITION_VARIABLE_INIT;  // parked threads wait here
CONDITION_VARIABLE gLeftPool = CONDITION_VARIABLE_INIT;  // pool enders wait here
PoolWorker *gParked = nullptr;
int32_t gParkedCount = 0;

void *PoolAlloc(size_t size, bool counted) {
    if (!counted)
        return calloc(1, size);
    if (size > (size_t)INT32_MAX)
        return nullptr;
    return NewPtrClear((int32_t)size);
}

void PoolFree(void *block, bool counted) {
    if (counted)
        DisposePtr(block);
    else
        free(block);
}

// Watches `ready` for up to kSpinCycles; true when it turned true.  Every
// few microseconds it offers the processor to other threads that are ready
// to run, so that watching costs little when processors are scarce.
template <typename Ready> bool SpinUntil(Ready ready) {
    const uint64_t start = __rdtsc();
    do {
        for (int i = 0; i < 64; ++i) {
            if (ready())
                return true;
            _mm_pause();
        }
        SwitchToThread();
    } while (__rdtsc() - start < kSpinCycles);
    return ready();
}

// The loop of pool thread `index`: wait for a generation it has not run, run
// it, report it done; until the pool quits.
void WorkerLoop(ThreadPool *pool, int32_t index) {
    uint32_t seen = 0;
    void *block = pool->blocks + (size_t)index * pool->blockStride;
    for (;;) {
        // The lock is taken only to sleep: threads that see the new
        // generation while watching start at once, without contending.
        const bool woken = SpinUntil([&] {
            return __atomic_load_n(&pool->generation, __ATOMIC_ACQUIRE) != seen ||
                   __atomic_load_n(&pool->quit, __ATOMIC_ACQUIRE);
        });
        if (!woken) {
            AcquireSRWLockExclusive(&pool->lock);
            while (pool->generation == seen && !pool->quit)
                SleepConditionVariableSRW(&pool->wake, &pool->lock, INFINITE, 0);
            ReleaseSRWLockExclusive(&pool->lock);
        }
        if (__atomic_load_n(&pool->quit, __ATOMIC_ACQUIRE))
            break;
        // The caller stores proc before it publishes the generation, and
        // starts no new generation before every thread has reported done.
        seen = __atomic_load_n(&pool->generation, __ATOMIC_ACQUIRE);
        ThreadProc proc = pool->proc;
        proc(block, index);
        if (InterlockedDecrement(&pool->pending) == 0) {
            // Taken so that the caller is either still before its check of
            // pending or already asleep on `done`, never in between.
            AcquireSRWLockExclusive(&pool->lock);
            ReleaseSRWLockExclusive(&pool->lock);
            WakeConditionVariable(&pool->done);
        }
    }
}

// Parked threads run this library's code, so the library stays loaded for
// the rest of the process once it has made a thread; where it cannot be
// pinned, no thread is parked.
bool gPinned = false;
INIT_ONCE gPinOnce = INIT_ONCE_STATIC_INIT;

BOOL CALLBACK PinLibrary(INIT_ONCE *, void *, void **) {
    HMODULE self;
    gPinned = GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                     GET_MODULE_HANDLE_EX_FLAG_PIN,
                                 (LPCWSTR)(void *)&PinLibrary, &self) != 0;
    return TRUE;
}

// Leaves the pool for good: from here on the worker does not touch it, so
// the pool may be freed as soon as its last worker has left.  Returns
// whether the worker stays, parked.
bool LeavePool(PoolWorker *worker) {
    AcquireSRWLockExclusive(&gParkLock);
    const bool last = --worker->pool->attached == 0;
    worker->pool = nullptr;
    const bool stays = gPinned && gParkedCount < kMaxParked;
    if (stays) {
        worker->nextParked = gParked;
        gParked = worker;
        ++gParkedCount;
    }
    ReleaseSRWLockExclusive(&gParkLock);
    // Only the last one out has anything to tell the pool's ender, and a
    // woken ender finds the lock free.
    if (last)
        WakeAllConditionVariable(&gLeftPool);
    return stays;
}

DWORD WINAPI WorkerMain(void *param) {
    PoolWorker *worker = (PoolWorker *)param;
    for (;;) {
        AcquireSRWLockExclusive(&gParkLock);
        while (!worker->pool)
            SleepConditionVariableSRW(&gParkWake, &gParkLock, INFINITE, 0);
        ThreadPool *pool = worker->pool;
        const int32_t index = worker->index;
        ReleaseSRWLockExclusive(&gParkLock);
        WorkerLoop(pool, index);
        if (!LeavePool(worker))
            break;
    }
    CloseHandle(worker->thread);
    free(worker);
    return 0;
}

// A worker for index `index` of the pool: a parked thread if there is one,
// else a new one.  The caller holds gParkLock.  False when no thread can be
// had.
bool AttachWorker(ThreadPool *pool, int32_t index) {
    PoolWorker *worker = gParked;
    if (worker) {
        gParked = worker->nextParked;
        --gParkedCount;
    } else {
        // Worker records come from the plain heap: they are not the pool's
        // memory, and a failure here is handled like a failed thread.
        worker = (PoolWorker *)calloc(1, sizeof(PoolWorker));
        if (!worker)
            return false;
        worker->thread = CreateThread(nullptr, 0, WorkerMain, worker, 0, nullptr);
        if (!worker->thread) {
            free(worker);
            return false;
        }
    }
    worker->pool = pool;
    worker->index = index;
    ++pool->attached;
    return true;
}

// Stops the pool's workers, waits until each has left it, and frees it.
void StopAndFree(ThreadPool *pool) {
    AcquireSRWLockExclusive(&pool->lock);
    __atomic_store_n(&pool->quit, true, __ATOMIC_RELEASE);
    ReleaseSRWLockExclusive(&pool->lock);
    WakeAllConditionVariable(&pool->wake);
    AcquireSRWLockExclusive(&gParkLock);
    while (pool->attached > 0)
        SleepConditionVariableSRW(&gLeftPool, &gParkLock, INFINITE, 0);
    ReleaseSRWLockExclusive(&gParkLock);
    pool->magic = 0;
    const bool counted = pool->counted;
    PoolFree(pool->blocks, counted);
    PoolFree(pool, counted);
}

// The thread count the host or a test chose; 0 = the processor count.
volatile long gChosenThreadCount = 0;

// Live pools that the library may borrow while their owner does not run
// them (see PoolRunBorrowed).  A borrower holds gRegistryLock shared for as
// long as it uses a pool, so a pool is unregistered (exclusive) only once no
// one borrows it.
const int kRegistrySize = 16;
SRWLOCK gRegistryLock = SRWLOCK_INIT;
ThreadPool *gRegistry[kRegistrySize];

void Register(ThreadPool *pool) {
    AcquireSRWLockExclusive(&gRegistryLock);
    for (ThreadPool *&slot : gRegistry)
        if (!slot) {
            slot = pool;
            break;
        }
    ReleaseSRWLockExclusive(&gRegistryLock);
}

void Unregister(ThreadPool *pool) {
    AcquireSRWLockExclusive(&gRegistryLock);
    for (ThreadPool *&slot : gRegistry)
        if (slot == pool)
            slot = nullptr;
    ReleaseSRWLockExclusive(&gRegistryLock);
}

// Runs proc on every thread of the pool; the caller holds runLock.
void RunLocked(ThreadPool *pool, ThreadProc proc) {
    if (pool->threadCount > 1) {
        AcquireSRWLockExclusive(&pool->lock);
        pool->proc = proc;
        pool->pending = pool->threadCount - 1;
        __atomic_store_n(&pool->generation, pool->generation + 1, __ATOMIC_RELEASE);
        ReleaseSRWLockExclusive(&pool->lock);
        WakeAllConditionVariable(&pool->wake);
    }
    proc(pool->blocks, 0);
    if (pool->threadCount > 1) {
        SpinUntil([&] { return __atomic_load_n(&pool->pending, __ATOMIC_ACQUIRE) == 0; });
        AcquireSRWLockExclusive(&pool->lock);
        while (__atomic_load_n(&pool->pending, __ATOMIC_ACQUIRE) != 0)
            SleepConditionVariableSRW(&pool->done, &pool->lock, INFINITE, 0);
        ReleaseSRWLockExclusive(&pool->lock);
    }
}

}  // namespace

int32_t PoolDefaultThreadCount() {
    long n = gChosenThreadCount;
    if (n <= 0) {
        SYSTEM_INFO info;
        GetSystemInfo(&info);
        n = (long)info.dwNumberOfProcessors;
    }
    if (n < 1)
        n = 1;
    return n > kMaxPoolThreads ? kMaxPoolThreads : (int32_t)n;
}

ThreadPool *PoolCreate(int32_t threadCount, int32_t blockSize, bool countedAllocations) {
    if (threadCount < 1 || threadCount > kMaxPoolThreads || blockSize < 0)
        return nullptr;
    ThreadPool *pool = (ThreadPool *)PoolAlloc(sizeof(ThreadPool), countedAllocations);
    if (!pool)
        return nullptr;
    pool->counted = countedAllocations;
    pool->threadCount = threadCount;
    pool->blockSize = blockSize;
    // Round up to whole lines; a zero size still gets distinct blocks.
    const int64_t stride = ((int64_t)blockSize + kBlockAlign) / kBlockAlign * kBlockAlign;
    if (stride * threadCount > INT32_MAX) {
        PoolFree(pool, countedAllocations);
        return nullptr;
    }
    pool->blockStride = (int32_t)stride;
    pool->blocks = (uint8_t *)PoolAlloc((size_t)stride * threadCount, countedAllocations);
    if (!pool->blocks) {
        PoolFree(pool, countedAllocations);
        return nullptr;
    }
    InitializeSRWLock(&pool->runLock);
    InitializeSRWLock(&pool->lock);
    InitializeConditionVariable(&pool->wake);
    InitializeConditionVariable(&pool->done);
    pool->magic = kPoolMagic;
    InitOnceExecuteOnce(&gPinOnce, PinLibrary, nullptr, nullptr);
    AcquireSRWLockExclusive(&gParkLock);
    bool attached = true;
    for (int32_t j = 1; j < threadCount && attached; ++j)
        attached = AttachWorker(pool, j);
    ReleaseSRWLockExclusive(&gParkLock);
    // Threads taken from the parked set wait for their pool there.  Woken
    // after the lock is released, they do not each block on it again (a
    // pool's first run then starts about 0.06 ms sooner under Wine); their
    // pool was set under the lock, so none misses the wake-up.
    WakeAllConditionVariable(&gParkWake);
    if (!attached) {
        StopAndFree(pool);
        return nullptr;
    }
    Register(pool);
    return pool;
}

void PoolRun(ThreadPool *pool, ThreadProc proc) {
    if (!pool || !proc)
        return;
    AcquireSRWLockExclusive(&pool->runLock);
    RunLocked(pool, proc);
    ReleaseSRWLockExclusive(&pool->runLock);
}

bool PoolRunBorrowed(ThreadProc proc, void (*prepare)(int32_t threads)) {
    bool ran = false;
    AcquireSRWLockShared(&gRegistryLock);
    // Pools made through PIThreadsInit first: their threads have just run
    // the caller's own work and hold its data in their caches.
    for (int pass = 0; pass < 2 && !ran; ++pass)
        for (ThreadPool *pool : gRegistry) {
            if (!pool || pool->counted != (pass == 0) || pool->threadCount < 2 ||
                !TryAcquireSRWLockExclusive(&pool->runLock))
                continue;
            prepare(pool->threadCount);
            RunLocked(pool, proc);
            ReleaseSRWLockExclusive(&pool->runLock);
            ran = true;
            break;
        }
    ReleaseSRWLockShared(&gRegistryLock);
    return ran;
}

namespace {

INIT_ONCE gOwnPoolOnce = INIT_ONCE_STATIC_INIT;

BOOL CALLBACK MakeOwnPool(INIT_ONCE *, void *, void **) {
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    int32_t n = (int32_t)info.dwNumberOfProcessors;
    if (n > kMaxPoolThreads)
        n = kMaxPoolThreads;
    HMODULE self;
    if (n >= 2 && GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                         GET_MODULE_HANDLE_EX_FLAG_PIN,
                                     (LPCWSTR)(void *)&MakeOwnPool, &self))
        PoolCreate(n, 0, false);  // registered, so PoolRunBorrowed finds it
    return TRUE;
}

}  // namespace

bool PoolRunIdle(ThreadProc proc, void (*prepare)(int32_t threads)) {
    if (PoolRunBorrowed(proc, prepare))
        return true;
    InitOnceExecuteOnce(&gOwnPoolOnce, MakeOwnPool, nullptr, nullptr);
    return PoolRunBorrowed(proc, prepare);
}

void *PoolBlock(ThreadPool *pool, int32_t index) {
    if (!pool || index < 0 || index >= pool->threadCount)
        return nullptr;
    return pool->blocks + (size_t)index * pool->blockStride;
}

void PoolDestroy(ThreadPool *pool) {
    if (!pool)
        return;
    Unregister(pool);
    // Wait for a caller still running it (a misuse, but not a crash).
    AcquireSRWLockExclusive(&pool->runLock);
    ReleaseSRWLockExclusive(&pool->runLock);
    StopAndFree(pool);
}

// The exported pool calls.  A handle is the pool's address; a handle whose
// pool is not live (0, or already ended) is ignored, as far as it can be
// recognised.
namespace {

ThreadPool *PoolFromHandle(ThreadPoolHandle handle) {
    ThreadPool *pool = (ThreadPool *)handle;
    return pool && pool->magic == kPoolMagic ? pool : nullptr;
}

}  // namespace

ThreadPoolHandle PI_CALL PIThreadsInit(int32_t blockSize) {
    return (ThreadPoolHandle)PoolCreate(PoolDefaultThreadCount(), blockSize, true);
}

int32_t PI_CALL PIThreadsGetNumThreads(void) { return PoolDefaultThreadCount(); }

void *PI_CALL PIThreadsGetParamsPtr(ThreadPoolHandle handle, int32_t index) {
    return PoolBlock(PoolFromHandle(handle), index);
}

void PI_CALL PIThreadsDoAll(int32_t flags, ThreadPoolHandle handle, ThreadProc proc) {
    (void)flags;  // no flags are defined; every call runs all threads
    PoolRun(PoolFromHandle(handle), proc);
}

void PI_CALL PIThreadsEndThreads(ThreadPoolHandle handle) { PoolDestroy(PoolFromHandle(handle)); }

void PI_CALL PISetThreadCount(int32_t n) { gChosenThreadCount = n > 0 ? n : 0; }
