/*
 * Stands in for the library's allocation, release, threading and division calls and keeps account
 * of what is held. An acquiring wrapper first asks ShouldFail and then enters its result in gLive;
 * a releasing wrapper takes the entry out before it calls the library. Blocks, handles and pools
 * share one countdown and one failure flag, so they are counted in a single sequence. None of this
 * state is locked.
 */
#include "Ledger.h"

#include <map>
#include <string>

#include "FuzzSupport.h"
#include "host/PluginLib.h"

namespace {

std::map<const void *, int64_t> gLive;  // block or pool -> size asked for (pools: -2)
int32_t gFailAt = 0;     // acquisitions until the one that fails; 0: none
bool gFailed = false;

// Counts an acquisition; true when this is the one to fail.
bool ShouldFail() {
    if (gFailAt <= 0) return false;
    // With gFailAt at 2, the first call leaves 1 and passes, the second reaches 0 and fails. After
    // that the guard above lets calls through, so one request gives one failure.
    if (--gFailAt > 0) return false;
    gFailed = true;
    return true;
}

void Keep(const void *p, int64_t size) {
    if (p) gLive[p] = size;
}

void Forget(const void *p, const char *what) {
    if (!p) return;
    // The erase itself is the test: it returns 0 for an unknown address and also for a second
    // release of the same one.
    FUZZ_CHECK(gLive.erase(p) == 1, std::string(what) + " of something the library never handed out");
}

}  // namespace

size_t LiveAcquisitions() { return gLive.size(); }

int64_t LiveBlockSize(const void *block) {
    auto it = gLive.find(block);
    // Pools are stored as -2, so they answer -1 here, while a block asked for with size 0 still
    // answers 0.
    return it == gLive.end() || it->second < 0 ? -1 : it->second;
}

void FailNthAcquisition(int32_t nth) {
    gFailAt = nth > 0 ? nth : 0;
    gFailed = false;
}

bool AcquisitionFailed() { return gFailed; }

extern "C" {

// Under --wrap the linker resolves a __real_ name to the library's own function and sends calls of
// the plain name to __wrap_.
void *PI_CALL __real_NewPtr(int32_t size);
void *PI_CALL __real_NewPtrClear(int32_t size);
Handle PI_CALL __real_NewHandle(int32_t size);
void PI_CALL __real_DisposePtr(void *block);
void PI_CALL __real_DisposeHandle(Handle handle);
ThreadPoolHandle PI_CALL __real_PIThreadsInit(int32_t blockSize);
void PI_CALL __real_PIThreadsEndThreads(ThreadPoolHandle pool);
Fixed PI_CALL __real_FixDiv(Fixed a, Fixed b);

void *PI_CALL __wrap_NewPtr(int32_t size) {
    if (ShouldFail()) return nullptr;
    void *p = __real_NewPtr(size);
    Keep(p, size);
    return p;
}

void *PI_CALL __wrap_NewPtrClear(int32_t size) {
    if (ShouldFail()) return nullptr;
    void *p = __real_NewPtrClear(size);
    Keep(p, size);
    return p;
}

Handle PI_CALL __wrap_NewHandle(int32_t size) {
    if (ShouldFail()) return nullptr;
    Handle h = __real_NewHandle(size);
    Keep(h, size);
    return h;
}

void PI_CALL __wrap_DisposePtr(void *block) {
    Forget(block, "DisposePtr");
    __real_DisposePtr(block);
}

void PI_CALL __wrap_DisposeHandle(Handle handle) {
    Forget(handle, "DisposeHandle");
    __real_DisposeHandle(handle);
}

ThreadPoolHandle PI_CALL __wrap_PIThreadsInit(int32_t blockSize) {
    if (ShouldFail()) return 0;
    ThreadPoolHandle pool = __real_PIThreadsInit(blockSize);
    Keep((const void *)pool, -2);
    return pool;
}

void PI_CALL __wrap_PIThreadsEndThreads(ThreadPoolHandle pool) {
    Forget((const void *)pool, "PIThreadsEndThreads");
    __real_PIThreadsEndThreads(pool);
}

void PI_CALL __wrap_PIThreadsDoAll(int32_t, ThreadPoolHandle pool, ThreadProc proc) {
    // The call does not say how many threads the pool has, so parameter blocks are counted up to
    // the first null one.
    int32_t threads = 0;
    while (PIThreadsGetParamsPtr(pool, threads)) ++threads;
    for (int32_t j = threads - 1; j >= 0; --j) proc(PIThreadsGetParamsPtr(pool, j), j);
}

// Apart from the wrapper, which runs a dozen times per table row: the
// message's temporaries would cost every call a sanitized stack frame.
[[noreturn]] __attribute__((noinline)) static void ZeroDivisor(Fixed a) {
    FuzzFail(__FILE__, __LINE__, "FixDiv(" + std::to_string(a) + ", 0): a division by zero");
}

Fixed PI_CALL __wrap_FixDiv(Fixed a, Fixed b) {
    if (b == 0) ZeroDivisor(a);
    return __real_FixDiv(a, b);
}

}  // extern "C"
