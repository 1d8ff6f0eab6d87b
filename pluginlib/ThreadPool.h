// The library's thread pool, shared by the exported PIThreads* calls and by
// the library's own parallel loops (the row resampler).
#pragma once

#include <stdint.h>

#include "host/PluginLib.h"

// Most threads a pool holds, whatever the processor count.
static const int32_t kMaxPoolThreads = 16;

struct ThreadPool;

// Threads a new pool gets: the test override if set, else one per logical
// processor, capped at kMaxPoolThreads; always at least 1.
int32_t PoolDefaultThreadCount();

// A pool of threadCount threads (index 0 is the caller's, see PoolRun), each
// with a zero-filled block of blockSize bytes.  countedAllocations routes the
// pool's memory through the allocation failure control of the exported
// allocators.  Null when memory or threads cannot be had.
ThreadPool *PoolCreate(int32_t threadCount, int32_t blockSize, bool countedAllocations);

// Runs proc(block j, j) for every j at once: index 0 on the calling thread,
// the others on the pool's own threads; returns when all have returned.  One
// caller at a time per pool.
void PoolRun(ThreadPool *pool, ThreadProc proc);

// Runs proc as PoolRun does, on some live pool of at least 2 threads that
// nobody is running right now, after calling prepare with its thread count.
// False (and nothing run) when there is none.  The pool's blocks are its
// owner's and are handed to proc only to keep the signature; proc must not
// touch them.
bool PoolRunBorrowed(ThreadProc proc, void (*prepare)(int32_t threads));

// As PoolRunBorrowed; when no pool is idle, the library's own pool is made
// (once, one thread per processor) and borrowed.  It lives as long as the
// process and pins the library in memory, so that no pool thread can be
// left running code of an unloaded library.  False when that pool is busy
// too or cannot be had (a single processor).
bool PoolRunIdle(ThreadProc proc, void (*prepare)(int32_t threads));

void *PoolBlock(ThreadPool *pool, int32_t index);  // null for a bad index

// Stops the pool's threads, parks them for the next pool (see
// ThreadPool.cpp) and releases the pool.
void PoolDestroy(ThreadPool *pool);
