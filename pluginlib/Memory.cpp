// Memory blocks and handles.  A handle is a pointer to a master pointer; the
// master pointer and the block are allocated together, so releasing a handle
// releases both.
//
// Large blocks are kept for reuse.  A filter allocates the same buffers run
// after run (a band's source map is several megabytes), and a block fresh
// from the system costs a page fault per 4 KB on first use and more when it
// goes back: together about 1 ms per run for a 6000-column map under Wine,
// a tenth of the whole run.  So the last large block
// released through DisposePtr is held (one block only, up to kKeepAtMost)
// and handed out again for the next request of about its size; the block it
// displaces goes back to the system.  The block is zeroed as it is kept, on
// an idle pool's threads: a filter releases its buffers while its own pool's
// threads are still awake from the last band, so that costs little, whereas
// zeroing it when it is asked for again would first have to wake sleeping
// threads (or take several times as long on one).  A kept block is therefore
// all zeros and serves NewPtr and NewPtrClear alike.  (The native build for
// sanitizer runs keeps nothing: every block goes straight back.)
#include <stdlib.h>
#include <string.h>

#include "host/PluginLib.h"

#if defined(_WIN32)
#include <windows.h>
#include <malloc.h>

#include "ThreadPool.h"
#endif

// Test control: counts down to the allocation that is to fail (0 = none).
static volatile long gFailCountdown = 0;

// True when this allocation is the one the test control asked to fail.
static bool AllocationShouldFail() {
    if (gFailCountdown <= 0)
        return false;
    return --gFailCountdown == 0;
}

#if defined(_WIN32)
namespace {

// Blocks from kKeepFrom to kKeepAtMost bytes are kept; a kept block serves a
// request that needs at least 7/8 of it, so little of it lies idle.
const size_t kKeepFrom = (size_t)1 << 20, kKeepAtMost = (size_t)64 << 20;

SRWLOCK gKeptLock = SRWLOCK_INIT;
void *gKept = nullptr;  // the kept block, or null
size_t gKeptSize = 0;   // its usable size

// The kept block if it suits a request of `size` bytes, else null.
void *TakeKept(size_t size) {
    if (size < kKeepFrom)
        return nullptr;
    void *block = nullptr;
    AcquireSRWLockExclusive(&gKeptLock);
    if (gKept && gKeptSize >= size && gKeptSize - gKeptSize / 8 <= size) {
        block = gKept;
        gKept = nullptr;
        gKeptSize = 0;
    }
    ReleaseSRWLockExclusive(&gKeptLock);
    return block;
}

// Zeroing a block in equal parts on the threads of a pool that is idle (the
// filter's own, at the end of a run).  No pool is made for it: threads made
// only for this would cost more than they save, and a process that ends
// right after (an error path) would be left with threads still starting.
struct ZeroJob {
    uint8_t *block;
    size_t size;
    int32_t threads;
};
ZeroJob gZero;
SRWLOCK gZeroLock = SRWLOCK_INIT;  // one parallel zeroing at a time

void CountZeroThreads(int32_t threads) { gZero.threads = threads; }

void PI_CALL ZeroShare(void *, int32_t index) {
    const size_t first = gZero.size / gZero.threads * index;
    const size_t end = index == gZero.threads - 1 ? gZero.size : first + gZero.size / gZero.threads;
    memset(gZero.block + first, 0, end - first);
}

void Zero(void *block, size_t size) {
    if (TryAcquireSRWLockExclusive(&gZeroLock)) {
        gZero = ZeroJob{(uint8_t *)block, size, 1};
        const bool ran = PoolRunBorrowed(ZeroShare, CountZeroThreads);
        ReleaseSRWLockExclusive(&gZeroLock);
        if (ran)
            return;
    }
    memset(block, 0, size);
}

// Keeps a released block if it is large enough, zeroed; returns the block to
// give back to the system (the displaced one, or the block itself), if any.
void *Keep(void *block) {
    const size_t size = _msize(block);
    if (size == (size_t)-1 || size < kKeepFrom || size > kKeepAtMost)
        return block;
    Zero(block, size);
    AcquireSRWLockExclusive(&gKeptLock);
    void *displaced = gKept;
    gKept = block;
    gKeptSize = size;
    ReleaseSRWLockExclusive(&gKeptLock);
    return displaced;
}

}  // namespace
#else
namespace {
void *TakeKept(size_t) { return nullptr; }
void *Keep(void *block) { return block; }
}  // namespace
#endif

void *PI_CALL NewPtr(int32_t size) {
    if (size < 0 || AllocationShouldFail())
        return nullptr;
    if (void *kept = TakeKept((size_t)size))
        return kept;
    return malloc(size ? (size_t)size : 1);
}

void *PI_CALL NewPtrClear(int32_t size) {
    if (size < 0 || AllocationShouldFail())
        return nullptr;
    if (void *kept = TakeKept((size_t)size))
        return kept;  // zeroed when it was kept
    return calloc(1, size ? (size_t)size : 1);
}

namespace {
struct HandleBlock {
    void *master;    // points at data
    double data[1];  // the block, aligned for any scalar
};
}

Handle PI_CALL NewHandle(int32_t size) {
    if (size < 0 || AllocationShouldFail())
        return nullptr;
    HandleBlock *h = (HandleBlock *)malloc(offsetof(HandleBlock, data) + (size_t)size + 1);
    if (!h)
        return nullptr;
    h->master = h->data;
    return &h->master;
}

void PI_CALL DisposePtr(void *block) {
    if (block)
        free(Keep(block));  // freed outside the kept block's lock
}

void PI_CALL DisposeHandle(Handle handle) {
    // The master pointer is the first member, so the handle is the block's address.
    free(handle);
}

void PI_CALL PITestFailAllocation(int32_t nth) { gFailCountdown = nth > 0 ? nth : 0; }
