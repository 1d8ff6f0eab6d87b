// Memory blocks and handles.  A handle is a pointer to a master pointer; the
// master pointer and the block are allocated together, so releasing a handle
// releases both.
#include <stdlib.h>
#include <string.h>

#include "host/PluginLib.h"

// Test control: counts down to the allocation that is to fail (0 = none).
static volatile long gFailCountdown = 0;

// True when this allocation is the one the test control asked to fail.
static bool AllocationShouldFail() {
    if (gFailCountdown <= 0)
        return false;
    return --gFailCountdown == 0;
}

void *PI_CALL NewPtr(int32_t size) {
    if (size < 0 || AllocationShouldFail())
        return nullptr;
    return malloc(size ? (size_t)size : 1);
}

void *PI_CALL NewPtrClear(int32_t size) {
    if (size < 0 || AllocationShouldFail())
        return nullptr;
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

void PI_CALL DisposePtr(void *block) { free(block); }

void PI_CALL DisposeHandle(Handle handle) {
    // The master pointer is the first member, so the handle is the block's address.
    free(handle);
}

void PI_CALL PITestFailAllocation(int32_t nth) { gFailCountdown = nth > 0 ? nth : 0; }
